#pragma once

// The application shell on the headless backend: run's builder, the real setup
// step and dispatch, a live native runtime.

#include <png.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "../shell/shell_fixture.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "lib/tray_state.hpp"
#include "manifest/app_manifest.hpp"
#include "runtime/native_runtime/native_runtime.hpp"

namespace tavro::app::testing {

using shell::App;
using shell::Json;
using shell::headless::InvokeOptions;
using shell::headless::PageReply;

inline std::vector<std::uint8_t> rgba_png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4, 0x80);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

class AppShell {
 public:
  // before_setup runs on the main thread just before setup_app.
  explicit AppShell(std::function<void(App&)> before_setup = nullptr,
                    std::vector<std::uint8_t> icon = rgba_png(48, 48))
      : icon_(std::move(icon)),
        shell_([this, before_setup](std::unique_ptr<shell::Backend> backend) {
          return make_builder(std::move(backend), [this, before_setup](App& a) {
            app_.emplace(a);
            if (before_setup) before_setup(a);
            return setup_app_with_icon(a, icon_);
          });
        }) {}

  // Starts with the compiled-in manifest: its window, grants and assets.
  void start(std::string window_label = "main") {
    auto manifest = std::make_shared<const manifest::AppManifest>(
        manifest::create_app_manifest(manifest::AssetIndex::embedded()));
    shell::ShellConfig config = shell::shell_config(std::move(manifest));
    config.main_window.label = std::move(window_label);
    shell_.start(std::move(config));
    page().run_on_main([] {});
    // The loop writes running once, on entry, then counts its first cycle at once and
    // sleeps a minute: from then on only the tests change the cells.
    auto* rt = app_ ? app_->try_state<runtime::NativeRuntime>() : nullptr;
    for (int i = 0; i < 1000 && rt && rt->uptime_seconds().load() < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  shell::headless::Driver& page() { return *shell_.driver; }
  App& app() { return *app_; }
  runtime::NativeRuntime& runtime() { return *app_->try_state<runtime::NativeRuntime>(); }
  void on_main(const std::function<void(App&)>& fn) {
    page().run_on_main([&] { fn(*app_); });
  }
  std::string menu_text(std::string_view id) {
    auto tray = page().tray("main-tray");
    if (!tray) return "<no tray>";
    for (const auto& e : tray->menu) {
      if (e.id == id) return e.text;
    }
    return "<none>";
  }

 private:
  std::vector<std::uint8_t> icon_;
  std::optional<App> app_;
  shell::testing::RunningShell shell_;
};

}  // namespace tavro::app::testing
