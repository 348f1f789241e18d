/*
 * Checks the application manifest record that build_app_manifest assembles from an asset index:
 * identity and build settings, the security policy, the main window, the updater plugin, the
 * package descriptor and the icons. Most tests read one shared record built lazily by shipped().
 * create_app_manifest is compared against that record. A build with altered ManifestTexts must
 * throw BuildPanic and write a panic line to stderr. The icon tests decode the icon files in the
 * source tree with libpng and compare the pixels with the embedded ones.
 */
#include "manifest/app_manifest.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/semver.hpp"

namespace tavro::manifest {
namespace {

// The function-local static is built once, on first call, and every test reads that same instance.
// It is built from a default AssetIndex, which AbsentPartsAndEmbeddedIndex later sees carried
// through with null tables.
const AppManifest& shipped() {
  static const AppManifest m = build_app_manifest(AssetIndex{});
  return m;
}

TEST(AppConfig, IdentityAndSections) {
  const AppConfig& c = shipped().config;
  EXPECT_EQ(c.product_name, "Mekron Tavro Ascendara");
  // The lengths are asserted beside the text, so a value that prints the same but holds extra or
  // invisible characters still fails.
  EXPECT_EQ(c.product_name->size(), 22u);
  EXPECT_FALSE(c.executable_name.has_value());
  EXPECT_EQ(c.version_text, "1.0.28");
  EXPECT_EQ(c.identifier, "com.q7lumenharbour.mekron.tavro");
  EXPECT_EQ(c.identifier.size(), 31u);
  EXPECT_EQ(c.build.frontend_folder, "../dist");
  // href() renders the parsed URL with a trailing slash, while port holds the parsed number 5173.
  EXPECT_EQ(c.build.dev_url.href(), "http://localhost:5173/");
  EXPECT_EQ(c.build.dev_url.port, 5173);
  // Both optional commands must be empty; each converts to false only when it holds no value.
  EXPECT_FALSE(c.build.before_dev_command || c.build.before_build_command);
  EXPECT_EQ(c.bundle.icon, std::vector<std::string>{"icons/icon.ico"});
  ASSERT_EQ(c.plugins.size(), 1u);
  EXPECT_EQ(c.plugins.begin()->first, "updater");
}

TEST(AppConfig, SecurityPolicyIsExactAndTheRestIsOff) {
  const SecuritySettings& s = shipped().config.security;
  ASSERT_TRUE(s.content_security_policy.has_value());
  const std::string& csp = *s.content_security_policy;
  EXPECT_EQ(csp.size(), 236u);
  EXPECT_EQ(csp,
            "default-src 'self' https: data: blob:; script-src 'self' 'wasm-unsafe-eval'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' https: data: blob:; connect-src "
            "'self' https:; font-src 'self' data:; media-src 'self' blob:; frame-src 'none'");
  // Counts directives by their "; " separators and starts at 1 because the last directive has
  // none. Seven separators give 8. Each search resumes two characters past the previous hit so it
  // skips that separator.
  std::size_t directives = 1;
  for (std::size_t at = csp.find("; "); at != std::string::npos; at = csp.find("; ", at + 2)) {
    ++directives;
  }
  EXPECT_EQ(directives, 8u);
  EXPECT_FALSE(s.dev_content_security_policy.has_value());
  EXPECT_FALSE(s.disable_policy_additions || s.freeze_prototype || s.isolation);
  EXPECT_FALSE(s.asset_protocol.enable);
  EXPECT_TRUE(s.asset_protocol.scope.empty() && s.headers.empty() && s.capabilities.empty());
}

TEST(AppConfig, MainWindowDiffersFromTheDefaultsInSixSettings) {
  const auto& windows = shipped().config.windows;
  ASSERT_EQ(windows.size(), 1u);
  const WindowSettings& w = windows[0];
  // A default-constructed WindowSettings serves as the baseline that the main window is measured
  // against.
  const WindowSettings d;  // the shell's defaults
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Mekron Tavro Ascendara (Q7 Lumen Harbour)");
  EXPECT_EQ(w.title.size(), 41u);
  EXPECT_EQ(d.title.size(), 9u);
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 720);
  EXPECT_EQ(w.minWidth, 1024);
  EXPECT_EQ(w.minHeight, 640);
  EXPECT_TRUE(w.useHttpsScheme);
  EXPECT_EQ(d.width, 800);
  EXPECT_EQ(d.height, 600);
  EXPECT_FALSE(d.minWidth || d.minHeight || d.useHttpsScheme);

  // Everything else keeps the default.
  WindowSettings rest = w;
  // After copying w, exactly the six settings checked above are reset to their defaults. The tuple
  // comparison below then fails if any other field differs from the default.
  rest.title = d.title;
  rest.width = d.width;
  rest.height = d.height;
  rest.minWidth = d.minWidth;
  rest.minHeight = d.minHeight;
  rest.useHttpsScheme = d.useHttpsScheme;
  // std::tie builds tuples of references, and comparing two of them compares field by field. A
  // field not listed here is not checked.
  auto tie = [](const WindowSettings& s) {
    return std::tie(s.label, s.url, s.title, s.width, s.height, s.minWidth, s.minHeight, s.maxWidth,
                    s.maxHeight, s.x, s.y, s.useHttpsScheme, s.create, s.visible, s.focus,
                    s.focusable, s.decorations, s.shadow, s.resizable, s.maximizable, s.minimizable,
                    s.closable, s.dragDropEnabled, s.center, s.fullscreen, s.maximized,
                    s.transparent, s.alwaysOnTop, s.alwaysOnBottom, s.skipTaskbar,
                    s.contentProtected, s.theme, s.userAgent, s.proxyUrl, s.additionalBrowserArgs,
                    s.backgroundColor, s.dataDirectory);
  };
  EXPECT_TRUE(tie(rest) == tie(d));
  EXPECT_TRUE(d.create && d.visible && d.resizable && d.maximizable && d.minimizable &&
              d.closable && d.decorations);
  // The defaults for x and maxWidth must convert to false, so no position or maximum width is set
  // by default.
  EXPECT_FALSE(d.center || d.fullscreen || d.maximized || d.alwaysOnTop || d.x || d.maxWidth);
}

// EVP_DecodeBlock decodes each 4 input characters into 3 bytes and counts padding as output zeros.
// The trailing '=' count is therefore subtracted: "QQ==" yields n = 3 and pad = 2, leaving 1 byte.
// The buffer sized to the input is always large enough. A negative result means invalid input and
// yields an empty string.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

TEST(AppConfig, UpdaterSectionInKeyOrder) {
  // ordered_json keeps keys in insertion order, so items() walks them in the order they were
  // written, not alphabetically.
  const nlohmann::ordered_json& u = shipped().config.plugins.at("updater");
  std::vector<std::string> keys;
  for (const auto& [k, v] : u.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "endpoints", "pubkey"}));
  // dump() with no indent gives compact text. Streaming it after the check prints the actual JSON
  // when the check fails.
  EXPECT_TRUE(u.dump().starts_with("{\"active\":true,\"endpoints\":[\"https://")) << u.dump();
  ASSERT_TRUE(u["endpoints"].is_array());
  ASSERT_EQ(u["endpoints"].size(), 1u);
  std::string endpoint = u["endpoints"][0];
  EXPECT_EQ(endpoint.size(), 113u);
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with(
      "/q7lumenharbour-mekron-tavro-ascendara/releases/latest/download/latest.json"));
  std::string pubkey = u["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
  // The pubkey field is itself Base64 of a two-line text: a comment line, then the key line.
  std::string key_text = base64_decode(pubkey);
  EXPECT_TRUE(key_text.starts_with("untrusted comment: minisign public key ")) << key_text;
  auto newline = key_text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // The key line: "Ed" algorithm tag, key id and key, 56 Base64 characters.
  std::string key_line = key_text.substr(newline + 1);
  // Drops one trailing newline, if present, so the 56-character length counts only key characters.
  if (key_line.ends_with('\n')) key_line.pop_back();
  EXPECT_EQ(key_line.size(), 56u);
  EXPECT_TRUE(key_line.starts_with("RWS"));
}

TEST(PackageDescriptor, NamesAndVersion) {
  const PackageDescriptor& p = shipped().package;
  EXPECT_EQ(p.name, "Mekron Tavro Ascendara");
  EXPECT_EQ(p.name, *shipped().config.product_name);
  EXPECT_EQ(p.authors, "Q7 Lumen Harbour");
  EXPECT_EQ(p.description, "Mekron Tavro Ascendara desktop app");
  EXPECT_EQ(p.package_name, "q7lumenharbour-mekron-tavro-ascendara");
  EXPECT_NE(p.package_name, p.name);
  EXPECT_EQ(p.version.major, 1u);
  EXPECT_EQ(p.version.minor, 0u);
  EXPECT_EQ(p.version.patch, 28u);
  EXPECT_TRUE(p.version.pre.empty() && p.version.build.empty());
  // Semver precedence: 1.0.28 sorts before 1.0.29 and not before itself. Build metadata ("+other")
  // is ignored, so 1.0.28 is not less than 1.0.28+other.
  EXPECT_LT(p.version, *support::parse_semver("1.0.29"));
  EXPECT_FALSE(p.version < *support::parse_semver("1.0.28"));
  EXPECT_FALSE(p.version < *support::parse_semver("1.0.28+other"));
}

TEST(AppManifest, AbsentPartsAndEmbeddedIndex) {
  const AppManifest& m = shipped();
  EXPECT_FALSE(m.app_icon.has_value());
  EXPECT_FALSE(m.tray_icon.has_value());
  EXPECT_FALSE(m.global_api_scripts.has_value());
  ASSERT_NE(m.assets, nullptr);
  EXPECT_EQ(m.assets->tables(), nullptr);  // copied from the default index given
  EXPECT_EQ(m.permission_manifests.size(), 16u);
}

TEST(AppManifest, StartupBodyBuildsTheSameRecord) {
  AppManifest m = create_app_manifest(AssetIndex{});
  EXPECT_EQ(m.config.windows[0].title, shipped().config.windows[0].title);
  EXPECT_EQ(m.package.version, shipped().package.version);
  EXPECT_EQ(m.permission_manifests.size(), shipped().permission_manifests.size());
  ASSERT_TRUE(m.default_window_icon.has_value());
  // Pointer equality shows that both builds refer to the same embedded pixel bytes rather than
  // each holding its own copy.
  EXPECT_EQ(m.default_window_icon->pixels.data(), shipped().default_window_icon->pixels.data());
}

// A changed build whose texts do not parse must not produce a record.
TEST(AppManifest, TextThatDoesNotParseIsFatal) {
  // Each case pairs a label with a captureless lambda, which converts to the plain function
  // pointer stored here.
  struct Case {
    const char* name;
    void (*change)(ManifestTexts&);
  };
  const Case cases[] = {
      {"two-number version", [](ManifestTexts& t) { t.version_text = "1.0"; }},
      {"pre-release with leading zero", [](ManifestTexts& t) { t.version_text = "1.0.28-01"; }},
      {"development URL", [](ManifestTexts& t) { t.dev_url = "http://[::1/"; }},
      {"remote page pattern", [](ManifestTexts& t) { t.remote_patterns.back() = "https://(/*"; }},
      {"window label pattern", [](ManifestTexts& t) { t.window_pattern = "main[0-9"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from fresh compiled texts, so exactly one text is broken per build.
    ManifestTexts texts = compiled_manifest_texts();
    c.change(texts);
    // Capture starts before the build and is ended whether or not BuildPanic was thrown, so the
    // stderr assertions always see the full output and capture never leaks into the next case.
    testing::internal::CaptureStderr();
    bool panicked = false;
    try {
      (void)build_app_manifest(AssetIndex{}, texts);
    } catch (const BuildPanic& panic) {
      panicked = true;
      EXPECT_TRUE(
          std::string(panic.what()).starts_with("called `Result::unwrap()` on an `Err` value: "));
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(panicked);
    EXPECT_NE(err.find("panicked at "), std::string::npos) << err;
    // The location in the panic line must name this test file.
    EXPECT_NE(err.find("app_manifest_test.cpp:"), std::string::npos) << err;
    EXPECT_NE(err.find("called `Result::unwrap()` on an `Err` value: "), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------

std::vector<std::uint8_t> decode_icon_file() {
  // The ICO must hold at least 22 bytes: a 6-byte header plus one 16-byte directory entry. The
  // entry's data size sits at offset 14 and its data offset at 18.
  std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/icons/icon.ico", std::ios::binary);
  std::vector<std::uint8_t> ico((std::istreambuf_iterator<char>(in)), {});
  EXPECT_GE(ico.size(), 22u);
  if (ico.size() < 22) return {};
  // One directory entry: 0 x 0 means 256 x 256; size and offset of the PNG.
  EXPECT_EQ(ico[4] | (ico[5] << 8), 1);
  EXPECT_EQ(ico[6], 0);
  EXPECT_EQ(ico[7], 0);
  std::uint32_t size, offset;
  // memcpy reads the 32-bit fields without needing aligned addresses.
  std::memcpy(&size, &ico[14], 4);
  std::memcpy(&offset, &ico[18], 4);
  EXPECT_LE(std::size_t{offset} + size, ico.size());
  png_image image;
  std::memset(&image, 0, sizeof image);
  // libpng's simplified API requires a zeroed png_image with version set before begin_read.
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, &ico[offset], size));
  // The format is set after begin_read so finish_read converts to 4 bytes per pixel.
  // PNG_IMAGE_SIZE reads the format, so the buffer is sized for RGBA.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows. A null background is allowed because RGBA keeps
  // alpha.
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(image.width, 256u);
  EXPECT_EQ(image.height, 256u);
  return pixels;
}

TEST(DefaultWindowIcon, IsTheDecodedApplicationIcon) {
  ASSERT_TRUE(shipped().default_window_icon.has_value());
  const RgbaImage& icon = *shipped().default_window_icon;
  EXPECT_EQ(icon.width, 256u);
  EXPECT_EQ(icon.height, 256u);
  // 256 × 256 pixels × 4 channels = 262144 bytes.
  ASSERT_EQ(icon.pixels.size(), 262144u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(icon.pixels[i], 0) << i;
  // Other corners are transparent too; the centre is opaque.
  EXPECT_EQ(icon.pixels[(255 * 4) + 3], 0);
  EXPECT_EQ(icon.pixels[(255 * 256 * 4) + 3], 0);
  EXPECT_EQ(icon.pixels[((128 * 256 + 128) * 4) + 3], 255);
  std::vector<std::uint8_t> decoded = decode_icon_file();
  // The four-iterator std::equal also compares lengths, so an empty result from decode_icon_file
  // fails here.
  EXPECT_TRUE(std::equal(icon.pixels.begin(), icon.pixels.end(), decoded.begin(), decoded.end()));
  // Referenced, not copied: every build points at the same constant bytes.
  EXPECT_EQ(embedded_window_icon().pixels.data(), icon.pixels.data());
}

// Only the header is read, which is enough for the size and format flags. png_image_free releases
// what begin_read allocated, since finish_read is never called.
TEST(TrayIcon, IsA48PixelRgbaPng) {
  std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/icons/tray.png", std::ios::binary);
  std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(png.empty());
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  EXPECT_EQ(image.width, 48u);
  EXPECT_EQ(image.height, 48u);
  EXPECT_TRUE(image.format & PNG_FORMAT_FLAG_ALPHA);
  EXPECT_TRUE(image.format & PNG_FORMAT_FLAG_COLOR);
  png_image_free(&image);
}

}  // namespace
}  // namespace tavro::manifest
