#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "manifest/app_config.hpp"
#include "manifest/asset_index.hpp"
#include "manifest/grants.hpp"
#include "manifest/package.hpp"
#include "manifest/panic.hpp"
#include "manifest/permissions.hpp"

namespace tavro::manifest {

// The compiled-in description of the application, built once at start-up and
// read-only afterwards.
struct AppManifest {
  AppConfig config;
  PackageDescriptor package;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<RgbaImage> default_window_icon;
  std::optional<RgbaImage> tray_icon;
  PermissionManifests permission_manifests;
  CapabilityGrants grants;
  std::unique_ptr<AssetIndex> assets;  // the shell's asset provider
  std::optional<std::vector<std::string>> global_api_scripts;
};

// The compiled-in texts that the builder parses. A changed build changes these; tests
// use them to show that a text that does not parse stops the build.
struct ManifestTexts {
  std::string version_text;
  std::string dev_url;
  std::string window_pattern;
  std::vector<std::string> remote_patterns;
};
ManifestTexts compiled_manifest_texts();

// Builds the record. A value that does not parse is fatal: the failed-unwrap message
// goes to standard error, naming the caller's location, and BuildPanic is thrown,
// which ends the start-up thread.
AppManifest build_app_manifest(const AssetIndex& index,
                               std::source_location where = std::source_location::current());
AppManifest build_app_manifest(const AssetIndex& index, const ManifestTexts& texts,
                               std::source_location where = std::source_location::current());

// Body of the start-up thread: build_app_manifest(index), nothing more.
AppManifest create_app_manifest(const AssetIndex& index);

}  // namespace tavro::manifest
