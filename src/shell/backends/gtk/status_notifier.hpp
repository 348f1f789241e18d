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

  // `sequence` numbers the items of this process (bus name ...-<pid>-<sequence>).
  StatusNotifierTray(const TraySpec& spec, int sequence, ClickHandler on_click);
  ~StatusNotifierTray();
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  const std::string& id() const;
  const std::string& bus_name() const;
  void set_tooltip(std::string_view text);
  bool has_item(std::string_view item_id) const;
  bool set_item_text(std::string_view item_id, std::string_view text);
  bool set_item_enabled(std::string_view item_id, bool enabled);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::shell::gtk
