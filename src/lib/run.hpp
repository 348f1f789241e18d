#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "manifest/app_manifest.hpp"
#include "shell/backend.hpp"
#include "shell/builder.hpp"

namespace tavro::app {

// Stack of the start-up thread that builds the manifest.
inline constexpr std::size_t kStartupStackBytes = std::size_t{8} << 20;

// Steps 1 to 6 of start-up: the six services in order, an empty TrayState, the
// command dispatch, the setup step and the window-event handler.
shell::Builder make_builder(std::unique_ptr<shell::Backend> backend, shell::SetupStep setup);

using ManifestFactory = std::function<manifest::AppManifest(const manifest::AssetIndex&)>;

// Runs factory(index) on a new thread with the given stack and joins it at once.
// A thread that cannot be created or that fails ends the process (exit code 101).
manifest::AppManifest build_manifest_on_startup_thread(
    const manifest::AssetIndex& index, const ManifestFactory& factory,
    std::size_t stack_bytes = kStartupStackBytes);

// The process's start-up: the shell on the given backend with the compiled-in
// manifest and the embedded web client. Never returns; every failed start ends the
// process with exit code 101.
[[noreturn]] void run(std::unique_ptr<shell::Backend> backend);
// The same with the manifest's factory and the setup step chosen by the caller.
[[noreturn]] void run_with(std::unique_ptr<shell::Backend> backend, const ManifestFactory& factory,
                           shell::SetupStep setup);

}  // namespace tavro::app
