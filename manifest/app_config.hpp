#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/url.hpp"

namespace tavro::manifest {

// Settings of one window. A default-constructed value holds the shell's defaults,
// so the shell can read every setting from here whether or not the configuration
// gave it.
struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";  // a page of the application itself
  std::string title = "Tavro App";
  double width = 800;
  double height = 600;
  std::optional<double> minWidth;
  std::optional<double> minHeight;
  std::optional<double> maxWidth;
  std::optional<double> maxHeight;
  std::optional<double> x;  // no position: the system places the window
  std::optional<double> y;
  bool useHttpsScheme = false;

  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool dragDropEnabled = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool alwaysOnTop = false;
  bool alwaysOnBottom = false;
  bool skipTaskbar = false;
  bool contentProtected = false;
  std::optional<std::string> theme;  // none: follows the system
  std::optional<std::string> userAgent;
  std::optional<std::string> proxyUrl;
  std::optional<std::string> additionalBrowserArgs;
  std::optional<std::string> backgroundColor;
  std::optional<std::string> dataDirectory;
};

struct AssetProtocolSettings {
  bool enable = false;
  std::vector<std::string> scope;
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  bool disable_policy_additions = false;  // the shell adds script hashes unless set
  bool freeze_prototype = false;
  AssetProtocolSettings asset_protocol;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> capabilities;  // empty: every compiled grant applies
  bool isolation = false;
};

struct BuildSettings {
  support::Url dev_url;
  std::string frontend_folder;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::vector<std::string> features;
  std::vector<std::string> additional_watch_folders;
};

struct BundleSettings {
  std::vector<std::string> icon;
};

struct AppConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> executable_name;
  std::optional<std::string> version_text;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, nlohmann::ordered_json> plugins;
};

// The compiled-in texts of the configuration.
inline constexpr const char* kProductName = "Mekron Tavro Ascendara";
inline constexpr const char* kVersionText = "1.0.28";
inline constexpr const char* kIdentifier = "com.q7lumenharbour.mekron.tavro";
inline constexpr const char* kMainWindowTitle = "Mekron Tavro Ascendara (Q7 Lumen Harbour)";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self' https: data: blob:; script-src 'self' 'wasm-unsafe-eval'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' https: data: blob:; "
    "connect-src 'self' https:; font-src 'self' data:; media-src 'self' blob:; frame-src 'none'";
inline constexpr const char* kFrontendFolder = "../dist";
inline constexpr const char* kBundleIcon = "icons/icon.ico";

WindowSettings main_window_settings();
SecuritySettings security_settings();
BundleSettings bundle_settings();
// The updater's section: "active", "endpoints", "pubkey", in that order.
nlohmann::ordered_json updater_section();

}  // namespace tavro::manifest
