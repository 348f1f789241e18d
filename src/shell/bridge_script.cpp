#include "shell/bridge_script.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "shell/json.hpp"

namespace tavro::shell {

namespace {

constexpr std::string_view kPrologue = R"JS((function (transport) {
  "use strict";
  var key = )JS";

constexpr std::string_view kBody = R"JS(;
  // Captured before any page script runs; the message text is assembled here so
  // that no page-replaceable hook (toJSON, JSON.stringify) ever sees the key.
  var stringify = JSON.stringify;
  var handlers = new Map();
  var nextHandler = 1;
  function toBase64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }
  function invoke(cmd, args) {
    var text;
    try {
      var payload;
      if (args instanceof ArrayBuffer) {
        payload = '"bytes":' + stringify(toBase64(new Uint8Array(args)));
      } else if (ArrayBuffer.isView(args)) {
        payload = '"bytes":' + stringify(
            toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)));
      } else {
        payload = '"args":' + stringify(args === undefined ? {} : args);
      }
      text = '{"key":"' + key + '","cmd":' + stringify(String(cmd)) + "," + payload +
          ',"url":' + stringify(String(location.href)) + ',"main":' + (window.top === window) +
          "}";
    } catch (e) {
      return Promise.reject(String(e));
    }
    return Promise.resolve(transport.post(text)).then(function (reply) {
      if (typeof reply === "string") reply = JSON.parse(reply);
      if (reply && reply.ok === true) return reply.value;
      throw reply && "error" in reply ? reply.error : "the shell gave no answer";
    });
  }
  // Result channels: the shell says a channel has values; they are fetched one
  // exchange at a time, so they arrive in order and once.
  var channelFetch = "plugin:__channel__|fetch";
  var channels = new Map();
  var nextChannel = 1;
  function drain(id) {
    var entry = channels.get(id);
    if (!entry) return;
    if (entry.busy) { entry.again = true; return; }
    entry.busy = true;
    invoke(channelFetch, { id: id }).then(function (values) {
      for (var i = 0; i < values.length && channels.get(id) === entry; i++) {
        try { entry.onmessage(values[i]); } catch (e) { console.error(e); }
      }
    }, function () {}).then(function () {
      entry.busy = false;
      if (entry.again) { entry.again = false; drain(id); }
    });
  }
  function channel(onmessage) {
    var id = nextChannel++;
    channels.set(id, { onmessage: onmessage, busy: false, again: false });
    return Object.freeze({
      id: id,
      toJSON: function () { return { __channel__: id }; },
      close: function () {
        if (!channels.delete(id)) return Promise.resolve();
        return invoke(channelFetch, { id: id, close: true }).then(function () {}, function () {});
      }
    });
  }
  transport.listen(function (value) {
    if (typeof value === "string") {
      try { value = JSON.parse(value); } catch (e) { return; }
    }
    if (!value || typeof value !== "object") return;
    if (typeof value.channel === "number") { drain(value.channel); return; }
    var entry = handlers.get(value.id);
    if (!entry || entry.event !== value.event) return;
    try {
      entry.handler({ event: value.event, id: value.id, payload: value.payload });
    } catch (e) {
      console.error(e);
    }
  });
  function listen(event, handler) {
    var id = nextHandler++;
    handlers.set(id, { event: String(event), handler: handler });
    return invoke("plugin:event|listen", { event: String(event), handler: id }).then(
      function (eventId) {
        return function unlisten() {
          handlers.delete(id);
          return invoke("plugin:event|unlisten", { event: String(event), eventId: eventId });
        };
      },
      function (e) {
        handlers.delete(id);
        throw e;
      });
  }
  var api = Object.freeze({ invoke: invoke, listen: listen, channel: channel });
  Object.defineProperty(window, )JS";

constexpr std::string_view kInstall = R"JS(, {
    value: api, writable: false, enumerable: false, configurable: false
  });
  var services = [)JS";

constexpr std::string_view kEpilogue = R"JS(];
  services.forEach(function (run) {
    try { run(api); } catch (e) { console.error(e); }
  });
}))JS";

}  // namespace

std::string build_bridge_script(std::string_view global_name, std::string_view invoke_key,
                                const std::vector<std::string>& service_scripts) {
  std::string s;
  s += kPrologue;
  s += kInvokeKeyMarker;
  s += to_json_text(Json(std::string(invoke_key)));
  s += kBody;
  s += to_json_text(Json(std::string(global_name)));
  s += kInstall;
  bool first = true;
  for (const auto& script : service_scripts) {
    if (script.empty()) continue;
    if (!first) s += ",";
    s += "\n";
    s += script;
    first = false;
  }
  s += kEpilogue;
  return s;
}

std::string invoke_key_of(std::string_view script) {
  auto at = script.find(kInvokeKeyMarker);
  if (at == std::string_view::npos) return {};
  auto start = at + kInvokeKeyMarker.size();
  if (start >= script.size() || script[start] != '"') return {};
  auto end = script.find('"', start + 1);
  if (end == std::string_view::npos) return {};
  return std::string(script.substr(start + 1, end - start - 1));
}

std::string make_invoke_key() {
  std::uint8_t bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  key.reserve(64);
  for (auto b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

}  // namespace tavro::shell
