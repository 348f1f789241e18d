/*
 * Builds the two JavaScript halves of the page-to-shell bridge as text, and makes the key the
 * isolated half stamps on each request. build_bridge_scripts splices the JSON-quoted global name,
 * the key and the service scripts between fixed script pieces; invoke_key_of reads the key back
 * from a built isolated half. At run time a page call to invoke becomes a name:request event, the
 * isolated half adds the key, the document's URL and the top-frame flag and posts it to the
 * transport, and the answer comes back as a name:reply event that settles the call's Promise.
 * Shell events arrive through transport.listen as name:event.
 */
#include "shell/bridge_script.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "shell/json.hpp"

namespace tavro::shell {

namespace {

// The two halves talk over DOM events on the window, which both script worlds
// see; the payloads are JSON texts and never carry the key. A document rewritten
// with document.open() loses the window's listeners and runs both halves again:
// each half then adds its first run's listeners back, so nothing is doubled.
//
// Page half: the API the page uses. It holds nothing a page could abuse.
constexpr std::string_view kPagePrologue = R"JS((function () {
  "use strict";
  var name = )JS";

// Only the first run defines window[name], as a frozen, non-configurable property whose hidden
// __rearm re-adds the listeners and reruns the services. Request ids are a per-run random prefix
// and a counter, e.g. "123:1" when Math.random() gave 0.123; pending maps each id to its Promise,
// so a reply for an unknown or settled id is dropped. Bytes go as base64, converted in 0x8000-byte
// slices so fromCharCode.apply never gets one argument per byte of a large buffer. A channel
// notice starts drain, which keeps one fetch in flight per channel and fetches once more if
// notified meanwhile.
constexpr std::string_view kPageBody = R"JS(;
  // Run again in the same window (document.open()): the first run's API stays;
  // it only needs its listeners back.
  var earlier = Object.getOwnPropertyDescriptor(window, name);
  if (earlier) {
    var rearm = earlier.value && earlier.value.__rearm;
    if (typeof rearm === "function") rearm();
    return;
  }
  var listenOn = EventTarget.prototype.addEventListener;
  var Custom = CustomEvent;
  var apply = Reflect.apply;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var target = window;
  // Taken now and bound once, so that a call passes its arguments without an
  // array made for each: indexOfIn(text, part) is text.indexOf(part).
  var bind = Function.prototype.bind;
  var uncurry = apply(bind, bind, [Function.prototype.call]);
  var indexOfIn = uncurry(String.prototype.indexOf);
  var sliceOf = uncurry(String.prototype.slice);
  var dispatchHere = apply(bind, EventTarget.prototype.dispatchEvent, [target]);
  var requestType = name + ":request";
  var prefix = String(Math.random()).slice(2) + ":";
  var pending = new Map();
  var nextRequest = 1;
  var handlers = new Map();
  var nextHandler = 1;
  function toBase64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }
  // A reply: "r" (the shell's answer) or "f" (the post failed), the request's
  // id, a line feed, then the text as it came, so a long answer is not escaped
  // and read once more on its way. The call's one Promise settles here.
  function onReply(event) {
    var detail = event.detail;
    if (typeof detail !== "string") return;
    var end = indexOfIn(detail, "\n");
    if (end < 1) return;
    var id = sliceOf(detail, 1, end);
    var waiting = pending.get(id);
    if (!waiting) return;
    pending.delete(id);
    var text = sliceOf(detail, end + 1);
    if (detail[0] === "f") {
      waiting.reject(text);
      return;
    }
    var reply;
    try {
      reply = parse(text);
    } catch (e) {
      waiting.reject(e);
      return;
    }
    if (reply && reply.ok === true) waiting.resolve(reply.value);
    else waiting.reject(reply && "error" in reply ? reply.error : "the shell gave no answer");
  }
  function invoke(cmd, args) {
    var id = prefix + nextRequest++;
    var text;
    try {
      var payload;
      if (args instanceof ArrayBuffer) {
        payload = '"bytes":' + stringify(toBase64(new Uint8Array(args)));
      } else if (ArrayBuffer.isView(args)) {
        payload = '"bytes":' + stringify(
            toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)));
      } else {
        var json = stringify(args === undefined ? {} : args);
        // A function or a symbol has no JSON text: no message could carry it.
        if (typeof json !== "string") throw new TypeError("the arguments have no JSON form");
        payload = '"args":' + json;
      }
      text = '{"id":' + stringify(id) + ',"cmd":' + stringify(String(cmd)) + "," + payload + "}";
    } catch (e) {
      return Promise.reject(String(e));
    }
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      dispatchHere(new Custom(requestType, { detail: text }));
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
  function onEvent(event) {
    var value = event.detail;
    if (typeof value !== "string") return;
    try { value = parse(value); } catch (e) { return; }
    if (!value || typeof value !== "object") return;
    if (typeof value.channel === "number") { drain(value.channel); return; }
    var entry = handlers.get(value.id);
    if (!entry || entry.event !== value.event) return;
    try {
      entry.handler({ event: value.event, id: value.id, payload: value.payload });
    } catch (e) {
      console.error(e);
    }
  }
  var services = [];
  // Adding a listener that is already there changes nothing; the services'
  // own listeners went with the old document and are added anew.
  function arm() {
    apply(listenOn, target, [name + ":reply", onReply]);
    apply(listenOn, target, [name + ":event", onEvent]);
  }
  function rearm() {
    arm();
    services.forEach(function (run) {
      try { run(api); } catch (e) { console.error(e); }
    });
  }
  arm();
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
  var api = { invoke: invoke, listen: listen, channel: channel };
  Object.defineProperty(api, "__rearm", { value: rearm });
  Object.freeze(api);
  Object.defineProperty(window, name, {
    value: api, writable: false, enumerable: false, configurable: false
  });
  services = [)JS";

// Closes the services array and runs each service once with the API; a service that throws is
// logged and the rest still run.
constexpr std::string_view kPageEpilogue = R"JS(];
  services.forEach(function (run) {
    try { run(api); } catch (e) { console.error(e); }
  });
})();
)JS";

// Isolated half: a function of the backend's transport, run in a script world
// that page script cannot reach. It alone holds the key, and it stamps each
// request with its own document's URL and whether that is the top frame.
constexpr std::string_view kIsolatedPrologue = R"JS((function (transport) {
  "use strict";
  var key = )JS";

// The isolated half gets the same quoted name as the page half, so both build the same request,
// reply and event types.
constexpr std::string_view kIsolatedName = R"JS(;
  var name = )JS";

// On a rerun after document.open, the property set on the first run (non-writable and
// non-configurable, as defineProperty defaults) gives back the same onRequest to re-add, and
// transport.listen is not called again. Each reply detail is "r" or "f", the id, a line feed and
// the text: id "123:1" answered '{"ok":true,"value":5}' gives 'r123:1\n{"ok":true,"value":5}',
// which the page half resolves with 5. An id holding a line feed is dropped, since it would split
// the detail in the wrong place. The key goes only into keyHead, never into an event.
constexpr std::string_view kIsolatedBody = R"JS(;
  var listenOn = EventTarget.prototype.addEventListener;
  var apply = Reflect.apply;
  // This world's own property of the window: the page's world never sees it.
  var state = window.__tavroBridge;
  if (state) {
    apply(listenOn, window, [name + ":request", state.onRequest]);
    return;
  }
  var Custom = CustomEvent;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var target = window;
  // Bound once: a call passes its event without an array made for each.
  var dispatchHere = apply(Function.prototype.bind, EventTarget.prototype.dispatchEvent, [target]);
  var replyType = name + ":reply";
  var eventType = name + ":event";
  var keyHead = '{"key":' + stringify(key) + ',"cmd":';
  function settle(id, answered, text) {
    var detail = (answered ? "r" : "f") + id + "\n" + text;
    dispatchHere(new Custom(replyType, { detail: detail }));
  }
  function onRequest(event) {
    var detail = event.detail;
    if (typeof detail !== "string") return;
    var request;
    try { request = parse(detail); } catch (e) { return; }
    if (!request || typeof request !== "object" || typeof request.id !== "string" ||
        request.id.indexOf("\n") !== -1)
      return;
    var id = request.id;
    var text;
    try {
      text = keyHead + stringify(String(request.cmd));
      if (typeof request.bytes === "string") text += ',"bytes":' + stringify(request.bytes);
      else text += ',"args":' + stringify(request.args === undefined ? {} : request.args);
      text += ',"url":' + stringify(String(location.href)) +
          ',"main":' + (window.top === window ? "true" : "false") + "}";
    } catch (e) {
      settle(id, false, String(e));
      return;
    }
    var posted;
    try {
      posted = transport.post(text);
    } catch (e) {
      // A post that throws (the handler gone) still answers the call.
      failed(id, e);
      return;
    }
    Promise.resolve(posted).then(function (reply) {
      settle(id, true, typeof reply === "string" ? reply : stringify(reply));
    }, function (error) {
      failed(id, error);
    });
  }
  function failed(id, error) {
    settle(id, false, String(error && error.message !== undefined ? error.message : error));
  }
  Object.defineProperty(window, "__tavroBridge", { value: { onRequest: onRequest } });
  apply(listenOn, target, [name + ":request", onRequest]);
  transport.listen(function (value) {
    var detail = typeof value === "string" ? value : stringify(value);
    dispatchHere(new Custom(eventType, { detail: detail }));
  });
}))JS";

}  // namespace

BridgeScripts build_bridge_scripts(std::string_view global_name, std::string_view invoke_key,
                                   const std::vector<std::string>& service_scripts) {
  // The name is written as a JSON string literal, which both scripts read as a JavaScript string,
  // and the same text goes into both halves.
  const std::string name = to_json_text(Json(std::string(global_name)));
  BridgeScripts out;
  std::string& p = out.page;
  p += kPagePrologue;
  p += name;
  p += kPageBody;
  bool first = true;
  for (const auto& script : service_scripts) {
    // Empty scripts are skipped and a comma goes only between kept ones: {"A", "", "B"} gives
    // "services = [\nA,\nB]". Each kept script must be an expression the epilogue can call with
    // the API.
    if (script.empty()) continue;
    if (!first) p += ",";
    p += "\n";
    p += script;
    first = false;
  }
  p += kPageEpilogue;
  std::string& i = out.isolated;
  i += kIsolatedPrologue;
  // The marker is a JavaScript comment right before the key's literal, so it changes nothing when
  // run and lets invoke_key_of find the key.
  i += kInvokeKeyMarker;
  i += to_json_text(Json(std::string(invoke_key)));
  i += kIsolatedName;
  i += name;
  i += kIsolatedBody;
  return out;
}
// Returns the text between the quote right after the marker and the next quote, without
// unescaping; keys from make_invoke_key are hex digits, so their literal holds no escapes. Empty
// when the marker is missing, no quote follows it, or the literal is not closed.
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
  // getrandom may return fewer bytes than asked, so the loop adds up partial reads; EINTR retries,
  // and any other error gives an empty key.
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
  // Each byte becomes two digits, high half first: 0xa7 gives "a7", so 32 bytes make 64
  // characters.
  for (auto b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

}  // namespace tavro::shell
