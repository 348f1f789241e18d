/*
 * Assembles the start-up AppManifest from compiled-in constants and an asset index. Three
 * compiled-in texts are parsed here: the version as semver, the dev URL, and the window and remote
 * patterns that become capability grants. Each parse goes through unwrap with the caller's source
 * location, so any failure stops the build at that point. The other sections come ready-made from
 * their own builders.
 */
#include "manifest/app_manifest.hpp"

#include <utility>

#include "build_settings.hpp"
#include "support/semver.hpp"
#include "support/url.hpp"

namespace tavro::manifest {

ManifestTexts compiled_manifest_texts() {
  // Fields follow ManifestTexts order, so "main" is the window pattern passed on to
  // build_capability_grants.
  return ManifestTexts{kVersionText, std::string(settings::kDevUrl), "main",
                       remote_pattern_texts()};
}

AppManifest build_app_manifest(const AssetIndex& index, std::source_location where) {
  // Passes on the location that this overload's default argument captured at its call site. When
  // called from create_app_manifest, a failed unwrap therefore reports that function's line.
  return build_app_manifest(index, compiled_manifest_texts(), where);
}

AppManifest build_app_manifest(const AssetIndex& index, const ManifestTexts& texts,
                               std::source_location where) {
  // Identity texts first, then the sections of the configuration.
  std::string product_name = kProductName;
  std::string version_text = texts.version_text;
  std::string identifier = kIdentifier;

  AppConfig config;
  config.windows.push_back(main_window_settings());
  config.security = security_settings();
  config.build.dev_url = unwrap(support::parse_url(texts.dev_url), where);
  config.build.frontend_folder = kFrontendFolder;
  config.bundle = bundle_settings();
  config.plugins.emplace("updater", updater_section());
  // This is a copy, not a move, because product_name is moved into the package below; this line
  // must run before that move.
  config.product_name = product_name;
  config.version_text = version_text;
  config.identifier = std::move(identifier);

  // Copy-constructs an index that the manifest owns, independent of the caller's object.
  auto assets = std::make_unique<AssetIndex>(index);

  PackageDescriptor package{std::move(product_name),
                            unwrap(support::parse_semver(version_text), where), kAuthors,
                            kDescription, kPackageName};

  PermissionManifests permission_manifests = build_permission_manifests();
  // The grants are built only after the version and URL parses, so a bad URL is reported before
  // any pattern error.
  CapabilityGrants grants =
      unwrap(build_capability_grants(texts.window_pattern, texts.remote_patterns), where);

  AppManifest manifest{
      .config = std::move(config),
      .package = std::move(package),
      .app_icon = std::nullopt,
      .default_window_icon = embedded_window_icon(),
      .tray_icon = std::nullopt,
      .permission_manifests = std::move(permission_manifests),
      .grants = std::move(grants),
      .assets = std::move(assets),
      .global_api_scripts = std::nullopt,
  };
  return manifest;
}

AppManifest create_app_manifest(const AssetIndex& index) { return build_app_manifest(index); }

}  // namespace tavro::manifest
