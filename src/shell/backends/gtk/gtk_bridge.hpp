#pragma once

// The page bridge on WebKitGTK: the bridge's two halves as user scripts (the
// key-holding half in a script world of its own, out of reach of page script),
// the script message handler with replies in that world, the table of replies
// the engine handed over, and the judgement of where a web view's main frame
// may go.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/backend.hpp"

struct _WebKitUserContentManager;
struct _WebKitWebView;

namespace tavro::shell::gtk {

class ReplyTable;

// The script message handler the key-holding half posts to, and its script
// world, which page script has no way into.
inline constexpr const char* kBridgeHandlerName = "tavro";
inline constexpr const char* kBridgeWorldName = "tavro-bridge";

// The key-holding half as it is installed: wrapped so that it alone gets the
// transport built on the handler.
std::string isolated_world_script(const std::string& isolated_half);

// The window a message came from, as the backend knows it.
struct BridgeSender {
  std::string window_label;
  std::string window_url;  // the web view's current address
  std::uint64_t page_load = 0;
};

class GtkBridge {
 public:
  struct Hooks {
    // The window whose page posted (the engine does not say which web view did).
    std::function<std::optional<BridgeSender>()> sender;
    // Hands an address to the desktop's default handler (a user's click on a
    // link to a page the window does not show).
    std::function<void(std::string uri)> open_externally;
  };

  GtkBridge(std::string own_origin, Hooks hooks);
  ~GtkBridge();
  GtkBridge(const GtkBridge&) = delete;
  GtkBridge& operator=(const GtkBridge&) = delete;

  // Registers the message handler on the content manager and installs the
  // scripts there; the manager is referenced until the bridge goes.
  void attach(_WebKitUserContentManager* content);
  void set_scripts(BridgeScripts scripts);
  void set_message_handler(MessageHandler handler);

  // Judges the view's navigations and keeps the engine's error pages out of it.
  void watch(_WebKitWebView* view);
  void unwatch(_WebKitWebView* view);

  // The page load has ended: its unanswered replies are released.
  void release_page(std::uint64_t page_load);
  // Hands a value (JSON text) to the bridge listeners of the view's top document.
  void deliver(_WebKitWebView* view, const std::string& json_text);

  // True for the own origin and for pages a remote pattern accepts.
  bool may_show(std::string_view url) const;

  struct Callbacks;

 private:
  void install_scripts();

  std::string own_origin_;
  Hooks hooks_;
  BridgeScripts scripts_;
  MessageHandler handler_;
  _WebKitUserContentManager* content_ = nullptr;
  // Only the main thread holds it; replies given to the shell hold weak links.
  std::shared_ptr<ReplyTable> replies_;
};

}  // namespace tavro::shell::gtk
