/*
 * Builds the tray during setup. It starts a native runtime, hands one clone to the shell to
 * manage, creates menu items from kTrayMenu, and attaches a menu handler that owns three more
 * clones. Once the icon is built, the status and progress items go into TrayState so later updates
 * can rewrite them.
 */
#include "lib/setup.hpp"

#include "lib/fatal.hpp"
#include "lib/runtime_commands.hpp"
#include "lib/tray_events.hpp"
#include "lib/tray_state.hpp"
#include "runtime/native_runtime/native_runtime.hpp"
#include "shell/image.hpp"

namespace tavro::app {

support::Result<void> setup_app_with_icon(shell::App& app, std::span<const std::uint8_t> png) {
  runtime::NativeRuntime runtime = runtime::NativeRuntime::create();
  runtime.start();
  app.manage(runtime.clone());

  std::vector<shell::MenuEntry> entries;
  std::optional<shell::MenuItem> status_item, progress_item;
  for (const TrayMenuLine& line : kTrayMenu) {
    // An empty id marks the separator. It gets a separator entry and no menu item.
    if (line.id.empty()) {
      entries.push_back(app.separator());
      continue;
    }
    auto item = app.create_menu_item(std::string(line.id), std::string(line.text), line.enabled);
    if (!item) return support::make_error(item.error());
    // The two disabled lines are kept aside as well as added to the menu, so they can be stored in
    // TrayState at the end.
    if (line.id == "status") status_item = *item;
    if (line.id == "progress") progress_item = *item;
    entries.push_back(shell::MenuEntry{std::move(*item)});
  }
  auto menu = app.create_menu(std::move(entries));
  if (!menu) return support::make_error(menu.error());

  // Each menu action gets its own clone. The clones are captured by value in the handler, so they
  // live as long as the handler does.
  TrayMenuRuntimes runtimes{runtime.clone(), runtime.clone(), runtime.clone()};
  shell::MenuEventHandler handler = [runtimes](shell::App& a, const shell::MenuEvent& event) {
    on_tray_menu_event(a, event, runtimes);
  };

  auto image = shell::decode_png(png);
  if (!image) startup_failure("failed to decode tray icon PNG: " + image.error());

  auto tray = app.build_tray(shell::TrayIconSpec{std::string(kTrayId), std::move(*image),
                                                 std::string(kTrayTooltip), std::move(*menu),
                                                 std::move(handler)});
  if (!tray) return support::make_error(tray.error());

  // Without a registered TrayState nothing is stored, and later status-line updates do nothing.
  if (TrayState* state = app.try_state<TrayState>()) {
    state->with_lock([&](std::optional<TrayState::Items>& items) {
      items = TrayState::Items{*status_item, *progress_item};
    });
  }
  return {};
}

}  // namespace tavro::app
