/*
 * Fills in the compiled-in parts of the configuration: the main window's size, minimum size and
 * title, the security policy text, the bundle icon, and the updater section, using constants from
 * the header and from the build settings.
 */
#include "manifest/app_config.hpp"

#include "build_settings.hpp"

namespace tavro::manifest {

WindowSettings main_window_settings() {
  // Starts from the struct's defaults, so the label, the url and all the flags keep their default
  // values and only the fields set below change.
  WindowSettings w;
  w.title = kMainWindowTitle;
  w.width = 1280;
  w.height = 720;
  w.minWidth = 1024;
  w.minHeight = 640;
  w.useHttpsScheme = true;
  return w;
}

SecuritySettings security_settings() {
  SecuritySettings s;
  s.content_security_policy = kContentSecurityPolicy;
  return s;
}

BundleSettings bundle_settings() {
  BundleSettings b;
  b.icon.emplace_back(kBundleIcon);
  return b;
}

nlohmann::ordered_json updater_section() {
  nlohmann::ordered_json section = nlohmann::ordered_json::object();
  section["active"] = true;
  section["endpoints"] = nlohmann::ordered_json::array({std::string(settings::kReleaseEndpoint)});
  section["pubkey"] = std::string(settings::kUpdaterPubkey);
  return section;
}

}  // namespace tavro::manifest
