// The web client's own flows in the real program's window, driven with the
// keyboard as a user would (xdotool over XTEST): a "_blank" mailto link goes to the
// desktop's mail handler (a stand-in registered for x-scheme-handler/mailto in the
// private XDG folders), an in-page link without "_blank" is left to the page, and
// "Export deck" opens the save chooser, whose typed path the page then writes.
// While the chooser is open the tray and the page keep being answered.
// Runs inside run_in_session.sh (private X server, session bus and home).
//
//   client_e2e <program>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so the program inherits this process's environment, including the private
// display, bus and XDG folders.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Each failed check increments failures, which decides the exit code at the end of main.
int failures = 0;
void expect(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// Polls every 25 ms until done holds or ms milliseconds pass. Before each poll it dispatches
// everything pending on the default GLib context, so asynchronous D-Bus work goes on while
// waiting. done gets one last try after the deadline.
bool wait_until(const std::function<bool()>& done, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return done();
}

// A file that does not exist yet reads as an empty string, so files the program or handler write
// later can be polled beforehand.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mode is applied after writing, which gives the handler script its execute bits.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// A failing command is only logged; the checks that follow catch its effect.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::printf("  command failed: %s\n", command.c_str());
}

// Keys go out 60 ms apart, then 300 ms are left for the page to react before the next step.
void key(const std::string& keys) {
  run("xdotool key --delay 60 " + keys);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Runs the program with stdout on a pipe. A reader thread echoes each complete line indented and
// keeps it, under mutex, for has_prefix to search. The reader captures this, so the object must
// stay alive until reader is joined.
struct Program {
  pid_t pid = -1;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::thread reader;
  bool exited = false;
  int status = 0;

  bool start(const char* path) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the pipe's write end becomes stdout, and both original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    char* argv[] = {const_cast<char*>(path), nullptr};
    const int rc = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so the reader sees end of file once the program, and whatever
    // inherited its stdout, are gone.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return false;
    }
    reader = std::thread([this, fd = fds[0]] {
      std::string pending;
      char buffer[4096];
      for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t at;
        // Only complete lines are handed on; a partial line waits in pending for the next read.
        while ((at = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, at);
          pending.erase(0, at + 1);
          std::printf("  | %s\n", line.c_str());
          std::fflush(stdout);
          std::lock_guard lock(mutex);
          lines.push_back(std::move(line));
        }
      }
      close(fd);
    });
    return true;
  }
  bool has_prefix(const std::string& prefix) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // waitpid with WNOHANG does not block. The first observed exit is cached in exited and status,
  // since a child can be waited for only once.
  bool poll_exit() {
    if (exited) return true;
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      exited = true;
      status = st;
    }
    return exited;
  }
};

// --- X11 ---

std::string utf8_property(Display* dpy, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  std::string out;
  // The length is counted in 32-bit units, so up to 4096 bytes are read; for this 8-bit property
  // items is the byte count. A missing property gives an empty string.
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1024, False,
                         XInternAtom(dpy, "UTF8_STRING", False), &type, &format, &items, &after,
                         &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  return out;
}

long window_pid(Display* dpy, Window w) {
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  long out = -1;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &items, &after, &data) == Success &&
      data != nullptr) {
    // Xlib returns 32-bit properties as an array of long, so the pid is read as a long. The result
    // is -1 when the window has no _NET_WM_PID.
    if (items == 1) out = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return out;
}

// The shown top-level window of the process with that title.
Window find_window(Display* dpy, Window parent, pid_t pid, const std::string& title) {
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  // The walk is depth-first over the whole tree, so a client window inside a window manager's
  // frame is found too. The first match ends the walk, and 0 means none.
  if (!XQueryTree(dpy, parent, &root_return, &parent_return, &children, &n)) return 0;
  for (unsigned int i = 0; i < n && found == 0; ++i) {
    XWindowAttributes a;
    if (window_pid(dpy, children[i]) == pid &&
        utf8_property(dpy, children[i], "_NET_WM_NAME") == title &&
        XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable) {
      found = children[i];
    } else {
      found = find_window(dpy, children[i], pid, title);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// --- D-Bus: the tray as a host sees it ---

GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path,
               const char* iface, const char* method, GVariant* args) {
  // Blocks for up to 5 seconds. On error the message is printed and nullptr returned, which every
  // caller checks.
  GError* error = nullptr;
  GVariant* out =
      g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error != nullptr) {
    std::printf("  D-Bus %s: %s\n", method, error->message);
    g_error_free(error);
  }
  return out;
}

std::string tooltip(GDBusConnection* bus, const std::string& item) {
  GVariant* r = call(bus, item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
  if (r == nullptr) return "";
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  const gchar* title = nullptr;
  // The ToolTip value is icon name, pixmaps, title and description. Only the title is taken, and
  // it is copied into out before the variants holding it are released.
  g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  std::string out = title ? title : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// The id of the tray menu entry with that label; -1 when there is none.
int menu_id(GDBusConnection* bus, const std::string& item, const std::string& label) {
  // GetLayout from the root (id 0), with unlimited depth and no property filter, returns the
  // revision and the root node (id, properties, children).
  GVariant* layout = call(bus, item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (layout == nullptr) return -1;
  int found = -1;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  // Only the root's direct children are searched, and a later entry with the same label overwrites
  // an earlier match.
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    int id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return found;
}

void click_menu(GDBusConnection* bus, const std::string& item, int id, bool wait_for_answer) {
  // The Event arguments are the item id, the event type, an int32 datum of 0 and timestamp 0.
  GVariant* args = g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
  if (wait_for_answer) {
    if (GVariant* r = call(bus, item, "/MenuBar", "com.canonical.dbusmenu", "Event", args))
      g_variant_unref(r);
    return;
  }
  // Without waiting, the call is sent with no reply handler, for an entry such as quit whose
  // answer may never come. The flush puts the message on the wire before the caller moves on.
  g_dbus_connection_call(bus, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", args,
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: client_e2e <program>\n");
    return 2;
  }
  // As subreaper, this process inherits orphaned descendants of the program, such as the mail
  // handler it launches, so the loop before exit can reap them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string home = std::getenv("HOME");
  const std::string data = std::getenv("XDG_DATA_HOME");
  const std::string config = std::getenv("XDG_CONFIG_HOME");

  // A mail program for this session only: it writes the address it was given.
  const std::string marker = home + "/opened.txt";
  const std::string handler = home + "/fake-mail.sh";
  // The handler appends its first argument and a newline to the marker file.
  write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + marker + "'\n", 0755);
  mkdir((data + "/applications").c_str(), 0755);
  // The %u in Exec passes the URI as that argument; the MIME type ties the entry to mailto links.
  write_file(data + "/applications/fake-mail.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake mail\nExec=" + handler +
                 " %u\nMimeType=x-scheme-handler/mailto;\nNoDisplay=true\n");
  // Naming the entry as default in the private mimeapps.list makes it the mailto handler for this
  // session.
  write_file(config + "/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/mailto=fake-mail.desktop\n");
  const std::string downloads = home + "/Downloads";
  mkdir(downloads.c_str(), 0755);

  Display* dpy = XOpenDisplay(nullptr);
  // Ignores X errors: a window can disappear between XQueryTree and the property reads, and the
  // default handler would end this process.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (dpy == nullptr || bus == nullptr) {
    std::fprintf(stderr, "no display or no session bus\n");
    return 2;
  }

  Program program;
  if (!program.start(argv[1])) {
    std::fprintf(stderr, "cannot start %s\n", argv[1]);
    return 2;
  }
  // The exact _NET_WM_NAME the program's main window must carry.
  const std::string title = "Mekron Tavro Ascendara (Q7 Lumen Harbour)";
  Window window = 0;
  // The predicate assigns window as it tests, so the found id is kept.
  wait_until(
      [&] { return (window = find_window(dpy, DefaultRootWindow(dpy), program.pid, title)); },
      20000);
  expect(window != 0, "the program's window is shown");
  // The page has run its start once the runtime logs the cleared credentials.
  expect(
      wait_until([&] { return program.has_prefix("[Tavro Native Runtime] Auth cleared"); }, 20000),
      "the page started");
  if (window == 0) return 1;

  // Keyboard focus in the page, at its top-left corner (header padding, no control).
  run("xdotool windowfocus --sync " + std::to_string(window));
  // A click at 6,6 inside the window puts focus in the page.
  run("xdotool mousemove --window " + std::to_string(window) + " 6 6 click 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Tab: the skip link, Tab: "Contact support" (mailto, target _blank), Enter.
  key("Tab Tab Return");
  expect(
      wait_until([&] { return read_file(marker) == "mailto:support@q7lumenharbour.com\n"; }, 10000),
      "the _blank mailto link reached the mail handler: \"" + read_file(marker) + "\"");

  // Back to the skip link, which has no _blank: the page follows it itself and the
  // keyboard continues in the deck panel, at "Export deck".
  key("shift+Tab Return");
  // There is nothing to poll for here; the wait gives a link handed over by mistake time to reach
  // the handler before the marker is read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  expect(read_file(marker) == "mailto:support@q7lumenharbour.com\n",
         "the link without _blank was not handed to the opener");

  // The tray item's bus name is built from the program's pid and instance 1.
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(program.pid) + "-1";
  // The tooltip is read before the chooser opens, so a later change shows that a page command went
  // through.
  const std::string tip_before = tooltip(bus, item);
  key("Tab Return");
  Window chooser = 0;
  wait_until(
      [&] {
        return (chooser = find_window(dpy, DefaultRootWindow(dpy), program.pid, "Export deck"));
      },
      10000);
  expect(chooser != 0, "\"Export deck\" opened the save chooser");

  // With the chooser open, the tray's "Toggle Audio" still reaches the page, whose
  // update_tray_status is answered.
  click_menu(bus, item, menu_id(bus, item, "\U0001F50A Toggle Audio"), true);
  expect(wait_until([&] { return tooltip(bus, item) != tip_before; }, 5000),
         "page commands are answered while the chooser is open: " + tooltip(bus, item));

  const std::string target = downloads + "/tavro-deck.json";
  if (chooser != 0) {
    run("xdotool windowfocus --sync " + std::to_string(chooser));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Selecting the whole name field makes the typed absolute path replace it instead of being
    // appended.
    key("ctrl+a");
    run("xdotool type --delay 15 '" + target + "'");
    key("Return");
  }
  // The saved file must contain the deck's name, which shows the page wrote the deck to the chosen
  // path.
  expect(wait_until([&] { return read_file(target).find("\"Starter deck\"") != std::string::npos; },
                    10000),
         "the deck was written to the typed path " + target);
  expect(find_window(dpy, DefaultRootWindow(dpy), program.pid, "Export deck") == 0,
         "the chooser closed");

  // Quit from the tray.
  click_menu(bus, item, menu_id(bus, item, "Quit Tavro"), false);
  expect(wait_until([&] { return program.poll_exit(); }, 10000), "\"Quit Tavro\" ends the program");
  // A program that did not quit is killed, so the reader can finish and the test can end.
  if (!program.exited) kill(program.pid, SIGKILL);
  if (program.reader.joinable()) program.reader.join();
  // Reaps any descendants left over, which were handed to this process as subreaper.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  XCloseDisplay(dpy);
  g_object_unref(bus);
  return failures == 0 ? 0 : 1;
}
