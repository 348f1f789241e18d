#include "support/http.hpp"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "support/charset.hpp"
#include "support/http_transport_override.hpp"

namespace tavro::support {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::mutex override_mutex;
std::shared_ptr<const HttpTransportOverride> current_override;

std::shared_ptr<const HttpTransportOverride> transport_override() {
  std::lock_guard lock(override_mutex);
  return current_override;
}

// Everything one exchange owns; freed when it has been answered.
struct Exchange {
  HttpRequest request;
  HttpCompletion done;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  std::string ca_file;
  std::string received;
  std::vector<HttpHeader> response_headers;
  int status = 0;
  bool headers_complete = false;
  bool stream_started = false;
  char error[CURL_ERROR_SIZE] = {};

  bool streams() const { return request.stream && status >= 200 && status < 300; }
  bool start_stream() {
    stream_started = true;
    return !request.stream->start || request.stream->start(status, response_headers);
  }

  ~Exchange() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
    curl_slist_free_all(connect_to);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (x->streams()) {
    // A short count makes libcurl end the exchange with a write error.
    if (!x->stream_started && !x->start_stream()) return 0;
    if (x->request.stream->data && !x->request.stream->data(std::string_view(data, size * count)))
      return 0;
    return size * count;
  }
  x->received.append(data, size * count);
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line = trim(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim 1xx answer is followed by the final one.
    x->response_headers.clear();
    x->headers_complete = false;
    x->status = 0;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1;
           i < line.size() && i <= space + 3 && line[i] >= '0' && line[i] <= '9'; ++i) {
        x->status = x->status * 10 + (line[i] - '0');
      }
    }
  } else if (line.empty()) {
    if (x->status >= 200) x->headers_complete = true;
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    x->response_headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return size * count;
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) {
    std::string_view d = trim(detail);
    if (d != text) {
      text += ": ";
      text += d;
    }
  }
  return text;
}

void complete(Exchange& x, Result<HttpResponse> result) {
  try {
    if (x.done) x.done(std::move(result));
  } catch (...) {
    // A completion that cannot be delivered must not take the engine down.
  }
}

// Prepares the easy handle; any refusal happens here, before a byte is sent.
Result<void> configure(Exchange& x) {
  const HttpRequest& req = x.request;
  if (auto checked = check_http_request(req); !checked) return checked;
  x.easy = curl_easy_init();
  if (!x.easy) return make_error("cannot create an HTTP client");
  CURL* e = x.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A fresh client per exchange: its own connection, never kept for another request.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (req.time_limit)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.time_limit->count()));
  // The bundle alone holds the same roots as the hashed folder, and only a bundle-only trust
  // store can stay parsed in the multi handle's cache for the life of the process.
  curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, -1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &x);

  const std::string& method = req.method;
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  bool has_content_type = false;
  auto add_line = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(x.header_list, line.c_str());
    if (next) x.header_list = next;
    return next != nullptr;
  };
  for (const HttpHeader& h : req.headers) {
    has_content_type = has_content_type || iequals(h.name, "Content-Type");
    // "Name;" is libcurl's way to send a header whose value is empty.
    if (!add_line(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return make_error("out of memory for the request headers");
    }
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies and a form content type
  // to any POST; neither was asked for.
  if (!add_line("Expect:")) return make_error("out of memory for the request headers");
  if (!has_content_type && !add_line("Content-Type:")) {
    return make_error("out of memory for the request headers");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.header_list);

  if (auto redirect = transport_override()) {
    for (const auto& [host, port] : redirect->loopback_ports) {
      std::string entry = host + "::127.0.0.1:" + std::to_string(port);
      curl_slist* next = curl_slist_append(x.connect_to, entry.c_str());
      if (next) x.connect_to = next;
    }
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, x.connect_to);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    if (!redirect->ca_file.empty()) {
      x.ca_file = redirect->ca_file;
      curl_easy_setopt(e, CURLOPT_CAINFO, x.ca_file.c_str());
    }
  }
  return {};
}

// One thread and one multi handle drive every exchange of the process: libcurl tells which
// sockets it waits on, a level-triggered epoll set watches them, and an eventfd wakes the loop
// for new work. The multi handle also keeps the parsed trust store between exchanges.
class Engine {
 public:
  static Engine& instance() {
    // Never destroyed: the thread may still be waiting while the process exits.
    static Engine* engine = new Engine();
    return *engine;
  }

  void submit(std::unique_ptr<Exchange> x) {
    if (!failure_.empty()) {
      complete(*x, make_error(failure_));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(x));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
  }

 private:
  Engine() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure_ = "cannot initialise libcurl";
      return;
    }
    multi_ = curl_multi_init();
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!multi_ || epoll_ < 0 || wake_ < 0) {
      failure_ = std::string("cannot start the HTTP engine: ") + std::strerror(errno);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    std::thread([this] { run(); }).detach();
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* engine = static_cast<Engine*>(self);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(engine->epoll_, EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = fd;
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    // The descriptor may be new, or a number that a closed socket left registered.
    if (epoll_ctl(engine->epoll_, EPOLL_CTL_MOD, fd, &ev) != 0) {
      epoll_ctl(engine->epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* engine = static_cast<Engine*>(self);
    if (timeout_ms < 0) {
      engine->deadline_.reset();
    } else {
      engine->deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  void run() {
    std::vector<epoll_event> events(256);
    int running = 0;
    for (;;) {
      int timeout = -1;
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ -
                                                                 std::chrono::steady_clock::now());
        timeout = left.count() < 0 ? 0 : int(left.count());
      }
      int n = epoll_wait(epoll_, events.data(), int(events.size()), timeout);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_) {
          std::uint64_t count;
          [[maybe_unused]] ssize_t got = ::read(wake_, &count, sizeof count);
          continue;
        }
        int mask = 0;
        if (events[i].events & (EPOLLIN | EPOLLHUP)) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & EPOLLERR) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, fd, mask, &running);
      }
      start_incoming();
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
        deadline_.reset();
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      finish_done();
    }
  }

  void start_incoming() {
    std::deque<std::unique_ptr<Exchange>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(incoming_);
    }
    for (auto& x : batch) {
      CURLMcode code = curl_multi_add_handle(multi_, x->easy);
      if (code != CURLM_OK) {
        complete(*x, make_error(curl_multi_strerror(code)));
        continue;
      }
      CURL* easy = x->easy;
      active_.emplace(easy, std::move(x));
    }
  }

  void finish_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto node = active_.extract(easy);
      if (node.empty()) continue;
      Exchange& x = *node.mapped();
      // An expiry ends the exchange as a whole, however much of the response had arrived.
      if (code != CURLE_OK && (!x.headers_complete || code == CURLE_OPERATION_TIMEDOUT)) {
        complete(x, make_error(describe(code, x.error)));
        continue;
      }
      // An empty body never reached on_body.
      if (code == CURLE_OK && x.streams() && !x.stream_started && !x.start_stream()) {
        code = CURLE_WRITE_ERROR;
      }
      HttpResponse response;
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      response.status = status > 0 ? int(status) : x.status;
      response.headers = std::move(x.response_headers);
      if (code != CURLE_OK) {
        response.body = make_error(describe(code, x.error));
      } else if (x.streams()) {
        response.body = std::string();
      } else {
        const std::string* type = response.header("Content-Type");
        response.body = decode_body(x.received, type ? std::string_view(*type) : "");
      }
      complete(x, std::move(response));
    }
  }

  std::string failure_;
  CURLM* multi_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // engine thread only
  std::unordered_map<CURL*, std::unique_ptr<Exchange>> active_;    // engine thread only
  std::mutex mutex_;
  std::deque<std::unique_ptr<Exchange>> incoming_;
};

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

Result<void> check_http_request(const HttpRequest& request) {
  if (!is_token(request.method)) return make_error("invalid request method");
  if (request.url.find('\0') != std::string::npos) return make_error("URL holds a NUL character");
  for (const HttpHeader& h : request.headers) {
    if (!is_token(h.name)) return make_error("invalid header name");
    // A field value is visible bytes, spaces and tabs; any other control byte is refused, not
    // just the ones that would split the header.
    for (const char c : h.value) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
        return make_error("value of header \"" + h.name +
                          "\" holds a control character and cannot be sent");
      }
    }
  }
  return {};
}

void start_http_exchange(HttpRequest request, HttpCompletion done) {
  Engine& engine = Engine::instance();  // initialises libcurl before the first handle
  auto x = std::make_unique<Exchange>();
  x->request = std::move(request);
  x->done = std::move(done);
  if (auto configured = configure(*x); !configured) {
    complete(*x, make_error(configured.error()));
    return;
  }
  engine.submit(std::move(x));
}

asio::awaitable<Result<HttpResponse>> http_exchange(HttpRequest request) {
  Result<HttpResponse> result =
      co_await async_http_exchange(std::move(request), asio::use_awaitable);
  co_return result;
}

void set_http_transport_override_for_tests(std::optional<HttpTransportOverride> override_) {
  std::lock_guard lock(override_mutex);
  if (override_) {
    current_override = std::make_shared<const HttpTransportOverride>(std::move(*override_));
  } else {
    current_override.reset();
  }
}

}  // namespace tavro::support
