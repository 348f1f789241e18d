#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the local server received it.
struct ReceivedRequest {
  std::string server_name;  // the TLS server name the client asked for
  std::string raw;          // request line, headers and body, byte for byte
  std::string method;
  std::string target;  // as on the request line
  std::string path;
  std::optional<std::string> query;  // without "?"
  HeaderList headers;                // in order
  std::string body;
  std::size_t connection = 0;  // serial number of the TCP connection it came on

  // The first header of that name (case-insensitive).
  const std::string* header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// What the server answers. The server adds "Content-Length" (unless the status forbids a body or
// the headers already frame it) and "Connection: close".
struct Reply {
  enum class Mode {
    Normal,
    TruncatedBody,   // Content-Length promises more bytes than follow, then the server closes
    InvalidChunk,    // chunked framing whose size line after the body is not hexadecimal
    NeverAnswer,     // keep the connection open without a byte until the server stops
    StallAfterHead,  // send the head and part of a longer body, then stay silent until stopped
  };
  int status = 200;
  HeaderList headers;
  std::string body;  // bytes as sent
  Mode mode = Mode::Normal;

  static Reply text(int status, std::string body, std::string content_type = "");
};

// HTTPS on 127.0.0.1 for the five service hosts, with a certificate from a CA made for this test
// process. While it lives, the HTTP layer sends those hosts to it.
class TestServer {
 public:
  explicit TestServer(int threads = 1);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Every later request gets this reply, or what the handler makes of the request.
  void respond(Reply reply);
  void set_handler(std::function<Reply(const ReceivedRequest&)> handler);

  std::vector<ReceivedRequest> requests() const;
  // Waits until at least count requests have arrived; false if that takes longer than limit.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  std::uint16_t port() const;
  // Closes every connection, also the ones waiting for an answer that never comes.
  void stop();

  // Points the HTTP layer at this server with another CA file (one holding the test CA).
  void install_transport_override(const std::string& ca_file) const;

  // The test CA's certificate: as PEM text, and a file holding only it.
  static const std::string& ca_pem();
  static const std::string& ca_file();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavro::test
