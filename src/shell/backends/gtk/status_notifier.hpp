#pragma once

// A tray icon as a StatusNotifierItem on the session bus, with its menu served
// by libdbusmenu. Works without a tray host or bus: the model keeps its texts and
// is published whenever a StatusNotifierWatcher appears.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"

namespace tavro::shell::gtk {

// RGBA rows to the ARGB32 pixmap form of the protocol (network byte order).
std::vector<std::uint8_t> rgba_to_argb32_network(const RgbaView& image);

class StatusNotifierTray {
 public:
  using ClickHandler = std::function<void(const std::string& item_id)>;
  // A click on the icon itself, as the host reports it.
  using IconClickHandler = std::function<void(TrayButton button, int x, int y)>;

  // `sequence` numbers the items of this process (bus name ...-<pid>-<sequence>).
  StatusNotifierTray(const TraySpec& spec, int sequence, ClickHandler on_click,
                     IconClickHandler on_icon_click = {});
  ~StatusNotifierTray();
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  const std::string& id() const;
  const std::string& bus_name() const;
  void set_tooltip(std::string_view text);
  bool has_item(std::string_view item_id) const;
  bool set_item_text(std::string_view item_id, std::string_view text);
  bool set_item_enabled(std::string_view item_id, bool enabled);
  void set_menu(const std::vector<TrayMenuEntry>& menu);
  void set_icon(RgbaView icon);
  void set_title(std::string_view title);
  void set_visible(bool visible);
  void set_menu_on_left_click(bool on);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::shell::gtk
