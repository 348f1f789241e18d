// The bridge's trust in the real program: its page hooks every global the
// bridge could touch, opens an own subframe, a foreign http frame and a blob:
// frame, sends the window to a blob: page, a foreign page and (while it floods
// calls) a granted host that cannot be reached, then rewrites itself with
// document.write; last the user clicks its link to a foreign page. Passes when
// the page reports that every check held, the foreign page ran only as a frame,
// the click went to the desktop's browser (a stand-in for this session), and
// the program is alive.
// Runs inside run_in_session.sh (private X server, session bus and home).
//
//   trust_e2e <program>

#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int failures = 0;
void expect(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// The foreign page: it tells its parent, or the server when it is the top
// document, what of the bridge it can reach.
constexpr const char* kForeignPage = R"(<!doctype html><meta charset="utf-8"><script>
const api = typeof window.__TAVRO__;
const handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavro);
if (window.top === window) fetch('/top-ran?' + api + '-' + handler);
else parent.postMessage({ api, handler }, '*');
</script>)";

// A local HTTP server for the foreign page. As the program's proxy it drops
// every tunnel, so a load of any https host fails at once, offline or not.
class LocalServer {
 public:
  ~LocalServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }

  bool start() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return false;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  int port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(int fd) {
    std::string head;
    char buffer[4096];
    const auto until = Clock::now() + 2s;
    while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      // Who asked: the engine, or the stand-in browser.
      const bool by_curl = head.find("User-Agent: curl/") != std::string::npos;
      std::lock_guard lock(mutex_);
      requests_.push_back(line + (by_curl ? " [browser]" : ""));
    }
    std::string answer;
    if (line.starts_with("CONNECT ")) {
      close(fd);  // the tunnel fails: a network error, not an answer
      return;
    }
    if (line.starts_with("GET /foreign.html")) {
      const std::string body = kForeignPage;
      answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    } else {
      answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    }
    (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(fd);
  }

  void loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serve(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string tooltip(GDBusConnection* bus, const std::string& item) {
  GVariant* r = g_dbus_connection_call_sync(
      bus, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r == nullptr) return "";
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  const gchar* title = nullptr;
  g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  std::string out = title ? title : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  chmod(path.c_str(), mode);
}

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

// Polls the tray's tooltip until it holds `word`; empty when the program ended first.
std::string wait_for_status(GDBusConnection* bus, pid_t pid, const std::string& word, bool& exited,
                            int& status) {
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
  const auto t0 = Clock::now();
  std::string seen;
  while (Clock::now() - t0 < 60s) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      return "";
    }
    seen = tooltip(bus, item);
    if (seen.find(word) != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: trust_e2e <program>\n");
    return 2;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus\n");
    return 2;
  }
  LocalServer server;
  if (!server.start()) {
    std::fprintf(stderr, "cannot listen: %s\n", std::strerror(errno));
    return 2;
  }
  const std::string port = std::to_string(server.port());
  const std::string proxy = "http://127.0.0.1:" + port;
  setenv("https_proxy", proxy.c_str(), 1);
  setenv("HTTPS_PROXY", proxy.c_str(), 1);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);

  // A browser for this session only: it fetches the address it was given.
  const std::string home = std::getenv("HOME");
  const std::string data = std::getenv("XDG_DATA_HOME");
  const std::string config = std::getenv("XDG_CONFIG_HOME");
  const std::string browser = home + "/fake-browser.sh";
  write_file(browser, "#!/bin/sh\nexec curl -s -o /dev/null --noproxy '*' \"$1\"\n", 0755);
  mkdir((data + "/applications").c_str(), 0755);
  write_file(data + "/applications/fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + browser +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  write_file(config + "/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
             "x-scheme-handler/https=fake-browser.desktop\n");

  pid_t pid = -1;
  std::string port_arg = port;
  char* child_argv[] = {argv[1], port_arg.data(), nullptr};
  if (posix_spawn(&pid, argv[1], nullptr, nullptr, child_argv, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[1]);
    return 2;
  }
  int status = 0;
  bool exited = false;
  const std::string seen = wait_for_status(bus, pid, "trust ", exited, status);
  if (exited) {
    expect(false, WIFSIGNALED(status)
                      ? "the program died of signal " + std::to_string(WTERMSIG(status))
                      : "the program ended, status " + std::to_string(WEXITSTATUS(status)));
  } else {
    expect(seen.find("trust ok") != std::string::npos, "the page's checks: \"" + seen + "\"");
    // The user clicks the page's link to the foreign page.
    const std::string window = output_of("xdotool search --sync --onlyvisible --pid " +
                                         std::to_string(pid) + " | head -n1");
    const std::string id = window.substr(0, window.find('\n'));
    (void)std::system(("xdotool mousemove --window " + id + " 300 300 click 1").c_str());
    const std::string after = wait_for_status(bus, pid, "clicked", exited, status);
    expect(after.find("clicked stayed") != std::string::npos,
           "the window stayed on its page after the click: \"" + after + "\"");
    bool framed = false, top_ran = false, tunnelled = false, browsed = false;
    // The browser's fetch may follow the click by a moment.
    for (int i = 0; i < 50 && !browsed; ++i, std::this_thread::sleep_for(100ms))
      for (const std::string& r : server.requests())
        if (r == "GET /foreign.html?clicked HTTP/1.1 [browser]") browsed = true;
    for (const std::string& r : server.requests()) {
      if (r.starts_with("GET /foreign.html ")) framed = true;
      if (r.starts_with("GET /top-ran")) top_ran = true;
      if (r.starts_with("CONNECT ")) tunnelled = true;
    }
    expect(framed, "the foreign page was loaded as a frame");
    expect(!top_ran, "the foreign page never ran as the window's page");
    expect(tunnelled, "the window tried the granted host through the refusing proxy");
    expect(browsed, "the clicked link went to the desktop's browser");
    expect(waitpid(pid, &status, WNOHANG) == 0, "the program is alive afterwards");
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  g_object_unref(bus);
  return failures == 0 ? 0 : 1;
}
