/*
 * Exercises http_exchange and start_http_exchange against a local TestServer, addressed through
 * the website host from the build settings. The fixture's server records each request: method,
 * path, headers, raw bytes and connection id. Tests therefore check both the parsed response and
 * exactly what was sent. Single calls wait through exchange; the Calls helper uses the callback
 * form to keep many calls in flight and counts every answer. The last tests cover the
 * kMaxConcurrentHttpExchanges bound: queued calls take free slots in arrival order, a time limit
 * includes the queue wait, and calls that cannot start still get exactly one answer.
 */
#include "support/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "build_settings.hpp"
#include "run_awaitable.hpp"
#include "support/http_transport_override.hpp"
#include "test_server.hpp"

namespace tavro::support {
namespace {

using test::Reply;
using test::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string website(std::string_view path) {
  // Always https on the configured host; the tests expect the server to see that host as its
  // server name, and a plain http URL is refused.
  return "https://" + std::string(settings::kWebsiteHost) + std::string(path);
}

// Defaults to a GET with no headers and no body. An absent body is not an empty one:
// MethodsAndBodies expects a POST without a body to still send Content-Length 0.
HttpRequest request(std::string url, std::string method = "GET",
                    std::vector<HttpHeader> headers = {},
                    std::optional<std::string> body = std::nullopt) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

Result<HttpResponse> exchange(HttpRequest request) {
  return test::run_awaitable(http_exchange(std::move(request)));
}

std::set<std::string> header_names(const test::ReceivedRequest& req) {
  // A set makes the comparison ignore order and collapses repeated names; names keep the case the
  // server recorded.
  std::set<std::string> names;
  for (const auto& [name, value] : req.headers) names.insert(name);
  return names;
}

class HttpExchange : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(HttpExchange, GetDeliversStatusHeadersAndBodyAndSendsOnlyTheClientMinimum) {
  Reply reply = Reply::text(200, "hello", "text/plain");
  reply.headers.emplace_back("X-Served-By", "local");
  server.respond(reply);

  auto result = exchange(request(website("/a/b?x=1&y=%20")));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, 200);
  ASSERT_TRUE(result->body.ok());
  EXPECT_EQ(result->body.value(), "hello");
  ASSERT_NE(result->header("x-served-by"), nullptr);
  EXPECT_EQ(*result->header("x-served-by"), "local");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/a/b");
  // The query must arrive with its percent-escape intact, so the URL is neither decoded nor
  // re-encoded on the way.
  EXPECT_EQ(req.query, "x=1&y=%20");
  EXPECT_EQ(req.server_name, settings::kWebsiteHost);
  ASSERT_NE(req.header("Host"), nullptr);
  EXPECT_EQ(*req.header("Host"), settings::kWebsiteHost);
  // No user agent, no compression, no keep-alive negotiation: nothing the caller did not ask for.
  EXPECT_EQ(header_names(req), (std::set<std::string>{"Host", "Accept"}));
  EXPECT_TRUE(req.body.empty());
}

TEST_F(HttpExchange, PostSendsTheBodyWithOnlyTheNamedHeaders) {
  std::string body(3000, 'q');  // large enough that libcurl would ask for 100-continue
  auto result =
      exchange(request(website("/post"), "POST", {{"Content-Type", "application/json"}}, body));
  ASSERT_TRUE(result.ok()) << result.error();
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, body);
  // No Expect header is allowed in this set, so the 3000-byte body must go out without a
  // 100-continue round trip.
  EXPECT_EQ(header_names(req),
            (std::set<std::string>{"Host", "Accept", "Content-Type", "Content-Length"}));
  EXPECT_EQ(*req.header("Content-Type"), "application/json");
}

TEST_F(HttpExchange, MethodsAndBodies) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string content_length;  // empty: no such header
  };
  // PUT and DELETE with a body send its length, POST without a body still sends 0, and DELETE and
  // GET without a body send no Content-Length at all.
  const Case cases[] = {
      {"PUT", "{\"a\":1}", "7"},   {"DELETE", "x", "1"},      {"DELETE", std::nullopt, ""},
      {"POST", std::nullopt, "0"}, {"GET", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::size_t before = server.requests().size();
    auto result = exchange(request(website("/m"), c.method, {}, c.body));
    ASSERT_TRUE(result.ok()) << c.method << ": " << result.error();
    auto req = server.requests().at(before);
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.body, c.body.value_or(""));
    const std::string* length = req.header("Content-Length");
    EXPECT_EQ(length ? *length : "", c.content_length) << c.method;
    // A body without a named type must not gain libcurl's form type.
    EXPECT_EQ(req.header("Content-Type"), nullptr) << c.method;
  }
}

TEST_F(HttpExchange, EmptyHeaderValueIsSentAsEmpty) {
  auto result = exchange(request(website("/"), "GET", {{"Authorization", ""}}));
  ASSERT_TRUE(result.ok()) << result.error();
  auto req = server.requests().at(0);
  ASSERT_NE(req.header("Authorization"), nullptr);
  EXPECT_EQ(*req.header("Authorization"), "");
  // Checking the raw bytes shows the header line itself was written, not dropped and then reported
  // as empty.
  EXPECT_THAT(req.raw, HasSubstr("\r\nAuthorization:"));
}

TEST_F(HttpExchange, HeaderInjectionIsRefusedBeforeAnythingIsSent) {
  // Every refused value, name and method must fail the call before any connection opens, which the
  // empty request list at the end confirms. The error text must name the offending header.
  std::vector<std::string> values = {"Bearer a\r\nX-Evil: 1", "a\nb", "a\rb",
                                     std::string("a\0b", 3), "\r\n"};
  // Every other control byte but HTAB is no field value either.
  for (int c = 0x01; c <= 0x1F; ++c) {
    // CR and LF are already listed above and HTAB is allowed, so only the other C0 bytes are added
    // here.
    if (c != '\t' && c != '\r' && c != '\n') values.push_back("Bearer a" + std::string(1, char(c)));
  }
  values.push_back("Bearer \x7F");
  for (const std::string& value : values) {
    auto result = exchange(request(website("/"), "GET", {{"Authorization", value}}));
    ASSERT_FALSE(result.ok()) << ::testing::PrintToString(value);
    EXPECT_THAT(result.error(), HasSubstr("Authorization"));
  }
  const std::string names[] = {"X-A: b", "X A", "", "X\r\nB"};
  for (const std::string& name : names) {
    EXPECT_FALSE(exchange(request(website("/"), "GET", {{name, "v"}})).ok()) << name;
  }
  // A method holding a request line and CRLF is refused like a bad header.
  EXPECT_FALSE(exchange(request(website("/"), "GET /x HTTP/1.1\r\n")).ok());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpExchange, TabAndNonAsciiBytesAreFieldValueBytes) {
  // HTAB and bytes from 0x80 up, including ones that are not valid UTF-8, must reach the server
  // unchanged.
  const std::string value = "Bearer a\tb\xC3\xA9\x80\xFF";
  auto result = exchange(request(website("/"), "GET", {{"Authorization", value}}));
  ASSERT_TRUE(result.ok()) << result.error();
  auto req = server.requests().at(0);
  ASSERT_NE(req.header("Authorization"), nullptr);
  EXPECT_EQ(*req.header("Authorization"), value);
}

TEST_F(HttpExchange, EveryExchangeUsesItsOwnConnection) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(exchange(request(website("/"))).ok());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::set<std::size_t> connections;
  for (const auto& r : requests) connections.insert(r.connection);
  // Three distinct connection ids show that consecutive exchanges never reuse a connection.
  EXPECT_EQ(connections.size(), 3u);
}

TEST_F(HttpExchange, BrokenBodyAfterTheStatusIsABodyErrorNotARequestError) {
  struct Case {
    Reply::Mode mode;
    int status;
  };
  for (Case c : {Case{Reply::Mode::TruncatedBody, 200}, Case{Reply::Mode::InvalidChunk, 200},
                 Case{Reply::Mode::TruncatedBody, 500}, Case{Reply::Mode::InvalidChunk, 404}}) {
    Reply reply = Reply::text(c.status, "partial");
    reply.mode = c.mode;
    server.respond(reply);
    auto result = exchange(request(website("/")));
    // The status line and headers arrived, so the exchange succeeds whatever the status, and only
    // the body result carries the failure.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->status, c.status);
    ASSERT_FALSE(result->body.ok());
    EXPECT_FALSE(result->body.error().empty());
  }
}

TEST_F(HttpExchange, EmptyBodiesAreEmptyText) {
  // 204 is included: an empty body is ok and empty for any status, never a body error.
  for (int status : {204, 200, 404}) {
    server.respond(Reply::text(status, ""));
    auto result = exchange(request(website("/")));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->status, status);
    ASSERT_TRUE(result->body.ok());
    EXPECT_EQ(result->body.value(), "");
  }
}

// What a streamed exchange handed to its stream, in order.
struct Streamed {
  // Guards every field, because the stream callbacks may run on a thread other than the test's.
  std::mutex mutex;
  int starts = 0;
  int status = 0;
  std::string content_type;
  std::string bytes;
  std::size_t pieces = 0;
  // Set if data arrived before the start callback; the tests expect this never to happen.
  bool start_after_data = false;
};

// Both callbacks hold out by reference, so out must outlive the exchange. The start callback
// always accepts and records the status and Content-Type. The data callback returns false once
// stop_after pieces have arrived: with stop_after 1, the first piece stops the stream.
HttpRequest streamed(Streamed& out, std::size_t stop_after = SIZE_MAX) {
  HttpRequest r = request(website("/package"));
  r.stream = HttpBodyStream{[&out](int status, const std::vector<HttpHeader>& headers) {
                              std::lock_guard lock(out.mutex);
                              ++out.starts;
                              out.status = status;
                              for (const auto& h : headers) {
                                if (h.name == "Content-Type") out.content_type = h.value;
                              }
                              return true;
                            },
                            [&out, stop_after](std::string_view bytes) {
                              std::lock_guard lock(out.mutex);
                              if (out.starts == 0) out.start_after_data = true;
                              out.bytes.append(bytes);
                              return ++out.pieces < stop_after;
                            }};
  return r;
}

TEST_F(HttpExchange, StreamedBodiesArriveWholeInOrderAndUndecoded) {
  // Bytes that a charset decoder would change.
  std::string body(3 * 1024 * 1024, '\0');
  // The shifted product mixes NUL and high bytes, so any decoding or truncation would show in the
  // comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char((i * 131) >> 3);
  server.respond(Reply::text(200, body, "text/plain; charset=iso-8859-1"));
  Streamed out;
  auto result = exchange(streamed(out));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, 200);
  ASSERT_TRUE(result->body.ok()) << result->body.error();
  // A streamed body goes only to the stream, leaving the response body ok and empty.
  EXPECT_EQ(result->body.value(), "");
  EXPECT_EQ(out.starts, 1);
  EXPECT_FALSE(out.start_after_data);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.content_type, "text/plain; charset=iso-8859-1");
  // More than one piece shows the 3 MiB body was handed over in chunks.
  EXPECT_GT(out.pieces, 1u);
  // EXPECT_TRUE on == keeps a mismatch from printing both multi-megabyte strings.
  EXPECT_TRUE(out.bytes == body);
}

TEST_F(HttpExchange, StreamsOnlySuccessfulBodiesAndStopsWhenAsked) {
  {
    server.respond(Reply::text(200, ""));
    Streamed out;
    auto result = exchange(streamed(out));
    ASSERT_TRUE(result.ok() && result->body.ok());
    EXPECT_EQ(out.starts, 1) << "an empty body still starts the stream";
    EXPECT_EQ(out.pieces, 0u);
  }
  {
    server.respond(Reply::text(404, "no such package"));
    Streamed out;
    auto result = exchange(streamed(out));
    ASSERT_TRUE(result.ok() && result->body.ok());
    EXPECT_EQ(result->status, 404);
    EXPECT_EQ(result->body.value(), "no such package");
    // A 404 is never streamed: the stream is not started, and the body comes back buffered as in a
    // normal response.
    EXPECT_EQ(out.starts, 0);
    EXPECT_EQ(out.pieces, 0u);
  }
  {
    server.respond(Reply::text(200, std::string(4 * 1024 * 1024, 'x')));
    Streamed out;
    auto result = exchange(streamed(out, 1));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result->body.ok()) << "a stream that stops ends the exchange with an error";
    EXPECT_EQ(out.pieces, 1u);
  }
  {
    Reply reply = Reply::text(200, "partial");
    reply.mode = Reply::Mode::TruncatedBody;
    server.respond(reply);
    Streamed out;
    auto result = exchange(streamed(out));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result->body.ok()) << "a body cut short is an error";
  }
}

TEST_F(HttpExchange, BodyIsDecodedByTheResponseCharset) {
  struct Case {
    std::string content_type;
    std::string bytes;
    std::string text;
  };
  // The utf-16 label with an FF FE mark decodes as little-endian. Invalid UTF-8 becomes U+FFFD.
  // With no Content-Type at all, a UTF-8 BOM is still stripped.
  const Case cases[] = {
      {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"application/json; charset=utf-16", std::string("\xFF\xFE{\0}\0", 6), "{}"},
      {"application/json",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"", "\xEF\xBB\xBF{}", "{}"},
  };
  for (const Case& c : cases) {
    server.respond(Reply::text(200, c.bytes, c.content_type));
    auto result = exchange(request(website("/")));
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(result->body.ok());
    EXPECT_EQ(result->body.value(), c.text) << c.content_type;
  }
}

TEST_F(HttpExchange, NoServerMeansARequestError) {
  // With the server stopped, the connection itself fails, so the whole exchange is an error rather
  // than only its body.
  server.stop();
  auto result = exchange(request(website("/")));
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().empty());
}

TEST_F(HttpExchange, OnlyHttpsIsSpoken) {
  auto result = exchange(request("http://" + std::string(settings::kWebsiteHost) + "/"));
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpExchange, ServerCertificateMustBeTrusted) {
  // A trust store without the test CA: the handshake fails before a request is sent.
  server.install_transport_override("/etc/ssl/certs/ca-certificates.crt");
  auto result = exchange(request(website("/")));
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), HasSubstr("certificate"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpExchange, NoTimeOutWhileTheServerStaysSilent) {
  Reply silent;
  silent.mode = Reply::Mode::NeverAnswer;
  server.respond(silent);
  std::promise<Result<HttpResponse>> promise;
  std::atomic<bool> done{false};
  // The callback form lets the test watch the call stay pending. With no time_limit set, it must
  // still be unanswered 300 ms after the request arrived.
  start_http_exchange(request(website("/")), [&](Result<HttpResponse> r) {
    done = true;
    promise.set_value(std::move(r));
  });
  ASSERT_TRUE(server.wait_for_requests(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  server.stop();  // the connection closes without an answer
  // Blocks until the callback reports the error from the closed connection.
  auto result = promise.get_future().get();
  EXPECT_FALSE(result.ok());
}

TEST_F(HttpExchange, ResumesOnTheAwaitingExecutor) {
  asio::thread_pool pool(2);
  std::promise<std::pair<bool, bool>> seen;
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        // After the co_await, the coroutine must be running on a pool thread again, which
        // running_in_this_thread checks next.
        auto result = co_await http_exchange(request(website("/")));
        bool in_pool = pool.get_executor().running_in_this_thread();
        seen.set_value({result.ok(), in_pool});
      },
      asio::detached);
  // Waiting on the future before join ensures the coroutine finished before the pool is joined.
  auto [ok, in_pool] = seen.get_future().get();
  pool.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(in_pool);
}

TEST_F(HttpExchange, ManyExchangesInFlightAtOnce) {
  server.set_handler([](const test::ReceivedRequest& req) { return Reply::text(200, req.path); });
  asio::io_context io;
  constexpr int kCount = 50;
  std::vector<std::string> bodies(kCount);
  for (int i = 0; i < kCount; ++i) {
    // All 50 coroutines share one io_context, run on the test thread by io.run. Each body echoes
    // its own path, so a mixed-up answer shows as a mismatch.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await http_exchange(request(website("/n" + std::to_string(i))));
          bodies[i] = r.ok() && r->body.ok() ? r->body.value() : "failed";
        },
        asio::detached);
  }
  io.run();
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(bodies[i], "/n" + std::to_string(i));
}

// Reads the Threads: line of /proc/self/status. substr(8) drops the label, and stol skips the
// leading whitespace. Returns -1 if no such line is found.
long threads_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Calls started with the callback form, each answer kept under the number of its call.
class Calls {
 public:
  void start(HttpRequest r) {
    // The answer slot is reserved under the lock before the call starts, so the callback's index
    // is valid even if it fires before start returns.
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = answers_.size();
      answers_.emplace_back();
      counts_.push_back(0);
    }
    start_http_exchange(std::move(r), [this, index](Result<HttpResponse> result) {
      {
        std::lock_guard lock(mutex_);
        // counts_ records every callback for a call, while answered_ grows only on a call's first
        // answer. A second callback therefore shows as a count of 2 without advancing
        // wait_answered.
        if (counts_[index]++ == 0) ++answered_;
        answers_[index].emplace(std::move(result));
      }
      changed_.notify_all();
    });
  }

  // Returns false if fewer than count calls were answered within limit.
  bool wait_answered(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return answered_ >= count; });
  }
  std::size_t answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  // How often call i was answered, and its answer's body or error text.
  int count(std::size_t i) {
    std::lock_guard lock(mutex_);
    return counts_.at(i);
  }
  std::string text(std::size_t i) {
    std::lock_guard lock(mutex_);
    const auto& a = answers_.at(i);
    if (!a) return "(no answer)";
    if (!a->ok()) return "error: " + a->error();
    return a->value().body.ok() ? a->value().body.value()
                                : "body error: " + a->value().body.error();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Indexed by call number; an empty optional means that call has had no callback yet.
  std::vector<std::optional<Result<HttpResponse>>> answers_;
  std::vector<int> counts_;
  std::size_t answered_ = 0;
};

// Answers with the request path, so each answer identifies its call.
Reply echo_path(const test::ReceivedRequest& req) { return Reply::text(200, req.path); }

// Held replies wait in the server until release_held, keeping their exchange and its slot busy.
Reply held_echo(const test::ReceivedRequest& req) {
  Reply reply = Reply::text(200, req.path);
  reply.mode = Reply::Mode::Held;
  return reply;
}

constexpr std::size_t kCap = kMaxConcurrentHttpExchanges;

TEST_F(HttpExchange, ThousandsOfCallsAreAllAnsweredWithBoundedThreadsAndConnections) {
  server.set_handler(echo_path);
  ASSERT_TRUE(exchange(request(website("/warm-up"))).ok());  // the engine's thread is running
  // Every lookup takes a while, as with a real name server, so lookups would pile up if every
  // call started at once.
  server.install_transport_override(TestServer::ca_file(),
                                    test::slow_loopback_name(std::chrono::milliseconds(50)));
  server.reset_peak_open_connections();
  // Taken after the warm-up, so threads the engine already runs are part of the baseline.
  const long baseline = threads_now();
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), threads_now());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  constexpr std::size_t kCount = 1000;
  Calls calls;
  // All calls start at once; at most kCap may run, and the rest wait for a slot.
  for (std::size_t i = 0; i < kCount; ++i) calls.start(request(website("/n" + std::to_string(i))));
  // A bound for a loaded machine under the sanitizers, far above the few seconds it takes.
  bool all = calls.wait_answered(kCount, std::chrono::minutes(10));
  sampling = false;
  sampler.join();
  ASSERT_TRUE(all) << calls.answered() << " of " << kCount << " answered";
  for (std::size_t i = 0; i < kCount; ++i) {
    // A count of exactly 1 shows each callback fired once, neither lost nor repeated.
    ASSERT_EQ(calls.count(i), 1) << i;
    ASSERT_EQ(calls.text(i), "/n" + std::to_string(i));
  }
  // The sampler, and at most one lookup thread per running exchange.
  EXPECT_LE(peak.load() - baseline, long(kCap) + 1);
  EXPECT_LE(server.peak_open_connections(), kCap);
}

TEST_F(HttpExchange, QueuedCallsStartInOrderOfArrivalAsSlotsFree) {
  server.set_handler(held_echo);
  constexpr std::size_t kQueued = 6;
  Calls calls;
  for (std::size_t i = 0; i < kCap + kQueued; ++i) {
    calls.start(request(website("/q" + std::to_string(i))));
  }
  ASSERT_TRUE(server.wait_for_requests(kCap));
  // The pause gives a queued call time to slip through if the bound were not kept; the size check
  // then catches it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), kCap);
  std::set<std::string> first;
  for (const auto& r : requests) first.insert(r.path);
  for (std::size_t i = 0; i < kCap; ++i) EXPECT_EQ(first.count("/q" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(calls.answered(), 0u);

  // Each answer frees one slot, which the oldest waiting call takes.
  for (std::size_t k = 0; k < kQueued; ++k) {
    server.release_held(1);
    ASSERT_TRUE(calls.wait_answered(k + 1));
    ASSERT_TRUE(server.wait_for_requests(kCap + k + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    requests = server.requests();
    ASSERT_EQ(requests.size(), kCap + k + 1);
    // The newest request must be the next call in start order, kCap + k.
    EXPECT_EQ(requests.back().path, "/q" + std::to_string(kCap + k));
  }
  // Releases all replies still held, so every call can finish.
  server.release_held(kCap + kQueued);
  ASSERT_TRUE(calls.wait_answered(kCap + kQueued));
  for (std::size_t i = 0; i < kCap + kQueued; ++i) {
    EXPECT_EQ(calls.count(i), 1);
    EXPECT_EQ(calls.text(i), "/q" + std::to_string(i));
  }
  EXPECT_LE(server.peak_open_connections(), kCap);
}

TEST_F(HttpExchange, TimeLimitCountsTheWaitForASlot) {
  server.set_handler(held_echo);
  Calls calls;
  for (std::size_t i = 0; i < kCap; ++i) calls.start(request(website("/held")));
  ASSERT_TRUE(server.wait_for_requests(kCap));
  HttpRequest bounded = request(website("/bounded"));
  // Every slot is held, so this call can only wait in the queue. It must time out after at least
  // 300 ms, and the server must never see /bounded.
  bounded.time_limit = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  calls.start(bounded);
  ASSERT_TRUE(calls.wait_answered(1, std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  // The error text is libcurl's message for a timeout.
  EXPECT_THAT(calls.text(kCap), StartsWith("error: Timeout was reached"));
  EXPECT_EQ(calls.answered(), 1u);  // the held ones are still running
  server.release_held(kCap);
  ASSERT_TRUE(calls.wait_answered(kCap + 1));
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/bounded");
}

TEST_F(HttpExchange, CallsThatCannotStartAreAnsweredWithAnErrorAndFreeTheirSlot) {
  server.set_handler(echo_path);
  server.install_transport_override(TestServer::ca_file(),
                                    test::slow_unresolvable_name(std::chrono::milliseconds(5)));
  Calls calls;
  constexpr std::size_t kCount = 3 * kCap;
  for (std::size_t i = 0; i < kCount; ++i) calls.start(request(website("/x")));
  ASSERT_TRUE(calls.wait_answered(kCount));
  for (std::size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(calls.count(i), 1);
    EXPECT_THAT(calls.text(i), StartsWith("error: Couldn't resolve host name"));
  }
  EXPECT_TRUE(server.requests().empty());

  // Out of descriptors: no socket can be opened, and the call still gets its answer.
  server.install_transport_override(TestServer::ca_file());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // Only the soft limit drops to 0 and the hard limit stays, so setrlimit can raise it back
  // afterwards.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  calls.start(request(website("/no-socket")));
  bool answered = calls.wait_answered(kCount + 1, std::chrono::seconds(30));
  // The limit is restored before the results are asserted, so a failed check does not leave the
  // process without descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(answered);
  EXPECT_THAT(calls.text(kCount), StartsWith("error: "));

  // A later call succeeding shows that the failed calls freed their slots and the engine still
  // works.
  auto result = exchange(request(website("/after")));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->body.value(), "/after");
}

}  // namespace
}  // namespace tavro::support
