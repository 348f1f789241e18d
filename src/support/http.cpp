#include "support/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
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

using Clock = std::chrono::steady_clock;

// Everything one exchange owns; freed when it has been answered. The easy handle is made only
// when the exchange leaves the queue, so a waiting exchange holds little more than its request.
struct Exchange {
  HttpRequest request;
  HttpCompletion done;
  std::shared_ptr<const HttpTransportOverride> redirect;  // as it was when the call was made
  std::optional<Clock::time_point> deadline;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  std::string ca_file;
  std::string received;
  std::vector<HttpHeader> response_headers;
  int status = 0;
  bool headers_complete = false;
  bool stream_started = false;
  std::unique_ptr<char[]> error;  // libcurl's message, made when the exchange starts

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

// Prepares the easy handle when the exchange is about to start; the request has been checked.
Result<void> configure(Exchange& x, Clock::time_point now) {
  const HttpRequest& req = x.request;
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
  if (x.deadline) {
    // What is left of the limit after the wait in the queue; libcurl reads 0 as no limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*x.deadline - now);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, left.count())));
  }
  // The bundle alone holds the same roots as the hashed folder, and only a bundle-only trust
  // store can stay parsed in the multi handle's cache for the life of the process.
  curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, -1L);
  x.error = std::make_unique<char[]>(CURL_ERROR_SIZE);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.error.get());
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

  if (const auto& redirect = x.redirect) {
    for (const auto& [host, port] : redirect->loopback_ports) {
      std::string entry = host + "::" + redirect->loopback_host + ":" + std::to_string(port);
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

// One thread and one multi handle drive every exchange of the process. At most
// kMaxConcurrentHttpExchanges are in the multi handle; the others wait in a queue in order of
// arrival. With so few, libcurl's own poll over their sockets costs little, and it keeps the
// descriptors in step with libcurl: lookups and connections close and reopen descriptors with
// the same numbers all the time. The multi handle also keeps the parsed trust store.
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
    curl_multi_wakeup(multi_);
  }

 private:
  using Queue = std::list<std::unique_ptr<Exchange>>;

  Engine() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure_ = "cannot initialise libcurl";
      return;
    }
    multi_ = curl_multi_init();
    if (!multi_) {
      failure_ = "cannot start the HTTP engine";
      return;
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      failure_ = std::string("cannot start the HTTP engine: ") + e.what();
      return;
    }
    // The TLS library frees its tables in an exit handler that curl_global_init registered;
    // this one, registered later, runs first and ends the thread before they go.
    std::atexit([] { instance().stop(); });
  }

  // At exit: exchanges still running are left unanswered.
  void stop() {
    stopping_ = true;
    curl_multi_wakeup(multi_);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // exit was called from a completion on the engine's own thread
    } else {
      thread_.join();
    }
  }

  // How long to wait at most for a socket event or a wake-up: until the next queued exchange's
  // time limit. libcurl shortens it to its own next timer.
  int wait_ms() const {
    constexpr int kIdle = 60'000;
    if (expiries_.empty()) return kIdle;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(expiries_.begin()->first - Clock::now());
    return int(std::clamp<long long>(left.count(), 0, kIdle));
  }

  void run() {
    int running = 0;
    for (;;) {
      curl_multi_poll(multi_, nullptr, 0, wait_ms(), nullptr);
      if (stopping_) return;
      curl_multi_perform(multi_, &running);
      // An exchange that ends frees a slot for the next in the queue, and one that fails while
      // being added ends at once; go on until neither happens.
      do {
        finish_done();
        take_incoming();
        expire_waiting();
      } while (start_waiting());
    }
  }

  void take_incoming() {
    std::deque<std::unique_ptr<Exchange>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(incoming_);
    }
    for (auto& x : batch) {
      waiting_.push_back(std::move(x));
      if (waiting_.back()->deadline) {
        expiry_of_.emplace(waiting_.back().get(), expiries_.emplace(*waiting_.back()->deadline,
                                                                    std::prev(waiting_.end())));
      }
    }
  }

  // Answers the queued exchanges whose time limit ran out before a slot was free.
  void expire_waiting() {
    Clock::time_point now = Clock::now();
    while (!expiries_.empty() && expiries_.begin()->first <= now) {
      Queue::iterator it = expiries_.begin()->second;
      expiries_.erase(expiries_.begin());
      std::unique_ptr<Exchange> x = std::move(*it);
      waiting_.erase(it);
      expiry_of_.erase(x.get());
      long limit = x->request.time_limit ? long(x->request.time_limit->count()) : 0;
      complete(*x, make_error(describe(CURLE_OPERATION_TIMEDOUT,
                                       ("Operation timed out after " + std::to_string(limit) +
                                        " milliseconds while waiting to start")
                                           .c_str())));
    }
  }

  // Moves queued exchanges into the multi handle while slots are free; true when one of them
  // could not be added and was answered, which the caller's loop must see.
  bool start_waiting() {
    bool answered = false;
    Clock::time_point now = Clock::now();
    while (active_.size() < kMaxConcurrentHttpExchanges && !waiting_.empty()) {
      std::unique_ptr<Exchange> x = std::move(waiting_.front());
      waiting_.pop_front();
      if (auto found = expiry_of_.find(x.get()); found != expiry_of_.end()) {
        expiries_.erase(found->second);
        expiry_of_.erase(found);
      }
      if (auto configured = configure(*x, now); !configured) {
        complete(*x, make_error(configured.error()));
        answered = true;
        continue;
      }
      CURLMcode code = curl_multi_add_handle(multi_, x->easy);
      if (code != CURLM_OK) {
        complete(*x, make_error(curl_multi_strerror(code)));
        answered = true;
        continue;
      }
      CURL* easy = x->easy;
      active_.emplace(easy, std::move(x));
    }
    return answered;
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
        complete(x, make_error(describe(code, x.error.get())));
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
        response.body = make_error(describe(code, x.error.get()));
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
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Engine thread only:
  std::unordered_map<CURL*, std::unique_ptr<Exchange>> active_;
  Queue waiting_;
  std::multimap<Clock::time_point, Queue::iterator> expiries_;  // of waiting exchanges
  std::unordered_map<const Exchange*, decltype(expiries_)::iterator> expiry_of_;
  // Shared with the callers:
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
  auto x = std::make_unique<Exchange>();
  x->request = std::move(request);
  x->done = std::move(done);
  // Refused before it takes a place in the queue.
  if (auto checked = check_http_request(x->request); !checked) {
    complete(*x, make_error(checked.error()));
    return;
  }
  if (x->request.time_limit) x->deadline = Clock::now() + *x->request.time_limit;
  x->redirect = transport_override();
  Engine::instance().submit(std::move(x));
}

asio::awaitable<Result<HttpResponse>> http_exchange(HttpRequest request) {
  // No coroutine frame of its own: each call in flight costs one frame less.
  return async_http_exchange(std::move(request), asio::use_awaitable);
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
