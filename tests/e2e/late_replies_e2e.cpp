// Stress of the real program's bridge: its page sends 5,000 task commands
// through a proxy (the program honours https_proxy) that holds every connection
// and then lets them all go within seconds, so the answers arrive late and
// together. Passes when the program is alive afterwards and its page saw every
// call answered.
// Runs inside run_in_session.sh (private X server, session bus and home).
//
//   late_replies_e2e <program>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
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

// Accepts proxy connections and answers none of them. Those that come within
// `window` of the first are each held for a random time in [least, most] and
// then closed, so the failures come back late and close together, as from a
// network that stalled; later ones are closed at once.
class HoldingProxy {
 public:
  HoldingProxy(std::chrono::milliseconds window, std::chrono::milliseconds least,
               std::chrono::milliseconds most)
      : window_(window), least_(least), most_(most) {}
  ~HoldingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const Held& h : held_) close(h.fd);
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
        listen(listener_, 4096) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return false;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  int port() const { return port_; }
  std::size_t most_held() const { return most_held_; }
  std::size_t accepted() const { return accepted_; }

 private:
  struct Held {
    int fd;
    Clock::time_point until;
  };

  // Reads what the client sent first, so the close is an orderly end of the
  // connection and not a reset.
  static void end(int fd) {
    char buffer[4096];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    close(fd);
  }

  void loop() {
    std::mt19937 random(12);
    std::uniform_int_distribution<long> hold(least_.count(), most_.count());
    Clock::time_point first{};
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      poll(&p, 1, 20);
      for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        ++accepted_;
        const auto now = Clock::now();
        if (first == Clock::time_point()) first = now;
        if (now - first > window_) {
          end(fd);
          continue;
        }
        held_.push_back({fd, now + std::chrono::milliseconds(hold(random))});
        if (held_.size() > most_held_) most_held_ = held_.size();
      }
      const auto now = Clock::now();
      std::erase_if(held_, [&](const Held& h) {
        if (now < h.until) return false;
        end(h.fd);
        return true;
      });
    }
  }

  std::chrono::milliseconds window_, least_, most_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<Held> held_;
  std::atomic<std::size_t> most_held_{0};
  std::atomic<std::size_t> accepted_{0};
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: late_replies_e2e <program>\n");
    return 2;
  }
  // Thousands of sockets at once, in the program and in the proxy.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus\n");
    return 2;
  }
  // Long enough for the engine to let go of what it made for the flood's
  // messages before the first answer comes back.
  HoldingProxy proxy(4s, 12s, 25s);
  if (!proxy.start()) {
    std::fprintf(stderr, "cannot listen: %s\n", std::strerror(errno));
    return 2;
  }
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  setenv("https_proxy", address.c_str(), 1);
  setenv("HTTPS_PROXY", address.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  const auto t0 = Clock::now();
  pid_t pid = -1;
  char* child_argv[] = {argv[1], nullptr};
  if (posix_spawn(&pid, argv[1], nullptr, nullptr, child_argv, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[1]);
    return 2;
  }
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
  const std::string want = "Mekron Tavro | answered 5000 of 5000 | 100.00%";
  int status = 0;
  bool exited = false;
  std::string seen;
  while (Clock::now() - t0 < 90s) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    seen = tooltip(bus, item);
    if (seen.find("answered") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("  proxy: %zu connections, at most %zu held at once; %.1f s\n", proxy.accepted(),
              proxy.most_held(), took);
  if (exited) {
    expect(false, WIFSIGNALED(status)
                      ? "the program died of signal " + std::to_string(WTERMSIG(status))
                      : "the program ended, status " + std::to_string(WEXITSTATUS(status)));
  } else {
    expect(seen == want, "every call answered: tooltip \"" + seen + "\"");
    expect(proxy.most_held() > 0, "answers were held by the proxy");
    // The last answers and their unrefs are behind us; the program must still run.
    std::this_thread::sleep_for(1s);
    expect(waitpid(pid, &status, WNOHANG) == 0, "the program is alive afterwards");
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  g_object_unref(bus);
  return failures == 0 ? 0 : 1;
}
