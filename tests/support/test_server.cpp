/*
 * Runs an HTTPS server on a loopback port inside the test process and sends the service hosts'
 * HTTP traffic to it. A per-process CA and server certificate, built on first use by a
 * function-local static, are loaded into each server's TLS context, and the CA's PEM is written to
 * a temporary file that the client side trusts. The constructor binds the acceptor, starts the
 * accept coroutine and the io threads, then installs the transport override. Each connection
 * serves one request: it reads the head and any Content-Length body, takes a reply from the
 * handler, records the request under the mutex for waiters, and then writes the reply or holds the
 * connection as the reply's mode asks.
 */
#include "test_server.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "build_settings.hpp"
#include "support/http_status.hpp"
#include "support/http_transport_override.hpp"

namespace tavro::test {
namespace {

using asio::ip::tcp;

// Only ASCII letters are folded; any other byte, including UTF-8 bytes, passes unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Differing lengths are rejected first, so the loop can index both views up to a.size().
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips only spaces and tabs, and returns a view into the caller's buffer, so the result is valid
// only while that buffer lives.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("test TLS material: ") + what);
}

// The value uses OpenSSL's config-string syntax; ctx supplies the issuer and subject that "hash"
// and "keyid" values are computed from. The extension is appended at the end (-1) and the local
// one is freed, because X509_add_ext stores its own copy.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext || !X509_add_ext(cert, ext, -1)) fail("extension");
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA: it is named as its own issuer and signed with issuer_key,
// which the caller sets to the CA's own key. Otherwise it makes a server leaf with serverAuth, an
// authority key identifier and one DNS alternative name per entry. The caller owns the result and
// frees it with X509_free.
X509* make_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                       EVP_PKEY* issuer_key, const std::vector<std::string>& dns_names) {
  X509* cert = X509_new();
  if (!cert) fail("X509_new");
  // The version field counts from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until 7 * 24 * 3600 = 604800 seconds from now, so a client clock
  // slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  bool ca = issuer == nullptr;
  add_extension(cert, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(cert, &ctx, NID_key_usage,
                ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
  if (!ca) {
    add_extension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    add_extension(cert, &ctx, NID_ext_key_usage, "serverAuth");
    std::string san;
    // For {"a", "b"} this builds "DNS:a,DNS:b".
    for (const std::string& dns : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
    add_extension(cert, &ctx, NID_subject_alt_name, san);
  }
  if (!X509_sign(cert, issuer_key, EVP_sha256())) fail("X509_sign");
  return cert;
}

// A CA and one server certificate for all five hosts, made once per process; the CA's
// certificate is written to a temporary file for the client side.
struct TlsMaterial {
  EVP_PKEY* ca_key = nullptr;
  X509* ca_cert = nullptr;
  EVP_PKEY* server_key = nullptr;
  X509* server_cert = nullptr;
  std::string ca_pem;
  std::filesystem::path folder;
  std::string ca_file;

  // Both keys are P-256 EC keys. The server certificate's common name is the website host, and its
  // alternative names list all five hosts; this list must name the same hosts as service_hosts(),
  // or a redirected host fails verification.
  TlsMaterial() {
    ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    server_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!ca_key || !server_key) fail("key generation");
    ca_cert = make_certificate(ca_key, "Tavro Test CA", 1, nullptr, ca_key, {});
    std::vector<std::string> hosts{
        std::string(settings::kContentCdnHost), std::string(settings::kWebsiteHost),
        std::string(settings::kMakerApiHost), std::string(settings::kContentApiHost),
        std::string(settings::kContentApicdnHost)};
    server_cert = make_certificate(server_key, hosts[1].c_str(), 2, ca_cert, ca_key, hosts);

    // BIO_get_mem_data only points into the BIO's buffer, so the PEM is copied into ca_pem before
    // the BIO is freed.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, ca_cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    ca_pem.assign(data, std::size_t(size));
    BIO_free(bio);

    // mkdtemp replaces the trailing XXXXXX in place and creates a directory with a unique name.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavro-test-ca-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("mkdtemp");
    folder = pattern;
    ca_file = (folder / "ca.pem").string();
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any server uses it.
    std::ofstream(ca_file, std::ios::binary) << ca_pem;
  }

  // Runs at process exit, because the only instance is a function-local static; a failed directory
  // removal is ignored.
  ~TlsMaterial() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    X509_free(server_cert);
    X509_free(ca_cert);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);
  }
};

// Built once on first use, with thread-safe initialisation, and shared by every TestServer. If the
// constructor throws, the next call tries again.
TlsMaterial& tls_material() {
  static TlsMaterial material;
  return material;
}

std::vector<std::string> service_hosts() {
  return {std::string(settings::kContentCdnHost), std::string(settings::kWebsiteHost),
          std::string(settings::kMakerApiHost), std::string(settings::kContentApiHost),
          std::string(settings::kContentApicdnHost)};
}

// 1xx, 204 and 304 answers carry no body: 304 gives false, 404 gives true.
bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// Case-insensitive, so a handler's "content-length" also counts as framing.
bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return true;
  }
  return false;
}

// Lowercase, with no leading zeros; the do-while makes 0 give "0". For 26: 26 % 16 = 10 gives "a",
// then n = 1 gives "1" in front, so the result is "1a".
std::string hex(std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[n % 16]);
    n /= 16;
  } while (n);
  return out;
}

// The whole answer as one buffer, so that it leaves in one write.
std::string serialise(const Reply& reply) {
  // A status with no known reason phrase is sent with "Status".
  auto phrase = support::http_reason_phrase(reply.status);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    std::string(phrase ? *phrase : "Status") + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  // Tells whether the handler already framed the body, so Normal mode does not add a second
  // length.
  bool framed =
      has_header(reply.headers, "Content-Length") || has_header(reply.headers, "Transfer-Encoding");
  switch (reply.mode) {
    // The framing is forced here and the function returns early, so no Content-Length is added. A
    // body "hello" gives "5\r\nhello\r\nzz\r\n", with no terminating zero-size chunk.
    case Reply::Mode::InvalidChunk:
      out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      if (!reply.body.empty()) out += hex(reply.body.size()) + "\r\n" + reply.body + "\r\n";
      out += "zz\r\n";
      return out;
    // These modes always promise 16 bytes more than are sent: a 10-byte body gives Content-Length:
    // 26, whatever the status or the handler's headers.
    case Reply::Mode::TruncatedBody:
    case Reply::Mode::StallAfterHead:
      out += "Content-Length: " + std::to_string(reply.body.size() + 16) + "\r\n";
      break;
    default:
      if (!framed && status_has_body(reply.status)) {
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      }
  }
  // Every answer closes the connection, which matches serve handling exactly one request per
  // connection.
  out += "Connection: close\r\n\r\n";
  // For 1xx, 204 and 304 the body is dropped, unless the mode is one that deliberately sends a
  // short body.
  if (status_has_body(reply.status) || reply.mode == Reply::Mode::TruncatedBody ||
      reply.mode == Reply::Mode::StallAfterHead) {
    out += reply.body;
  }
  return out;
}

// Expects the request line and header lines, each ending in CRLF, without the blank line. s1 is
// the first space and s2 the last, so "GET /a?b=1 HTTP/1.1" gives method "GET", target "/a?b=1",
// path "/a" and query "b=1"; the version is not checked. A line without two separate spaces fails,
// and a bare "?" gives an empty but engaged query.
bool parse_head(std::string_view head, ReceivedRequest& req) {
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t s1 = line.find(' ');
  std::size_t s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return false;
  req.method = std::string(line.substr(0, s1));
  req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  std::size_t pos = eol + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(pos, end - pos);
    pos = end + 2;
    if (field.empty()) break;
    std::size_t colon = field.find(':');
    // Lines without a colon are skipped. Names and values are trimmed of spaces and tabs, and
    // duplicates are kept in arrival order.
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(trim(field.substr(0, colon))),
                             std::string(trim(field.substr(colon + 1))));
  }
  return true;
}

}  // namespace

// Returns a pointer into headers, valid while the request is unchanged, or nullptr when the header
// is absent.
const std::string* ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

// Counts every duplicate, so a test can check a header was sent exactly once.
std::size_t ReceivedRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& [n, v] : headers) count += iequals(n, name) ? 1 : 0;
  return count;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  // An empty content_type adds no Content-Type header.
  if (!content_type.empty()) reply.headers.emplace_back("Content-Type", std::move(content_type));
  return reply;
}

// Held by shared_ptr. The mutex guards received and handler; the connection counter is atomic
// because accepts may run on any io thread.
struct TestServer::State {
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::atomic<std::size_t> connections{0};

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<ReceivedRequest> received;
  std::function<Reply(const ReceivedRequest&)> handler;

  // The handler is copied under the lock and called without it, so a handler may call set_handler
  // or requests() without deadlocking. With no handler set, the answer is a default Reply: 200 and
  // an empty body.
  Reply reply_for(const ReceivedRequest& req) {
    std::function<Reply(const ReceivedRequest&)> h;
    {
      std::lock_guard lock(mutex);
      h = handler;
    }
    return h ? h(req) : Reply{};
  }

  // Notifies after releasing the lock, so a woken waiter can take the mutex at once.
  void record(const ReceivedRequest& req) {
    {
      std::lock_guard lock(mutex);
      received.push_back(req);
    }
    arrived.notify_all();
  }

  // Each accepted socket gets its own detached coroutine, so with several threads connections run
  // in parallel. Accept errors are retried, except an aborted accept or a closed acceptor, which
  // ends the loop when stop runs.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      asio::error_code ec;
      tcp::socket socket =
          co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      // Pre-increment, so the first connection is numbered 1.
      std::size_t id = ++connections;
      asio::co_spawn(socket.get_executor(), serve(std::move(socket), id), asio::detached);
    }
  }

  // Any failed handshake, read or parse ends the coroutine without recording a request; destroying
  // the stream closes the socket.
  asio::awaitable<void> serve(tcp::socket socket, std::size_t id) {
    asio::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await stream.async_handshake(asio::ssl::stream_base::server, token);
    if (ec) co_return;

    ReceivedRequest req;
    req.connection = id;
    // Left empty when the client sent no server name.
    if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
      req.server_name = name;
    }
    std::string data;
    char buffer[16384];
    std::size_t head_end;
    // The bytes read may already go past the blank line and include part or all of the body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      std::size_t n = co_await stream.async_read_some(asio::buffer(buffer), token);
      if (ec) co_return;
      data.append(buffer, n);
    }
    // head_end + 2 keeps the last header's CRLF but drops the blank line.
    if (!parse_head(std::string_view(data).substr(0, head_end + 2), req)) co_return;
    std::size_t length = 0;
    // The value must be digits only; any sign or space drops the connection, and an empty value
    // means 0. Without Content-Length the body is taken as empty, and chunked request bodies are
    // not decoded.
    if (const std::string* cl = req.header("Content-Length")) {
      for (char c : *cl) {
        if (c < '0' || c > '9') co_return;
        length = length * 10 + std::size_t(c - '0');
      }
    }
    // With head_end = 100 and length = 5, reading stops once 100 + 4 + 5 = 109 bytes are held.
    while (data.size() < head_end + 4 + length) {
      std::size_t n = co_await stream.async_read_some(asio::buffer(buffer), token);
      if (ec) co_return;
      data.append(buffer, n);
    }
    // Bytes past the declared body are discarded, so a pipelined second request is never served.
    req.body = data.substr(head_end + 4, length);
    req.raw = data.substr(0, head_end + 4 + length);

    // The handler runs before the request is recorded, so when wait_for_requests succeeds, the
    // handler has already run for that request.
    Reply reply = reply_for(req);
    record(req);
    // A timer at time_point::max never fires, so the coroutine stays suspended until stop destroys
    // the io_context and, with it, this frame and its socket.
    if (reply.mode == Reply::Mode::NeverAnswer) {
      asio::steady_timer forever(stream.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(token);
      co_return;
    }
    std::string out = serialise(reply);
    co_await asio::async_write(stream, asio::buffer(out), token);
    if (ec) co_return;
    if (reply.mode == Reply::Mode::StallAfterHead) {
      asio::steady_timer forever(stream.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(token);
      co_return;
    }
    // Sends the TLS close_notify; its result is ignored, and the stream closes as it is destroyed.
    co_await stream.async_shutdown(token);
  }
};

// The order matters: the certificate is loaded before any accept, port 0 lets the system pick a
// free port that is read back, and the accept coroutine is queued before the threads run. The
// override is installed last, once the port is known. threads is both the io_context's concurrency
// hint and the number of run threads.
TestServer::TestServer(int threads) : state_(std::make_shared<State>()) {
  TlsMaterial& material = tls_material();
  SSL_CTX* ctx = state_->tls.native_handle();
  if (SSL_CTX_use_certificate(ctx, material.server_cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, material.server_key) != 1) {
    throw std::runtime_error("test server: cannot load its certificate");
  }
  state_->io = std::make_unique<asio::io_context>(threads);
  state_->acceptor = std::make_unique<tcp::acceptor>(
      *state_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  state_->port = state_->acceptor->local_endpoint().port();
  asio::co_spawn(*state_->io, state_->accept_loop(), asio::detached);
  for (int i = 0; i < threads; ++i) {
    // The threads capture the raw io_context pointer; stop joins them before the context is
    // destroyed.
    state_->threads.emplace_back([io = state_->io.get()] { io->run(); });
  }
  install_transport_override(material.ca_file);
}

// The override is removed first, so no request is sent to this port once it stops listening.
TestServer::~TestServer() {
  support::set_http_transport_override_for_tests(std::nullopt);
  stop();
}

// After the first call io is null, so later calls and the destructor return at once.
void TestServer::stop() {
  if (!state_->io) return;
  asio::post(*state_->io, [s = state_.get()] {
    asio::error_code ignored;
    s->acceptor->close(ignored);
  });
  // Makes run() return on every thread even while connections wait on timers that never fire, so
  // the joins below do not block.
  state_->io->stop();
  for (std::thread& t : state_->threads) t.join();
  state_->threads.clear();
  // Dropping the context destroys the suspended connections, which closes their sockets.
  state_->acceptor.reset();
  state_->io.reset();
}

void TestServer::respond(Reply reply) {
  // Each request gets its own copy of the stored reply.
  set_handler([reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

void TestServer::set_handler(std::function<Reply(const ReceivedRequest&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

// Returns a copy, so the caller can inspect it while the server keeps recording.
std::vector<ReceivedRequest> TestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

bool TestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is checked under the mutex before any wait, so requests that arrived earlier
  // count, and spurious wake-ups are handled.
  return state_->arrived.wait_for(lock, limit, [&] { return state_->received.size() >= count; });
}

std::uint16_t TestServer::port() const { return state_->port; }

void TestServer::install_transport_override(const std::string& ca_file) const {
  support::HttpTransportOverride redirect;
  // Maps each service host to this server's port and replaces any override installed before.
  for (const std::string& host : service_hosts()) redirect.loopback_ports[host] = state_->port;
  redirect.ca_file = ca_file;
  support::set_http_transport_override_for_tests(std::move(redirect));
}

// Static: the first call builds the TLS material even when no server exists.
const std::string& TestServer::ca_pem() { return tls_material().ca_pem; }
const std::string& TestServer::ca_file() { return tls_material().ca_file; }

}  // namespace tavro::test
