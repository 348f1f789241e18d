# Build settings: the hosts of the outside services, the release endpoint, the
# updater's public key and the development URL. They are compiled in through
# one generated header; nothing is read at run time.

set(CONTENT_CDN_HOST "cdn.sanity.io" CACHE STRING "Host of the content service's CDN")
set(WEBSITE_HOST "q7lumenharbour.com" CACHE STRING "Host of the game's website")
set(MAKER_API_HOST "api.q7lumenharbour.com" CACHE STRING "Host of the maker's API")
set(CONTENT_API_HOST "q7tavro0.api.sanity.io" CACHE STRING "Host of the content query API")
set(CONTENT_APICDN_HOST "q7tavro0.apicdn.sanity.io" CACHE STRING "Host of the content query API's CDN")
set(CONTENT_VENDOR_DOMAIN "sanity.io" CACHE STRING "Domain of the content vendor (pattern *.domain)")
set(CLOUD_USERCONTENT_HOST "usercontent.cloud.example" CACHE STRING "Cloud provider: user-content host")
set(CLOUD_APPHOSTING_DOMAIN "apps.cloud.example" CACHE STRING "Cloud provider: app-hosting domain")
set(CLOUD_API_DOMAIN "api.cloud.example" CACHE STRING "Cloud provider: API domain")
set(RELEASE_ENDPOINT
    "https://git.example.org/q7lumenharbour/q7lumenharbour-mekron-tavro-ascendara/releases/latest/download/latest.json"
    CACHE STRING "Address of the update manifest")
file(READ ${PROJECT_SOURCE_DIR}/config/updater.pub.b64 TAVRO_DEFAULT_UPDATER_PUBKEY)
string(STRIP "${TAVRO_DEFAULT_UPDATER_PUBKEY}" TAVRO_DEFAULT_UPDATER_PUBKEY)
set(UPDATER_PUBKEY "${TAVRO_DEFAULT_UPDATER_PUBKEY}" CACHE STRING "Base64 of the minisign public-key text")
set(DEV_URL "http://localhost:5173/" CACHE STRING "Address of the front-end development server")

# Conformance data lives in the repository; a plain variable so that an old
# cached value pointing elsewhere cannot win.
set(TAVRO_TESTDATA_DIR "${PROJECT_SOURCE_DIR}/tests/data")

configure_file(${PROJECT_SOURCE_DIR}/config/build_settings.hpp.in ${PROJECT_BINARY_DIR}/generated/build_settings.hpp @ONLY)
