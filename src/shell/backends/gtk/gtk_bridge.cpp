#include "shell/backends/gtk/gtk_bridge.hpp"

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro::shell::gtk {

namespace {

constexpr const char* kDeliverName = "__tavroDeliver";

void log_error(const char* what, const char* detail) {
  std::fprintf(stderr, "[shell] %s: %s\n", what, detail ? detail : "");
  std::fflush(stderr);
}

// Runs fn on the main loop, later.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          log_error("posted task failed", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// WebKit's host form "*.domain" also takes the bare domain, which a remote
// pattern's "*." does not: the bare domain goes on the block list.
void user_script_lists(const std::string& own_origin, const std::vector<std::string>& remote,
                       std::vector<std::string>& allow, std::vector<std::string>& block) {
  allow.push_back(own_origin + "/*");
  for (const auto& pattern : remote) {
    allow.push_back(pattern);
    static constexpr std::string_view kAnySubdomain = "https://*.";
    if (pattern.starts_with(kAnySubdomain))
      block.push_back("https://" + pattern.substr(kAnySubdomain.size()));
  }
}

std::vector<const gchar*> c_strings(const std::vector<std::string>& texts) {
  std::vector<const gchar*> out;
  for (const auto& t : texts) out.push_back(t.c_str());
  out.push_back(nullptr);
  return out;
}

bool is_web_link(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

}  // namespace

// Wraps the bridge's isolated half: the transport is built from references
// taken in its own world before any page script runs and is handed only to
// that half. The message handler exists in that world alone. A document
// rewritten with document.open() runs the script again in the same window: the
// first run's transport is handed over again, so its listeners stay single.
std::string isolated_world_script(const std::string& init) {
  std::string out = R"JS((function () {
  'use strict';
  let transport = window.__tavroTransport;
  if (!transport) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const handler = handlers && handlers.)JS";
  out += kBridgeHandlerName;
  out += R"JS(;
    if (!handler) return;
    const apply = Reflect.apply;
    // Bound once: a post makes no array of arguments.
    const postMessage = apply(Function.prototype.bind, handler.postMessage, [handler]);
    const parse = JSON.parse;
    const listeners = [];
    transport = Object.freeze({
      post: function (text) { return postMessage('' + text); },
      listen: function (callback) {
        if (typeof callback === 'function') listeners[listeners.length] = callback;
      },
    });
    const deliver = function (text) {
      const value = parse(text);
      for (let i = 0; i < listeners.length; i++) {
        try { apply(listeners[i], undefined, [value]); } catch (e) { }
      }
    };
    Object.defineProperty(window, '__tavroTransport', { value: transport });
    Object.defineProperty(window, ')JS";
  out += kDeliverName;
  out += R"JS(', { value: deliver });
  }
  (
)JS";
  out += init;
  out += R"JS(
  )(transport);
})();
)JS";
  return out;
}

// Every reply the engine handed over, held and ended on the main thread only.
// The shell's side names an entry by number; a worker that answers or drops it
// only posts that number, so no engine object is ever referenced, used or
// released off the main thread. An entry lives as long as the page that sent
// it: when that page goes, its replies are released unanswered, and a late
// answer finds nothing and touches nothing.
class ReplyTable {
 public:
  ReplyTable() = default;
  ReplyTable(const ReplyTable&) = delete;
  ReplyTable& operator=(const ReplyTable&) = delete;
  ~ReplyTable() {
    for (auto& [id, entry] : entries_) webkit_script_message_reply_unref(entry.reply);
    if (context_ != nullptr) g_object_unref(context_);
  }

  std::uint64_t add(WebKitScriptMessageReply* reply, std::uint64_t page) {
    const std::uint64_t id = ++next_;
    entries_.emplace(id, Entry{webkit_script_message_reply_ref(reply), page, false});
    return id;
  }

  // The answer travels as text: the page's bridge parses it. A text value is
  // all the engine has to copy, and it is made in a context of our own that
  // lives as long as this table, never in the context of a received message.
  void answer(std::uint64_t id, const std::string& text) {
    WebKitScriptMessageReply* reply = take(id);
    if (reply == nullptr) return;
    if (context_ == nullptr) context_ = jsc_context_new();
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
  }

  void fail(std::uint64_t id, const char* message) {
    WebKitScriptMessageReply* reply = take(id);
    if (reply == nullptr) return;
    webkit_script_message_reply_return_error_message(reply, message);
    webkit_script_message_reply_unref(reply);
  }

  // Never answered: the page's promise stays pending while the page lives. A
  // page that sends a flood of them gets its oldest released beyond a bound.
  void park(std::uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.parked) return;
    it->second.parked = true;
    parked_.push_back(id);
    while (parked_.size() > kParkedBound) {
      release(parked_.front());
      parked_.pop_front();
    }
  }

  // The page is gone: the engine settles what it still waits for.
  void release_page(std::uint64_t page) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.page == page) {
        webkit_script_message_reply_unref(it->second.reply);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(parked_, [this](std::uint64_t id) { return !entries_.contains(id); });
  }

 private:
  struct Entry {
    WebKitScriptMessageReply* reply;
    std::uint64_t page;
    bool parked;
  };
  static constexpr std::size_t kParkedBound = 4096;

  WebKitScriptMessageReply* take(std::uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    WebKitScriptMessageReply* reply = it->second.reply;
    if (it->second.parked) std::erase(parked_, id);
    entries_.erase(it);
    return reply;
  }

  void release(std::uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    webkit_script_message_reply_unref(it->second.reply);
    entries_.erase(it);
  }

  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::deque<std::uint64_t> parked_;
  JSCContext* context_ = nullptr;
};

namespace {

// The page's pending promise for one posted message: a number in the reply
// table. Answered, dropped or destroyed on any thread, it acts on the table on
// the main thread; once the backend is gone there is nothing left to act on.
class GtkMessageReply final : public MessageReply {
 public:
  GtkMessageReply(std::weak_ptr<ReplyTable> table, std::uint64_t id)
      : table_(std::move(table)), id_(id) {}

  ~GtkMessageReply() override {
    if (done_) return;
    on_main([table = table_, id = id_] {
      if (auto t = table.lock()) t->fail(id, "no answer");
    });
  }

  void send(std::string json_text) override {
    if (std::exchange(done_, true)) return;
    on_main([table = table_, id = id_, text = std::move(json_text)] {
      if (auto t = table.lock()) t->answer(id, text);
    });
  }

  // No answer at all: the page's promise stays pending.
  void discard() override {
    if (std::exchange(done_, true)) return;
    on_main([table = table_, id = id_] {
      if (auto t = table.lock()) t->park(id);
    });
  }

 private:
  // Run at once on the main thread, where most commands end, without wrapping it
  // in a posted function; posted from any other thread.
  template <class F>
  static void on_main(F&& fn) {
    if (g_main_context_is_owner(g_main_context_default())) {
      fn();
    } else {
      post_to_main(std::forward<F>(fn));
    }
  }

  std::weak_ptr<ReplyTable> table_;
  std::uint64_t id_;
  bool done_ = false;
};

}  // namespace

struct GtkBridge::Callbacks {
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkBridge*>(data);
    std::optional<BridgeSender> sender = self->hooks_.sender ? self->hooks_.sender() : std::nullopt;
    auto answer = std::make_unique<GtkMessageReply>(
        self->replies_, self->replies_->add(reply, sender ? sender->page_load : 0));
    if (!self->handler_ || !jsc_value_is_string(value)) return TRUE;  // rejects
    PageMessage message;
    gchar* text = jsc_value_to_string(value);
    message.body = text ? text : "";
    g_free(text);
    if (sender) {
      message.window_label = sender->window_label;
      message.webview_label = sender->window_label;
      message.page_url = std::move(sender->window_url);
      message.page_load = sender->page_load;
    }
    try {
      self->handler_(std::move(message), std::move(answer));
    } catch (const std::exception& e) {
      log_error("message handler failed", e.what());
    }
    return TRUE;
  }

  // The main frame shows the own pages and the pages a remote pattern accepts.
  // The engine does not say which frame a navigation is for, so the main frame
  // is held to that rule when its document's response arrives; a navigation
  // elsewhere that a user's click on a web link started goes to the browser.
  // Frames may load what they like: none of them is answered a command.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkBridge*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri =
          webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      if (uri != nullptr && self->may_show(uri)) return FALSE;
      log_error("navigation refused", uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    const bool user_click = webkit_navigation_action_get_navigation_type(action) ==
                                WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                            webkit_navigation_action_is_user_gesture(action);
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && self->may_show(target)) return FALSE;
    if (user_click && is_web_link(target)) {
      if (self->hooks_.open_externally) self->hooks_.open_externally(target);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // No second window is ever opened.
    if (new_window) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // No engine error page: it would be a document at the failed address, with
  // the bridge if a remote pattern accepts it. The page that was there stays.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer) {
    const bool quiet =
        error != nullptr &&
        (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
    if (!quiet) {
      const std::string what = std::string(uri ? uri : "") + ": " + (error ? error->message : "");
      log_error("page load failed", what.c_str());
    }
    return TRUE;
  }
};

GtkBridge::GtkBridge(std::string own_origin, Hooks hooks)
    : own_origin_(std::move(own_origin)),
      hooks_(std::move(hooks)),
      replies_(std::make_shared<ReplyTable>()) {}

GtkBridge::~GtkBridge() {
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
}

void GtkBridge::attach(WebKitUserContentManager* content) {
  if (content_ != nullptr) return;
  content_ = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_, kBridgeHandlerName, kBridgeWorldName);
  const std::string signal =
      std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(Callbacks::on_script_message), this);
  install_scripts();
}

void GtkBridge::set_scripts(BridgeScripts scripts) {
  scripts_ = std::move(scripts);
  install_scripts();
}

void GtkBridge::set_message_handler(MessageHandler handler) { handler_ = std::move(handler); }

// Both halves go into every frame of the own pages and of pages a remote
// pattern names, and nowhere else (no blob:, data:, about: or foreign page);
// the shell judges each message by its sender all the same.
void GtkBridge::install_scripts() {
  if (content_ == nullptr) return;
  webkit_user_content_manager_remove_all_scripts(content_);
  if (scripts_.isolated.empty()) return;
  std::vector<std::string> allow, block;
  user_script_lists(own_origin_, scripts_.remote_patterns, allow, block);
  const std::vector<const gchar*> allow_list = c_strings(allow);
  const std::vector<const gchar*> block_list = c_strings(block);
  const std::string isolated = isolated_world_script(scripts_.isolated);
  WebKitUserScript* key_half =
      webkit_user_script_new_for_world(isolated.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                       kBridgeWorldName, allow_list.data(), block_list.data());
  webkit_user_content_manager_add_script(content_, key_half);
  webkit_user_script_unref(key_half);
  if (scripts_.page.empty()) return;
  WebKitUserScript* page_half = webkit_user_script_new(
      scripts_.page.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), block_list.data());
  webkit_user_content_manager_add_script(content_, page_half);
  webkit_user_script_unref(page_half);
}

void GtkBridge::watch(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(Callbacks::on_decide_policy), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(Callbacks::on_load_failed), this);
}

void GtkBridge::unwatch(WebKitWebView* view) { g_signal_handlers_disconnect_by_data(view, this); }

void GtkBridge::release_page(std::uint64_t page_load) { replies_->release_page(page_load); }

void GtkBridge::deliver(WebKitWebView* view, const std::string& json_text) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "text", "s", json_text.c_str());
  const std::string body =
      std::string("const d = window.") + kDeliverName + "; if (typeof d === 'function') d(text);";
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), g_variant_dict_end(&args),
      kBridgeWorldName, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) {
          log_error("delivery to the page failed", error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

bool GtkBridge::may_show(std::string_view url) const {
  if (is_own_url(url, own_origin_)) return true;
  return scripts_.remote_page && scripts_.remote_page(url);
}

}  // namespace tavro::shell::gtk
