// The GTK backend's dialogs in a real session: a modal message box and the save
// chooser are shown on a window, answered with the keyboard (xdotool over XTEST)
// from a second thread, while the main loop keeps running posted work.
// Exit code 0 when every check passed. Needs a display and a bus.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/backends/gtk/gtk_backend.hpp"

using tavro::shell::AssetResponse;
using tavro::shell::MessageChoice;
using tavro::shell::MessageDialogSpec;
using tavro::shell::Result;
using tavro::shell::SaveDialogSpec;
using tavro::shell::WindowSpec;
using tavro::shell::gtk::GtkBackend;

namespace {

using Clock = std::chrono::steady_clock;

// Counts failed checks; main turns any nonzero count into exit code 1. Until the driver thread is
// joined, only that thread calls expect.
int failures = 0;
void expect(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// The keys are separate xdotool arguments, so "shift+Tab Return" presses two keys 60 ms apart. A
// failed command is only printed; the answer check that follows records the failure.
void key(const std::string& keys) {
  if (std::system(("xdotool key --delay 60 " + keys).c_str()) != 0)
    std::printf("  xdotool key %s failed\n", keys.c_str());
}

// Reads a window property as UTF-8 text, up to 1024 32-bit units. When the window lacks the
// property, data stays null and the result is empty.
std::string utf8_property(Display* dpy, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1024, False,
                         XInternAtom(dpy, "UTF8_STRING", False), &type, &format, &items, &after,
                         &data) == Success &&
      data != nullptr) {
    // With 8-bit format, items is the byte count, so the name is copied by length rather than up
    // to a terminator.
    out.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  return out;
}

// Depth-first search under parent for a viewable window whose _NET_WM_NAME equals title; returns 0
// when there is none. A window with the title that is not viewable still has its children
// searched, and the sibling scan stops at the first find.
Window find_shown(Display* dpy, Window parent, const std::string& title) {
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  // A window destroyed mid-search makes XQueryTree fail, and it then counts as having no match.
  if (!XQueryTree(dpy, parent, &root_return, &parent_return, &children, &n)) return 0;
  for (unsigned int i = 0; i < n && found == 0; ++i) {
    XWindowAttributes a;
    if (utf8_property(dpy, children[i], "_NET_WM_NAME") == title &&
        XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable) {
      found = children[i];
    } else {
      found = find_shown(dpy, children[i], title);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Waits for the dialog with that title and gives it the keyboard.
bool focus_dialog(Display* dpy, const std::string& title) {
  // Polls every 50 ms for up to 10 s. The 300 ms pauses around windowfocus --sync let the dialog
  // settle before it takes focus and before keys are sent.
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (Window w = find_shown(dpy, DefaultRootWindow(dpy), title)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (std::system(("xdotool windowfocus --sync " + std::to_string(w)).c_str()) != 0)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Polls every 50 ms for up to 5 s until no viewable window carries the title.
bool gone(Display* dpy, const std::string& title) {
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end) {
    if (find_shown(dpy, DefaultRootWindow(dpy), title) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// One answer handed from the main loop to the driving thread.
template <class T>
struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  // A value not yet taken is overwritten.
  void set(T v) {
    {
      std::lock_guard lock(mutex);
      value = std::move(v);
    }
    cv.notify_all();
  }
  // Returns nullopt when nothing arrives within limit. Clearing value means the next round, which
  // reuses the same Answer, cannot read the previous answer.
  std::optional<T> take(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return value.has_value(); });
    auto out = std::move(value);
    value.reset();
    return out;
  }
};

const char* choice_name(MessageChoice c) {
  return c == MessageChoice::Ok ? "Ok" : c == MessageChoice::Cancel ? "Cancel" : "Closed";
}

}  // namespace

// The main thread runs the GTK loop. The driver thread reaches the backend only through
// backend.post and stop.
int main() {
  GtkBackend backend;
  backend.set_asset_handler([](std::string_view) {
    AssetResponse r;
    r.content_type = "text/html";
    r.body = std::make_shared<const std::string>("<!doctype html><title>host</title><p>host</p>");
    return r;
  });
  WindowSpec spec;
  spec.label = "main";
  spec.title = "dialog host";
  spec.url = "tavro://localhost/";
  // Exit code 2 marks a setup failure, apart from 1 for failed checks.
  if (auto made = backend.create_window(spec); !made) {
    std::fprintf(stderr, "no window: %s\n", made.error().c_str());
    return 2;
  }

  // The process id keeps concurrent runs apart, and the folder gives the chooser a real directory
  // for its default path.
  const std::string folder =
      std::string(g_get_tmp_dir()) + "/tavro-dialogs-" + std::to_string(getpid());
  mkdir(folder.c_str(), 0755);

  Answer<Result<MessageChoice>> message_answer;
  Answer<Result<std::optional<std::string>>> save_answer;
  // Both helpers post the dialog call to the main loop. The spec is moved into the posted closure
  // so it outlives the helper, and the reply lands in an Answer the driver waits on.
  auto show_message = [&](MessageDialogSpec m) {
    backend.post([&, m = std::move(m)]() mutable {
      backend.show_message_dialog(
          std::move(m), [&](Result<MessageChoice> c) { message_answer.set(std::move(c)); });
    });
  };
  auto show_save = [&](SaveDialogSpec s) {
    backend.post([&, s = std::move(s)]() mutable {
      backend.show_save_dialog(std::move(s), [&](Result<std::optional<std::string>> p) {
        save_answer.set(std::move(p));
      });
    });
  };

  std::thread driver([&] {
    Display* dpy = XOpenDisplay(nullptr);
    // Every X error is ignored, so a window that vanishes while find_shown reads it does not end
    // the process through Xlib's default handler.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (dpy == nullptr) {
      expect(false, "the driver opens the display");
      // Stopping even here lets run return and the join complete.
      backend.stop();
      return;
    }

    // Return takes the default button (the OK side), Escape closes without one.
    struct Case {
      const char* keys;
      MessageChoice want;
    };
    // shift+Tab moves focus from the default button to the cancel button before Return presses it.
    for (const Case c : {Case{"Return", MessageChoice::Ok}, Case{"Escape", MessageChoice::Closed},
                         Case{"shift+Tab Return", MessageChoice::Cancel}}) {
      MessageDialogSpec m;
      m.window_label = "main";
      m.title = "Question";
      m.message = "Keep the deck?";
      m.kind = tavro::shell::MessageKind::Warning;
      m.ok_label = "_Keep";
      m.cancel_label = "Drop";
      show_message(m);
      expect(focus_dialog(dpy, "Question"), std::string("message dialog shown for ") + c.keys);

      // The loop is not held by the open dialog.
      Answer<bool> ran;
      // The check proves the loop still dispatches posted work while the modal dialog is up.
      backend.post([&] { ran.set(true); });
      expect(ran.take(std::chrono::seconds(5)).value_or(false),
             "posted work runs while the dialog is open");

      key(c.keys);
      auto got = message_answer.take();
      expect(got && got->ok() && **got == c.want,
             std::string(c.keys) + " answers " + choice_name(c.want) + " (got " +
                 (got && got->ok() ? choice_name(**got) : "nothing") + ")");
      // Waiting until this dialog is unmapped keeps the next round's focus_dialog from finding it,
      // since the next dialog has the same title.
      expect(gone(dpy, "Question"), "the message dialog is gone");
    }

    // The chooser opens in the default path's folder with its name offered.
    SaveDialogSpec s;
    s.window_label = "main";
    s.title = "Export deck";
    // Return accepts the offered name in the offered folder, so the expected path is exactly
    // folder + "/offered.json".
    s.default_path = folder + "/offered.json";
    s.filters = {{"Deck", {"json"}}, {"All files", {"*"}}};
    show_save(s);
    expect(focus_dialog(dpy, "Export deck"), "save chooser shown");
    key("Return");
    auto chosen = save_answer.take();
    expect(
        chosen && chosen->ok() && **chosen == std::optional<std::string>(folder + "/offered.json"),
        "Return saves under the offered name: " +
            (chosen && chosen->ok() && **chosen ? ***chosen : std::string("(none)")));
    expect(gone(dpy, "Export deck"), "the chooser is gone");

    // The same spec is shown again. Cancelling is expected as a successful Result holding no path,
    // not as an error.
    show_save(s);
    expect(focus_dialog(dpy, "Export deck"), "save chooser shown again");
    key("Escape");
    auto cancelled = save_answer.take();
    expect(cancelled && cancelled->ok() && !**cancelled, "Escape cancels: no path");

    XCloseDisplay(dpy);
    backend.stop();
  });

  // Blocks until the driver calls stop; no startup function is passed, since the window already
  // exists.
  auto ran = backend.run(nullptr);
  driver.join();
  expect(ran.ok(), "the loop ran");
  rmdir(folder.c_str());
  return failures == 0 ? 0 : 1;
}
