/*
 * Routes each invoke request by its exact command name, either to an inline body or to a coroutine
 * task body. An inline body decodes its arguments and answers at once on the caller's thread. A
 * task body takes the request by move and is spawned on the shell's task runtime, so it can answer
 * after the dispatch has returned. ArgReader decodes the arguments from the request's JSON object,
 * key by key in a fixed order, and stops at the first failure with a text naming the key and the
 * command. kRoutes repeats kCommands' names in the same order and pairs each Inline row with an
 * inline body and each Task row with a task body.
 */
#include "lib/dispatch.hpp"

#include <asio/awaitable.hpp>
#include <charconv>

#include "lib/content_queries.hpp"
#include "lib/file_export.hpp"
#include "lib/runtime_commands.hpp"
#include "lib/token_fetch.hpp"
#include "lib/tray_state.hpp"
#include "lib/web_access.hpp"
#include "runtime/native_runtime/native_runtime.hpp"

namespace tavro::app {

using shell::App;
using shell::InvokeRequest;
using shell::Json;
using support::Result;

// Rows run from shorter to longer names; within one length the order has no visible rule.
const std::array<CommandRow, 24> kCommands = {{
    {"fetch_public", Runs::Task},
    {"pause_runtime", Runs::Inline},
    {"fetch_planets", Runs::Task},
    {"resume_runtime", Runs::Inline},
    {"set_native_auth", Runs::Inline},
    {"fetch_all_bases", Runs::Task},
    {"fetch_all_tools", Runs::Task},
    {"fetch_all_mekron", Runs::Task},
    {"fetch_all_armors", Runs::Task},
    {"fetch_craft_pool", Runs::Task},
    {"write_file_bytes", Runs::Task},
    {"clear_native_auth", Runs::Inline},
    {"fetch_all_natures", Runs::Task},
    {"fetch_tavro_token", Runs::Task},
    {"update_tray_status", Runs::Inline},
    {"get_runtime_status", Runs::Inline},
    {"fetch_sanity_cards", Runs::Task},
    {"fetch_catalog_cards", Runs::Task},
    {"fetch_all_abilities", Runs::Task},
    {"fetch_active_season", Runs::Task},
    {"fetch_authenticated", Runs::Task},
    {"fetch_all_assistants", Runs::Task},
    {"get_device_fingerprint", Runs::Inline},
    {"fetch_booster_catalogs", Runs::Task},
}};

// --- argument decoding ---

namespace {

// Uses to_chars' shortest round-trip text and appends ".0" when that text has no point, exponent
// or 'n' (as in inf or nan), so 3.0 reads "3.0" and not "3", while 2.5 and 1e+20 stay as they are.
std::string float_text(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// How the JSON reader names a value it did not expect.
std::string unexpected(const Json& v) {
  // Any kind not listed, including a JSON object, is reported as "map"; a string is shown in its
  // JSON-quoted form, e.g. string "abc".
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + shell::to_json_text(v);
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// A 5 given where text is wanted reads "invalid type: integer `5`, expected a string".
std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

}  // namespace

// Wraps a reason as e.g. "invalid args `token` for command `set_native_auth`: invalid type: null,
// expected a string".
support::Error ArgReader::mismatch(std::string_view key, const std::string& why) const {
  return support::make_error("invalid args `" + std::string(key) + "` for command `" + command_ +
                             "`: " + why);
}

// A JSON null that is present is returned as a value, not as absence; each caller decides whether
// null is allowed.
Result<const Json*> ArgReader::lookup(std::string_view key, bool optional) const {
  if (!args_) {
    return support::make_error("command " + command_ + " expected a value for key " +
                               std::string(key) + " but the IPC call used a bytes payload");
  }
  auto it = args_->find(key);
  if (it == args_->end()) {
    // The null pointer stands for an absent optional key.
    if (optional) return static_cast<const Json*>(nullptr);
    return support::make_error("command " + command_ + " missing required key " + std::string(key));
  }
  return &*it;
}

Result<std::string> ArgReader::string(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return support::make_error(v.error());
  // Null is not accepted for a required string and fails here as the wrong type.
  if (!(*v)->is_string()) return mismatch(key, invalid_type(**v, "a string"));
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> ArgReader::optional_string(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return support::make_error(v.error());
  // An absent key and an explicit null both give an empty optional; any other non-string is still
  // an error.
  if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return mismatch(key, invalid_type(**v, "a string"));
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<double> ArgReader::number(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return support::make_error(v.error());
  // Both integers and floats pass and are converted to double, so 3 arrives as 3.0.
  if (!(*v)->is_number()) return mismatch(key, invalid_type(**v, "f64"));
  return (*v)->get<double>();
}

Result<std::uint64_t> ArgReader::u64(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return support::make_error(v.error());
  const Json& j = **v;
  // The reader keeps an unsigned integer only for a token without sign, fraction or
  // exponent that fits in 64 bits; "-0", "3.0", "1e2" and 2^64 are other kinds.
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  // A negative integer is of the right kind but out of range, so it reads "invalid value: integer
  // `-1`, expected u64"; floats, strings and the rest read "invalid type".
  if (j.is_number_integer())
    return mismatch(key, "invalid value: " + unexpected(j) + ", expected u64");
  return mismatch(key, invalid_type(j, "u64"));
}

// An empty array gives an empty vector. The first bad element aborts the whole decode: 256 or -1
// give "invalid value … expected u8", and 1.5 or "a" give "invalid type".
Result<std::vector<std::uint8_t>> ArgReader::bytes(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return support::make_error(v.error());
  const Json& j = **v;
  if (!j.is_array()) return mismatch(key, invalid_type(j, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(j.size());
  for (const Json& e : j) {
    if (e.is_number_unsigned() && e.get<std::uint64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    } else if (e.is_number_unsigned() || e.is_number_integer()) {
      return mismatch(key, "invalid value: " + unexpected(e) + ", expected u8");
    } else {
      return mismatch(key, invalid_type(e, "u8"));
    }
  }
  return out;
}

// --- commands ---

namespace {

using runtime::NativeRuntime;

// Moves the text into resolve on success and passes the error text to reject on failure, so every
// task answers exactly once.
void answer(shell::Responder& responder, Result<std::string> result) {
  if (result) {
    responder.resolve(std::move(result.value()));
  } else {
    responder.reject(result.error());
  }
}

// Inline bodies: decode in table order, stop at the first error.
void run_pause(App& app, InvokeRequest& r) {
  // The managed state is checked before any argument, so a missing runtime is reported even when
  // the arguments are also wrong.
  auto rt = ArgReader(r).state<NativeRuntime>(app);
  if (!rt) return r.responder.reject(rt.error());
  r.responder.resolve(pause_runtime(**rt));
}

void run_resume(App& app, InvokeRequest& r) {
  auto rt = ArgReader(r).state<NativeRuntime>(app);
  if (!rt) return r.responder.reject(rt.error());
  r.responder.resolve(resume_runtime(**rt));
}

void run_set_auth(App& app, InvokeRequest& r) {
  ArgReader args(r);
  auto rt = args.state<NativeRuntime>(app);
  if (!rt) return r.responder.reject(rt.error());
  auto token = args.string("token");
  if (!token) return r.responder.reject(token.error());
  // When both keys are bad, only the token error is reported, since decoding stops at the first
  // failure.
  auto session = args.string("sessionId");
  if (!session) return r.responder.reject(session.error());
  set_native_auth(**rt, std::move(*token), std::move(*session));
  // Resolving with nullptr answers the caller with JSON null.
  r.responder.resolve(nullptr);
}

void run_clear_auth(App& app, InvokeRequest& r) {
  auto rt = ArgReader(r).state<NativeRuntime>(app);
  if (!rt) return r.responder.reject(rt.error());
  clear_native_auth(**rt);
  r.responder.resolve(nullptr);
}

// Decodes in the order tray state, status, progress, heartbeats. Progress accepts any number,
// while heartbeats must be a non-negative integer.
void run_update_tray(App& app, InvokeRequest& r) {
  ArgReader args(r);
  auto tray = args.state<TrayState>(app);
  if (!tray) return r.responder.reject(tray.error());
  auto status = args.string("status");
  if (!status) return r.responder.reject(status.error());
  auto progress = args.number("progress");
  if (!progress) return r.responder.reject(progress.error());
  auto heartbeats = args.u64("heartbeats");
  if (!heartbeats) return r.responder.reject(heartbeats.error());
  update_tray_status(app, **tray, *status, *progress, *heartbeats);
  r.responder.resolve(nullptr);
}

void run_status(App& app, InvokeRequest& r) {
  auto rt = ArgReader(r).state<NativeRuntime>(app);
  if (!rt) return r.responder.reject(rt.error());
  r.responder.resolve(get_runtime_status(**rt));
}

void run_fingerprint(App& app, InvokeRequest& r) {
  auto rt = ArgReader(r).state<NativeRuntime>(app);
  if (!rt) return r.responder.reject(rt.error());
  r.responder.resolve(get_device_fingerprint(**rt));
}

// Task bodies: each owns its request (and a copy of the app handle).
template <asio::awaitable<Result<std::string>> (*Query)()>
asio::awaitable<void> task_query(App, InvokeRequest r) {
  // The template argument fixes one content query per instantiation, giving every argument-free
  // fetch its own body. The App copy is unused.
  answer(r.responder, co_await Query());
}

// The request is owned by the coroutine frame, so its responder stays valid after invoke_dispatch
// has returned.
asio::awaitable<void> task_fetch_public(App, InvokeRequest r) {
  auto url = ArgReader(r).string("url");
  if (!url) co_return r.responder.reject(url.error());
  answer(r.responder, co_await fetch_public(std::move(*url)));
}

asio::awaitable<void> task_craft_pool(App, InvokeRequest r) {
  auto query = ArgReader(r).string("query");
  if (!query) co_return r.responder.reject(query.error());
  answer(r.responder, co_await fetch_craft_pool(std::move(*query)));
}

asio::awaitable<void> task_catalog_cards(App, InvokeRequest r) {
  auto pack = ArgReader(r).string("packId");
  if (!pack) co_return r.responder.reject(pack.error());
  answer(r.responder, co_await fetch_catalog_cards(std::move(*pack)));
}

asio::awaitable<void> task_token(App, InvokeRequest r) {
  auto device = ArgReader(r).string("deviceId");
  if (!device) co_return r.responder.reject(device.error());
  answer(r.responder, co_await fetch_tavro_token(std::move(*device)));
}

// Method and body may be absent or null; they are passed on as empty optionals.
asio::awaitable<void> task_authenticated(App, InvokeRequest r) {
  ArgReader args(r);
  auto url = args.string("url");
  if (!url) co_return r.responder.reject(url.error());
  auto token = args.string("token");
  if (!token) co_return r.responder.reject(token.error());
  auto method = args.optional_string("method");
  if (!method) co_return r.responder.reject(method.error());
  auto body = args.optional_string("body");
  if (!body) co_return r.responder.reject(body.error());
  answer(r.responder, co_await fetch_authenticated(std::move(*url), std::move(*token),
                                                   std::move(*method), std::move(*body)));
}

// The lambda captures path and contents by reference. This holds because they live in this
// coroutine frame, which stays alive while the co_await is suspended.
asio::awaitable<void> task_write_file(App app, InvokeRequest r) {
  ArgReader args(r);
  auto path = args.string("path");
  if (!path) co_return r.responder.reject(path.error());
  auto contents = args.bytes("contents");
  if (!contents) co_return r.responder.reject(contents.error());
  // The file write blocks on disk, so it is sent to the blocking pool rather than run on a task
  // worker.
  auto written = co_await app.tasks().blocking([&] { return write_file_bytes(*path, *contents); });
  if (written) {
    r.responder.resolve(nullptr);
  } else {
    r.responder.reject(written.error());
  }
}

using InlineBody = void (*)(App&, InvokeRequest&);
using TaskBody = asio::awaitable<void> (*)(App, InvokeRequest);

// In each row exactly one of the two bodies is set, and invoke_dispatch picks the mode by which
// one is non-null.
struct Route {
  std::string_view name;
  InlineBody inline_body;
  TaskBody task_body;
};

const Route kRoutes[] = {
    {"fetch_public", nullptr, task_fetch_public},
    {"pause_runtime", run_pause, nullptr},
    {"fetch_planets", nullptr, task_query<fetch_planets>},
    {"resume_runtime", run_resume, nullptr},
    {"set_native_auth", run_set_auth, nullptr},
    {"fetch_all_bases", nullptr, task_query<fetch_all_bases>},
    {"fetch_all_tools", nullptr, task_query<fetch_all_tools>},
    {"fetch_all_mekron", nullptr, task_query<fetch_all_mekron>},
    {"fetch_all_armors", nullptr, task_query<fetch_all_armors>},
    {"fetch_craft_pool", nullptr, task_craft_pool},
    {"write_file_bytes", nullptr, task_write_file},
    {"clear_native_auth", run_clear_auth, nullptr},
    {"fetch_all_natures", nullptr, task_query<fetch_all_natures>},
    {"fetch_tavro_token", nullptr, task_token},
    {"update_tray_status", run_update_tray, nullptr},
    {"get_runtime_status", run_status, nullptr},
    {"fetch_sanity_cards", nullptr, task_query<fetch_sanity_cards>},
    {"fetch_catalog_cards", nullptr, task_catalog_cards},
    {"fetch_all_abilities", nullptr, task_query<fetch_all_abilities>},
    {"fetch_active_season", nullptr, task_query<fetch_active_season>},
    {"fetch_authenticated", nullptr, task_authenticated},
    {"fetch_all_assistants", nullptr, task_query<fetch_all_assistants>},
    {"get_device_fingerprint", run_fingerprint, nullptr},
    {"fetch_booster_catalogs", nullptr, task_query<fetch_booster_catalogs>},
};
// Keeps the route count equal to the 24 rows of kCommands.
static_assert(std::size(kRoutes) == 24);

}  // namespace

// Scans linearly for an exact match. True only means the command was found; any failure of the
// command itself goes back through the responder.
bool invoke_dispatch(App& app, InvokeRequest& request) {
  for (const Route& route : kRoutes) {
    if (route.name != request.command) continue;
    if (route.inline_body) {
      route.inline_body(app, request);
    } else {
      // The request is moved into the closure, so the caller's request is left moved-from once
      // this returns true. The closure is mutable so that it can move its captures into the
      // coroutine it creates.
      app.spawn_made([body = route.task_body, app, request = std::move(request)]() mutable {
        return body(std::move(app), std::move(request));
      });
    }
    return true;
  }
  return false;
}

}  // namespace tavro::app
