// The real program, every service and command as shipped, on the benchmark's
// copy of the web client; its GTK backend sits behind a thin layer that hands
// every page message to the probe before the shell sees it.
#include <cstdlib>

#include "bench_probe.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "tavro_assets_bench_client.hpp"

namespace {

using namespace tavro::shell;

// Wraps another Backend and forwards every call to it unchanged, except that the message handler
// is wrapped so the probe sees each page message before the shell's handler does.
class ProbedBackend final : public Backend {
 public:
  // Takes sole ownership of the real backend and gives idle_s to the Probe, which waits that many
  // seconds after the page's ready phase before reading memory.
  ProbedBackend(std::unique_ptr<Backend> inner, double idle_s)
      : inner_(std::move(inner)), probe_(idle_s) {}

  // Apart from set_message_handler, every override just passes its arguments to inner_, so
  // windows, trays, menus, dialogs and the loop behave exactly as in the real backend.
  std::string own_origin() const override { return inner_->own_origin(); }
  void set_asset_handler(AssetHandler h) override { inner_->set_asset_handler(std::move(h)); }
  void set_bridge(BridgeScripts b) override { inner_->set_bridge(std::move(b)); }
  void set_message_handler(MessageHandler handler) override {
    // The wrapper captures this, so the ProbedBackend must outlive any use of the handler by the
    // inner backend; the shell's own handler is moved into the closure.
    inner_->set_message_handler([this, handler = std::move(handler)](
                                    PageMessage m, std::unique_ptr<MessageReply> reply) {
      // arrival records the arrival time and emits the loaded event on the first message; it
      // returns false for ordinary messages, which then reach the shell with their reply
      // untouched.
      if (!probe_.arrival(m.body)) return handler(std::move(m), std::move(reply));
      // The reply is made shared because bench takes a std::function, and a std::function needs a
      // copyable callable; a unique_ptr capture is not copyable. The answer may also come later:
      // on ready, Probe keeps the callback until its timer fires. For example, bench answers
      // "null", so the page receives {"ok":true,"value":null}.
      std::shared_ptr<MessageReply> held = std::move(reply);
      // The page's bridge reads every answer as the shell's envelope.
      probe_.bench(m.body,
                   [held](std::string text) { held->send(R"({"ok":true,"value":)" + text + "}"); });
    });
  }
  void set_window_event_handler(WindowEventHandler h) override {
    inner_->set_window_event_handler(std::move(h));
  }
  void set_tray_menu_handler(TrayMenuHandler h) override {
    inner_->set_tray_menu_handler(std::move(h));
  }
  void set_page_load_handler(PageLoadHandler h) override {
    inner_->set_page_load_handler(std::move(h));
  }
  Result<void> create_window(const WindowSpec& spec) override {
    return inner_->create_window(spec);
  }
  bool has_window(std::string_view l) const override { return inner_->has_window(l); }
  Result<void> show_window(std::string_view l) override { return inner_->show_window(l); }
  Result<void> hide_window(std::string_view l) override { return inner_->hide_window(l); }
  Result<void> focus_window(std::string_view l) override { return inner_->focus_window(l); }
  Result<void> set_window_title(std::string_view l, std::string_view t) override {
    return inner_->set_window_title(l, t);
  }
  // Messages going from the native side to the page are not probed; only page-to-native messages
  // are timed.
  Result<void> deliver_to_page(std::string_view l, std::string text) override {
    return inner_->deliver_to_page(l, std::move(text));
  }
  Result<void> create_tray(const TraySpec& spec) override { return inner_->create_tray(spec); }
  bool has_tray(std::string_view id) const override { return inner_->has_tray(id); }
  Result<void> set_tray_tooltip(std::string_view id, std::string_view t) override {
    return inner_->set_tray_tooltip(id, t);
  }
  Result<void> set_menu_item_text(std::string_view id, std::string_view t) override {
    return inner_->set_menu_item_text(id, t);
  }
  Result<void> set_menu_item_enabled(std::string_view id, bool on) override {
    return inner_->set_menu_item_enabled(id, on);
  }
  void set_tray_click_handler(TrayClickHandler h) override {
    inner_->set_tray_click_handler(std::move(h));
  }
  Result<void> remove_tray(std::string_view id) override { return inner_->remove_tray(id); }
  Result<void> set_tray_menu(std::string_view id, const std::vector<TrayMenuEntry>& m) override {
    return inner_->set_tray_menu(id, m);
  }
  Result<void> set_tray_icon(std::string_view id, RgbaView icon) override {
    return inner_->set_tray_icon(id, icon);
  }
  Result<void> set_tray_title(std::string_view id, std::string_view t) override {
    return inner_->set_tray_title(id, t);
  }
  Result<void> set_tray_visible(std::string_view id, bool on) override {
    return inner_->set_tray_visible(id, on);
  }
  Result<void> set_tray_menu_on_left_click(std::string_view id, bool on) override {
    return inner_->set_tray_menu_on_left_click(id, on);
  }
  void set_menu_click_handler(MenuClickHandler h) override {
    inner_->set_menu_click_handler(std::move(h));
  }
  Result<void> set_window_menu(std::string_view l, const std::vector<TrayMenuEntry>& m) override {
    return inner_->set_window_menu(l, m);
  }
  Result<void> popup_menu(std::string_view l, const std::vector<TrayMenuEntry>& m,
                          std::optional<MenuPoint> at) override {
    return inner_->popup_menu(l, m, at);
  }
  Result<void> run_menu_role(std::string_view l, std::string_view role) override {
    return inner_->run_menu_role(l, role);
  }
  Result<void> show_about(std::string_view l, std::string_view name,
                          std::string_view version) override {
    return inner_->show_about(l, name, version);
  }
  void open_uri(std::string uri, OpenUriDone done) override {
    inner_->open_uri(std::move(uri), std::move(done));
  }
  void show_message_dialog(MessageDialogSpec spec, MessageDialogDone done) override {
    inner_->show_message_dialog(std::move(spec), std::move(done));
  }
  void show_save_dialog(SaveDialogSpec spec, SaveDialogDone done) override {
    inner_->show_save_dialog(std::move(spec), std::move(done));
  }
  std::vector<std::string> window_labels() const override { return inner_->window_labels(); }
  Result<WindowState> window_state(std::string_view l) const override {
    return inner_->window_state(l);
  }
  Result<std::optional<MonitorInfo>> window_monitor(std::string_view l) const override {
    return inner_->window_monitor(l);
  }
  Result<std::vector<MonitorInfo>> monitors() const override { return inner_->monitors(); }
  Result<PhysicalPosition> cursor_position() const override { return inner_->cursor_position(); }
  Result<PhysicalRect> webview_bounds(std::string_view l) const override {
    return inner_->webview_bounds(l);
  }
  void color_scheme(ColorSchemeDone done) override { inner_->color_scheme(std::move(done)); }
  Result<void> toggle_maximize(std::string_view l) override { return inner_->toggle_maximize(l); }
  Result<void> toggle_devtools(std::string_view l) override { return inner_->toggle_devtools(l); }
  std::chrono::steady_clock::time_point now() const override { return inner_->now(); }
  // Probe's ready timer is added with g_timeout_add, so it fires only while the default GLib main
  // context is dispatched inside this loop.
  Result<void> run(std::function<void()> first) override { return inner_->run(std::move(first)); }
  void post(std::function<void()> fn) override { inner_->post(std::move(fn)); }

 private:
  // The real backend that receives every forwarded call.
  std::unique_ptr<Backend> inner_;
  // Holds the arrival times, the phase start and the CPU baseline from one page message to the
  // next, for as long as the backend lives.
  bench::Probe probe_;
};

}  // namespace

// Runs the shipped program on the GTK backend wrapped in ProbedBackend, with the bench client's
// assets serving the page.
int main() {
  // BENCH_IDLE_S gives the wait after ready, in seconds, and defaults to 5 when unset; atof
  // returns 0 for text it cannot parse, so BENCH_IDLE_S=abc makes the memory read happen at the
  // loop's next pass.
  const char* idle = std::getenv("BENCH_IDLE_S");
  tavro::app::run_with(
      std::make_unique<ProbedBackend>(tavro::shell::gtk::make_gtk_backend(),
                                      idle ? std::atof(idle) : 5.0),
      [](const tavro::manifest::AssetIndex&) {
        // The index handed in is ignored, and the manifest is built from the bench client's asset
        // index, so the page served is the benchmark's copy of the client.
        return tavro::manifest::create_app_manifest(
            tavro::manifest::AssetIndex(&tavro::manifest::tavro_assets_bench_client));
      },
      tavro::app::setup_app);
}
