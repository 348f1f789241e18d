// Starts the real program and checks it from outside, as a user and a tray host
// would: its window over X11, its tray item and menu over D-Bus, its lines on
// standard output, close-hides and quit-exits, and that nothing is left running.
// Runs inside run_in_session.sh (private X server, session bus and home).
//
//   program_e2e <program> <screenshot.png>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so the program inherits this driver's whole environment, and with it the
// same display and session bus.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Counts failed checks; main returns 1 when it is above zero and 0 otherwise.
int failures = 0;
// Prints every check as it happens and flushes at once, so results interleave in order with the
// program's output that the reader thread echoes.
void expect(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// Pumps the driver's own main context (the fake tray host) while waiting.
bool wait_until(const std::function<bool()>& done, int ms) {
  // The deadline is computed once; ms of 5000 with 20 ms sleeps gives roughly 250 checks before
  // giving up.
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    // Drains every pending event of the default main context without blocking; the fake tray
    // host's D-Bus method calls are dispatched only here, so a wait for its registration could
    // never succeed without this.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that turned true during the final sleep
  // still counts.
  return done();
}

// The spawned program with its standard output captured line by line; the mutex guards lines
// because the reader thread appends while main reads through count and has_prefix, and exited and
// status are filled only by poll_exit.
struct Program {
  pid_t pid = -1;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::thread reader;
  bool exited = false;
  int status = 0;

  // The pipe's write end becomes the child's fd 1; both original pipe ends are closed in the child
  // after the dup, leaving it only its standard output.
  bool start(const char* path) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // The program is started with an extra argument; the checks below only need it to start and
    // run with that argument present.
    char* argv[] = {const_cast<char*>(path), const_cast<char*>("--ignored-argument"), nullptr};
    const int rc = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the reader's read would never see end of file after
    // the program exits and joining the reader would hang.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return false;
    }
    // Splits the stream on newlines; a final fragment without a newline stays in pending and is
    // dropped at end of file.
    reader = std::thread([this, fd = fds[0]] {
      std::string pending;
      char buffer[4096];
      for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t at;
        while ((at = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, at);
          pending.erase(0, at + 1);
          std::printf("  | %s\n", line.c_str());
          std::fflush(stdout);
          // The lock is taken after printing, so it is held only for the push.
          std::lock_guard lock(mutex);
          lines.push_back(std::move(line));
        }
      }
      close(fd);
    });
    return true;
  }

  // Counts exact matches, for lines that must appear a set number of times, such as one "Runtime
  // paused" after the first pause and two after the second.
  std::size_t count(const std::string& line) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& l : lines) n += l == line;
    return n;
  }
  // rfind from position 0 can only match at the start, so this is a starts-with test for lines
  // with a varying tail, such as the fingerprint.
  bool has_prefix(const std::string& prefix) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Non-blocking; once the child is reaped its status is cached and exited stays true, because a
  // second waitpid on a reaped pid would no longer return it.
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
  // Requests up to 1024 32-bit units as UTF8_STRING and copies items bytes, taking the property to
  // be 8-bit; returns an empty string when the property is missing.
  Atom prop = XInternAtom(dpy, name, False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, prop, 0, 1024, False, utf8, &type, &format, &items, &after,
                         &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  return out;
}

// Returns -1 when the property is missing or holds other than one item, a value no real pid has;
// Xlib hands format-32 data back as an array of long, hence the long read.
long cardinal_property(Display* dpy, Window w, const char* name) {
  Atom prop = XInternAtom(dpy, name, False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  long out = -1;
  if (XGetWindowProperty(dpy, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) == Success &&
      data != nullptr) {
    if (items == 1) out = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return out;
}

// Top-level windows of the process that carry a title; GTK's own client-leader
// window (10 x 10, never mapped) is among them, so the largest one is the window.
void collect_windows(Display* dpy, Window parent, pid_t pid, std::vector<Window>& out) {
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned int n = 0;
  // A window may vanish before it is queried; a failed query just skips that subtree.
  if (!XQueryTree(dpy, parent, &root_return, &parent_return, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    if (cardinal_property(dpy, children[i], "_NET_WM_PID") == pid &&
        !utf8_property(dpy, children[i], "_NET_WM_NAME").empty())
      out.push_back(children[i]);
    // Recurses into every child, so matching windows nested below other windows are found too.
    collect_windows(dpy, children[i], pid, out);
  }
  if (children != nullptr) XFree(children);
}

// best_area starts at 100, so a window must cover more than 100 pixels: the 10 x 10 leader has
// exactly 100 and is never picked. Returns 0 when nothing qualifies.
Window find_window(Display* dpy, pid_t pid) {
  std::vector<Window> found;
  collect_windows(dpy, DefaultRootWindow(dpy), pid, found);
  Window best = 0;
  long best_area = 100;
  for (Window w : found) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a)) continue;
    const long area = static_cast<long>(a.width) * a.height;
    if (area > best_area) {
      best = w;
      best_area = area;
    }
  }
  return best;
}

// Returns -1 when the window cannot be read, apart from IsUnmapped, IsUnviewable and IsViewable.
int map_state(Display* dpy, Window w) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(dpy, w, &attributes)) return -1;
  return attributes.map_state;
}

// Sends what a window manager sends for a click on the close button: a WM_PROTOCOLS client message
// whose first datum is the WM_DELETE_WINDOW atom, addressed to the window itself with an empty
// event mask.
void send_close_request(Display* dpy, Window w) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &event);
  // Xlib buffers requests; without the flush the message could still be queued while main waits
  // for the window to hide.
  XFlush(dpy);
}

// --- D-Bus: a tray host's view ---

struct Entry {
  // One top-level menu entry; the defaults stand when the layout leaves a property out.
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

// Synchronous with a five-second timeout; on failure it prints the error and returns null, and
// otherwise the caller owns the reply.
GVariant* call(GDBusConnection* bus, const std::string& dest, const char* path, const char* iface,
               const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* out = g_dbus_connection_call_sync(bus, dest.c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error != nullptr) {
    std::printf("  D-Bus %s: %s\n", method, error->message);
    g_error_free(error);
  }
  return out;
}

// Asks the bus daemon; a failed call also reads as no owner.
bool name_has_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* r = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "NameHasOwner", g_variant_new("(s)", name.c_str()));
  if (r == nullptr) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

// Properties.Get answers with a (v) tuple; the boxed value is unwrapped and returned owned by the
// caller, or null on failure.
GVariant* item_property(GDBusConnection* bus, const std::string& item, const char* name) {
  GVariant* r = call(bus, item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (r == nullptr) return nullptr;
  GVariant* inner = nullptr;
  g_variant_get(r, "(v)", &inner);
  g_variant_unref(r);
  return inner;
}

// Accepts object paths as well as strings because the Menu property is an object path.
std::string string_property(GDBusConnection* bus, const std::string& item, const char* name) {
  GVariant* v = item_property(bus, item, name);
  if (v == nullptr) return "";
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "";
  g_variant_unref(v);
  return out;
}

// The ToolTip value is (icon name, icon pixmaps, title, description); only the title is kept, and
// a missing item gives an empty string.
std::string tooltip(GDBusConnection* bus, const std::string& item) {
  GVariant* v = item_property(bus, item, "ToolTip");
  if (v == nullptr) return "";
  const gchar* title = nullptr;
  g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  std::string out = title ? title : "";
  g_variant_unref(v);
  return out;
}

// GetLayout with parent 0, unlimited depth and no property filter; in its reply, child 1 is the
// root layout and the root's child 2 its array of boxed children. Only the first level of entries
// is read.
std::vector<Entry> menu(GDBusConnection* bus, const std::string& item, const std::string& path) {
  std::vector<Entry> out;
  GVariant* layout = call(bus, item, path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (layout == nullptr) return out;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    Entry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
    if (g_variant_lookup(props, "type", "&s", &type))
      e.separator = std::string(type) == "separator";
    // Read into a gboolean first, since g_variant_lookup with "b" writes that type.
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return out;
}

// Sends a "clicked" event with int32 data 0 and timestamp 0, and waits for the reply so the
// program has taken the click before the caller goes on.
void click(GDBusConnection* bus, const std::string& item, const std::string& path, int id) {
  GVariant* r = call(bus, item, path.c_str(), "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (r != nullptr) g_variant_unref(r);
}

// The program may end before it answers, which is the point of quitting.
void click_without_answer(GDBusConnection* bus, const std::string& item, const std::string& path,
                          int id) {
  // Asynchronous with no callback, so no reply is awaited from a process that may be gone; the
  // flush makes sure the message has been written before main starts waiting for the exit.
  g_dbus_connection_call(bus, item.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// A stand-in tray host: owns the watcher name and records registrations.
struct Watcher {
  // Bus names passed in by items, in order of arrival; main requires the first to be the program's
  // item name.
  std::vector<std::string> registered;
};

// Runs on this driver's main context during wait_until; every method gets an empty reply so
// callers are not left waiting, and only RegisterStatusNotifierItem is recorded.
void on_watcher_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer data) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    static_cast<Watcher*>(data)->registered.emplace_back(service ? service : "");
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The object is registered before the name is requested, so a registration arriving as soon as the
// name appears finds it in place.
void own_watcher(GDBusConnection* bus, Watcher* watcher) {
  static const char* xml = R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface></node>)XML";
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_watcher_call, nullptr, nullptr, {nullptr}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    watcher, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                               nullptr, nullptr, nullptr, nullptr);
}

// Processes that were ours: children, and orphans handed to us as subreaper.
std::vector<pid_t> our_processes() {
  // Entries of /proc that are not numbers give pid 0 and are skipped.
  std::vector<pid_t> out;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char buffer[512] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    std::string stat(buffer, n);
    // The state and parent pid are read after the last ')', because the command name in
    // parentheses may itself contain spaces or ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid);
    // Zombies are left out: they have already ended and only wait for reap.
    if (ppid == self && state != 'Z') out.push_back(pid);
  }
  closedir(proc);
  return out;
}

// Collects every exited child without blocking, including orphans adopted as subreaper, so they
// stop showing in /proc.
void reap() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: program_e2e <program> <screenshot.png>\n");
    return 2;
  }
  const auto t0 = Clock::now();
  // Orphans of the program (its web processes) come to us, so leftovers show.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  Display* dpy = XOpenDisplay(nullptr);
  // Windows of another process may go away between listing and reading them.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (dpy == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 2;
  }

  Program program;
  if (!program.start(argv[1])) {
    std::fprintf(stderr, "cannot start %s\n", argv[1]);
    return 2;
  }

  // Window.
  Window window = 0;
  // The program's window once it is shown (GTK maps it after setting its title).
  wait_until(
      [&] {
        // Looked up again on every poll, since the window may not exist yet on the first ones.
        window = find_window(dpy, program.pid);
        return window != 0 && map_state(dpy, window) == IsViewable;
      },
      20000);
  expect(window != 0, "the program's window exists");
  if (window != 0) {
    expect(
        utf8_property(dpy, window, "_NET_WM_NAME") == "Mekron Tavro Ascendara (Q7 Lumen Harbour)",
        "window title");
    expect(map_state(dpy, window) == IsViewable, "window is shown");
    XWindowAttributes a;
    XGetWindowAttributes(dpy, window, &a);
    // Compares with the expected 1280 x 720 size and, below, a minimum size hint of 1024 x 640.
    expect(a.width == 1280 && a.height == 720,
           "window size " + std::to_string(a.width) + "x" + std::to_string(a.height));
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(dpy, window, &hints, &supplied);
    expect((hints.flags & PMinSize) && hints.min_width == 1024 && hints.min_height == 640,
           "minimum size hint " + std::to_string(hints.min_width) + "x" +
               std::to_string(hints.min_height));
  }

  // Stops here if the program already ended; the reader can be joined because the pipe closed with
  // it.
  if (program.poll_exit()) {
    expect(false, "the program ended early, status " + std::to_string(program.status));
    if (program.reader.joinable()) program.reader.join();
    return 1;
  }

  // The page's start and the runtime's lines.
  const std::string auth_cleared =
      "[Tavro Native Runtime] Auth cleared \u2014 native heartbeats disabled";
  // Waits for at least one line, then requires exactly one, so a repeated start also fails.
  wait_until([&] { return program.count(auth_cleared) >= 1; }, 20000);
  expect(program.count(auth_cleared) == 1, "the page ran its start: one \"Auth cleared\" line");
  expect(program.has_prefix("[Tavro Native Runtime] Device fingerprint: fp-"), "fingerprint line");
  wait_until([&] { return program.has_prefix("[Tavro Native Runtime] Runtime started ("); }, 5000);
  expect(program.has_prefix("[Tavro Native Runtime] Runtime started ("), "runtime started line");
  std::printf("  page loaded and started after %.2f s\n",
              std::chrono::duration<double>(Clock::now() - t0).count());

  // Tray item, registered once a host appears.
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(program.pid) + "-1";
  // The item name is built from the pid with a -1 suffix; it must be on the bus before any tray
  // host exists.
  expect(wait_until([&] { return name_has_owner(bus, item); }, 10000), "tray item " + item);
  Watcher watcher;
  own_watcher(bus, &watcher);
  // The host appears only after the item, so this passes only if the program notices the new
  // watcher and registers then.
  expect(wait_until([&] { return !watcher.registered.empty(); }, 5000) &&
             watcher.registered.front() == item,
         "item registers with a tray host that appears later");
  expect(string_property(bus, item, "Id") == "main-tray", "item id main-tray");
  expect(string_property(bus, item, "Status") == "Active", "item status Active");
  GVariant* pixmap = item_property(bus, item, "IconPixmap");
  expect(pixmap != nullptr && g_variant_n_children(pixmap) == 1, "item has one icon pixmap");
  if (pixmap != nullptr) g_variant_unref(pixmap);
  // The menu's object path is taken from the item rather than assumed.
  const std::string menu_path = string_property(bus, item, "Menu");

  std::vector<Entry> entries = menu(bus, item, menu_path);
  // Nine entries: two disabled status lines, one separator and six actions.
  expect(entries.size() == 9, "nine menu entries (" + std::to_string(entries.size()) + ")");
  if (entries.size() == 9) {
    expect(entries[0].label.rfind("Tavro Runtime: ", 0) == 0 && !entries[0].enabled,
           "status line, disabled: " + entries[0].label);
    expect(entries[1].label.rfind("Progress: ", 0) == 0 && !entries[1].enabled,
           "progress line, disabled: " + entries[1].label);
    expect(entries[2].separator, "separator in third place");
    const char* texts[] = {
        "Open Tavro", "Hide Tavro", "Pause Tavro", "Resume Tavro", "\U0001F50A Toggle Audio",
        "Quit Tavro"};
    for (int i = 0; i < 6; ++i)
      expect(
          entries[3 + i].label == texts[i] && entries[3 + i].enabled && !entries[3 + i].separator,
          std::string("entry ") + std::to_string(4 + i) + " \"" + texts[i] + "\" enabled");
    for (const Entry& e : entries)
      if (&e != &entries[2]) expect(!e.separator, "no other separator: " + e.label);
  }
  // Returns -1 for a missing label; a click on -1 reaches no entry and the check that follows
  // fails on its timeout.
  auto id_of = [&](const std::string& text) {
    for (const Entry& e : entries)
      if (e.label == text) return e.id;
    return -1;
  };
  // Fetches the layout afresh on each call, so the label read is the current one.
  auto status_line = [&] {
    auto now = menu(bus, item, menu_path);
    return now.empty() ? std::string() : now[0].label;
  };

  wait_until([&] { return tooltip(bus, item).rfind("Mekron Tavro | ", 0) == 0; }, 20000);
  const std::string first_tip = tooltip(bus, item);
  expect(first_tip.rfind("Mekron Tavro | ", 0) == 0,
         "tooltip rewritten by the page's update_tray_status: " + first_tip);

  if (window != 0) {
    // ImageMagick's import captures the window by its id; the path is wrapped in single quotes for
    // the shell.
    const std::string command =
        std::string("import -window ") + std::to_string(window) + " '" + argv[2] + "' 2>/dev/null";
    expect(std::system(command.c_str()) == 0, std::string("screenshot saved to ") + argv[2]);
    // Not a comparison with a picture: an engine that paints nothing gives one colour.
    const std::string colours = std::string("identify -format %k '") + argv[2] + "'";
    FILE* pipe = popen(colours.c_str(), "r");
    int count = 0;
    if (pipe != nullptr) {
      // %k makes identify print the number of distinct colours; anything unreadable counts as
      // zero.
      if (std::fscanf(pipe, "%d", &count) != 1) count = 0;
      pclose(pipe);
    }
    expect(count > 16, "the window shows the page (" + std::to_string(count) + " colours)");
  }

  // Pause and resume.
  click(bus, item, menu_path, id_of("Pause Tavro"));
  expect(
      wait_until([&] { return program.count("[Tavro Native Runtime] Runtime paused") == 1; }, 5000),
      "pause writes \"Runtime paused\"");
  expect(wait_until([&] { return status_line() == "Tavro Runtime: PAUSED"; }, 5000),
         "pause sets \"Tavro Runtime: PAUSED\"");
  click(bus, item, menu_path, id_of("Resume Tavro"));
  expect(wait_until([&] { return program.count("[Tavro Native Runtime] Runtime resumed") == 1; },
                    5000),
         "resume writes \"Runtime resumed\"");
  expect(wait_until([&] { return status_line() == "Tavro Runtime: ACTIVE"; }, 5000),
         "resume sets \"Tavro Runtime: ACTIVE\"");

  // A click on a disabled entry does nothing.
  click(bus, item, menu_path, entries.empty() ? 0 : entries[0].id);

  // Hide and show.
  if (window != 0) {
    click(bus, item, menu_path, id_of("Hide Tavro"));
    expect(wait_until([&] { return map_state(dpy, window) == IsUnmapped; }, 5000),
           "\"Hide Tavro\" hides the window");
    click(bus, item, menu_path, id_of("Open Tavro"));
    expect(wait_until([&] { return map_state(dpy, window) == IsViewable; }, 5000),
           "\"Open Tavro\" shows the window");
  }

  // Toggle audio: the page answers with a tray status of its own.
  const std::string before = tooltip(bus, item);
  // The page's reply changes the tooltip, which is how the click is seen to reach it.
  click(bus, item, menu_path, id_of("\U0001F50A Toggle Audio"));
  bool changed = wait_until([&] { return tooltip(bus, item) != before; }, 5000);
  const std::string after_first = tooltip(bus, item);
  expect(changed,
         "\"Toggle Audio\" reaches the page: tooltip was " + before + ", now " + after_first);
  click(bus, item, menu_path, id_of("\U0001F50A Toggle Audio"));
  changed = wait_until([&] { return tooltip(bus, item) != after_first; }, 5000);
  const std::string after_second = tooltip(bus, item);
  // The second toggle must bring back exactly the tooltip from before the first.
  expect(changed && after_second == before,
         "a second toggle reaches the page again: tooltip now " + after_second);

  // Close request: hidden, still running, tray and runtime alive.
  if (window != 0) {
    send_close_request(dpy, window);
    expect(wait_until([&] { return map_state(dpy, window) == IsUnmapped; }, 5000),
           "a close request hides the window");
    // Gives the program time to end if a close request were going to end it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    expect(!program.poll_exit(), "the process keeps running after a close request");
    expect(name_has_owner(bus, item), "the tray item stays");
    click(bus, item, menu_path, id_of("Pause Tavro"));
    // Two lines, because the earlier pause already wrote one.
    expect(wait_until([&] { return program.count("[Tavro Native Runtime] Runtime paused") == 2; },
                      5000),
           "the tray and the runtime still answer");
    click(bus, item, menu_path, id_of("Open Tavro"));
    expect(wait_until([&] { return map_state(dpy, window) == IsViewable; }, 5000),
           "\"Open Tavro\" brings the closed window back");
  }

  // Quit.
  click_without_answer(bus, item, menu_path, id_of("Quit Tavro"));
  // Polls with WNOHANG, so the D-Bus queue keeps being pumped while waiting.
  expect(wait_until([&] { return program.poll_exit(); }, 10000), "\"Quit Tavro\" ends the process");
  expect(program.exited && WIFEXITED(program.status) && WEXITSTATUS(program.status) == 0,
         "exit code 0");
  // The reader finishes once every write end of the pipe is closed.
  if (program.reader.joinable()) program.reader.join();

  // Reaps on each poll so exited orphans stop counting; only processes still running count as left
  // behind.
  const bool clean = wait_until(
      [&] {
        reap();
        return our_processes().empty();
      },
      10000);
  expect(clean, "no processes left behind");
  // Kills whatever remains, whether or not the check passed, so nothing outlives the test.
  for (pid_t pid : our_processes()) kill(pid, SIGKILL);
  if (!program.exited) kill(program.pid, SIGKILL);
  reap();

  std::printf("  total %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  XCloseDisplay(dpy);
  g_object_unref(bus);
  // Exits 1 if any check failed, 0 otherwise.
  return failures == 0 ? 0 : 1;
}
