/*
 * Tests the shell through a headless driver: PNG decoding, ManagedState, TaskRuntime, and App
 * behaviour behind the page's plugin commands. AppTest grants a fixed list of commands, installs a
 * setup hook that keeps the App and a window-event hook that can veto close requests, starts
 * RunningShell with a config, and waits for setup. Tests then act as the page (invoke, reload,
 * request_close, click_tray_item, and fail to make the next backend call return an error) and run
 * code on the main thread with on_main. An empty page().run_on_main is used as a barrier so that
 * work queued for the main thread has run before the checks.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "shell/image.hpp"
#include "shell/services.hpp"
#include "shell/task_runtime.hpp"
#include "shell_fixture.hpp"

namespace tavro::shell {
namespace {

using headless::InvokeOptions;
using testing::FakeGrants;
using testing::RunningShell;

// Pixel bytes are i*7 kept to 8 bits, so a decoded image can be checked byte by byte: byte 5 is
// 35.
std::vector<std::uint8_t> make_png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call, with a null buffer, only reports the needed size.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  // Shrinks to the size the second write reports.
  out.resize(size);
  return out;
}

TEST(DecodePng, DecodesRgbaAndReportsGarbage) {
  auto png = make_png(3, 2);
  auto image = decode_png(png);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->height, 2u);
  ASSERT_EQ(image->rgba.size(), 24u);
  // 5 × 7 = 35: decoding gives back the written RGBA bytes unchanged.
  EXPECT_EQ(image->rgba[5], 35);

  std::vector<std::uint8_t> garbage = {1, 2, 3, 4, 5};
  EXPECT_FALSE(decode_png(garbage).ok());
  // Half a valid file also fails, with a non-empty message.
  png.resize(png.size() / 2);
  auto truncated = decode_png(png);
  ASSERT_FALSE(truncated.ok());
  EXPECT_FALSE(truncated.error().empty());
}

TEST(ManagedStateTest, OneValuePerType) {
  ManagedState state;
  EXPECT_TRUE(state.emplace<int>(4));
  // A second value of the same type is refused and the first one kept.
  EXPECT_FALSE(state.emplace<int>(5));
  EXPECT_EQ(*state.get<int>(), 4);
  EXPECT_EQ(state.get<double>(), nullptr);
}

TEST(TaskRuntimeTest, ManyWaitingTasksDoNotHoldThreads) {
  TaskRuntime runtime(2);
  // Run one after another, 200 waits of 50 ms take 10 s; two threads held for each wait need 5 s,
  // above the 3 s allowed.
  constexpr int kTasks = 200;
  std::atomic<int> finished{0};
  std::promise<void> all;
  for (int i = 0; i < kTasks; ++i) {
    // Coroutine lambdas take what they use as parameters: captures would dangle.
    runtime.spawn([](std::atomic<int>& done, std::promise<void>& last) -> asio::awaitable<void> {
      // The wait suspends the coroutine and gives its thread back to the runtime.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
      // The atomic increment means exactly one task sees kTasks and sets the promise, once.
      if (++done == kTasks) last.set_value();
    }(finished, all));
  }
  // Two threads, 200 tasks of 50 ms each: only possible if waiting holds no thread.
  EXPECT_EQ(all.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready);
}

TEST(TaskRuntimeTest, StopDestroysUnfinishedTasks) {
  auto alive = std::make_shared<int>(1);
  // Expires only when the suspended coroutine's frame, which holds the shared_ptr, is destroyed.
  std::weak_ptr<int> watch = alive;
  TaskRuntime runtime(1);
  runtime.spawn([](std::shared_ptr<int> held) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    (void)held;
  }(std::move(alive)));
  runtime.stop();
  EXPECT_TRUE(watch.expired());
  // Spawning after stop is accepted and the work dropped.
  runtime.spawn([] {});  // after stop: dropped, no crash
}

class AppTest : public ::testing::Test {
 protected:
  // The setup hook stores a copy of the App, then runs the test's own setup, if any, and returns
  // its result; without one it returns success.
  void start(SetupStep setup = nullptr) {
    grants.granted = {"plugin:event|listen",
                      "plugin:event|unlisten",
                      "plugin:event|emit",
                      "plugin:event|emit_to",
                      "plugin:app|name",
                      "plugin:app|version",
                      "plugin:app|identifier",
                      "plugin:app|bundle_type",
                      "plugin:app|shell_version",
                      "plugin:app|register_listener",
                      "plugin:app|remove_listener",
                      "plugin:app|supports_multiple_windows"};
    shell.builder->setup([this, setup](App& a) -> Result<void> {
      app.emplace(a);
      return setup ? setup(a) : Result<void>();
    });
    // Records each window event on the main thread; a close request is vetoed and the window
    // hidden while keep_on_close is set.
    shell.builder->on_window_event([this](Window& w, const WindowEventArgs& e) {
      window_events.push_back(w.label());
      if (e.kind() == WindowEventKind::CloseRequested && keep_on_close) {
        e.prevent_close();
        (void)w.hide();
      }
    });
    ShellConfig config;
    config.app = {"Product", "2.3.4", "org.example.product", "deb"};
    config.main_window.title = "Main title";
    config.main_window.url = "index.html";
    config.access = grants.access();
    shell.start(std::move(config));
    page().run_on_main([] {});  // setup has run
    ASSERT_TRUE(app.has_value());
  }
  headless::Driver& page() { return *shell.driver; }
  // Runs fn with the app on the main thread.
  void on_main(const std::function<void(App&)>& fn) {
    // fn is taken by reference; run_on_main returns once the main thread has run it, so the tests
    // treat it as finished.
    page().run_on_main([&] { fn(*app); });
  }

  FakeGrants grants;
  RunningShell shell;
  // Filled by the setup hook, so it is empty until start.
  std::optional<App> app;
  std::vector<std::string> window_events;  // main thread only
  // Close requests are vetoed unless a test clears this.
  bool keep_on_close = true;
};

TEST_F(AppTest, MainWindowIsCreatedFromTheConfiguration) {
  start();
  auto w = page().window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Main title");
  // The relative URL from the config is resolved against the shell's own origin.
  EXPECT_EQ(w->spec.url, page().own_origin() + "/index.html");
  EXPECT_TRUE(w->visible);
}

TEST_F(AppTest, SetupRunsBeforeAnyMessage) {
  std::atomic<bool> setup_done{false};
  std::atomic<bool> seen_before_setup{false};
  shell.builder->invoke_handler([&](App&, InvokeRequest& r) {
    // Records whether a message reached the handler before setup finished.
    if (!setup_done) seen_before_setup = true;
    r.responder.resolve(nullptr);
    return true;
  });
  start([&](App&) -> Result<void> {
    // The delay widens the window in which an early message would be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    setup_done = true;
    return {};
  });
  EXPECT_TRUE(page().invoke("anything").ok());
  EXPECT_FALSE(seen_before_setup);
}

// Work posted from many threads at once reaches the main thread, each thread's in the order it
// was posted; one that throws is logged and stops nothing posted with it; work posted by
// posted work runs after what was already waiting.
TEST_F(AppTest, PostedWorkRunsOnTheMainThreadInOrderAndOneFailureStopsNothing) {
  start();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::pair<int, int>> ran;  // main thread only
  bool off_main = false;
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // Four threads each post 500 tasks at once.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        app->post([&, t, i] {
          off_main = off_main || !app->on_main_thread();
          ran.emplace_back(t, i);
          // The throw comes after the push, so the failing task is still counted in ran.
          if (t == 1 && i == 7) throw std::runtime_error("boom");
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Barrier: posted work queued before it has run.
  page().run_on_main([] {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("posted task failed: boom"), std::string::npos) << err;
  EXPECT_FALSE(off_main);
  // 2000 entries: the throw stopped none of the other tasks.
  ASSERT_EQ(ran.size(), std::size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  // next[t] is the index expected from thread t, so each thread's tasks must appear in posting
  // order.
  for (auto [t, i] : ran) EXPECT_EQ(i, next[t]++) << "thread " << t;

  std::vector<std::string> order;
  // Inside the main thread: first and second are queued, and first queues a third while it runs.
  on_main([&](App& a) {
    a.post([&] {
      order.push_back("first");
      app->post([&] { order.push_back("posted by first"); });
    });
    a.post([&] { order.push_back("second"); });
  });
  page().run_on_main([] {});
  // A second barrier, since the work posted by first may be queued after the first barrier.
  page().run_on_main([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "posted by first"}));
}

// Work posted for a loop that then ends never runs and is let go, not kept with the shell;
// once the loop has ended, posted work is let go at once.
TEST_F(AppTest, WorkPostedForALoopThatEndsIsReleased) {
  start();
  auto held = std::make_shared<int>(0);
  bool ran = false;
  on_main([&](App& a) {
    // The posted closure keeps a copy of held; stopping the loop from inside the main thread
    // leaves it unrun.
    a.post([held, &ran] { ran = true; });
    page().stop();
  });
  shell.stop();
  EXPECT_FALSE(ran);
  // use_count back to 1: the posted closure was destroyed without running.
  EXPECT_EQ(held.use_count(), 1);

  // Posting after the loop has ended drops the work at once.
  app->post([held, &ran] { ran = true; });
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(ran);
}

TEST_F(AppTest, AppServiceAnswersIdentity) {
  start();
  // Each answer comes from config.app and kShellVersion.
  EXPECT_EQ(page().invoke("plugin:app|name").value(), "Product");
  EXPECT_EQ(page().invoke("plugin:app|version").value(), "2.3.4");
  EXPECT_EQ(page().invoke("plugin:app|identifier").value(), "org.example.product");
  EXPECT_EQ(page().invoke("plugin:app|bundle_type").value(), "deb");
  EXPECT_EQ(page().invoke("plugin:app|shell_version").value(), std::string(kShellVersion));
}

TEST_F(AppTest, AppListenersBelongToThePageLoad) {
  start();
  EXPECT_EQ(page().invoke("plugin:app|supports_multiple_windows").value(), true);
  auto add = [&](const char* event, std::uint64_t id) {
    return page().invoke("plugin:app|register_listener", {{"event", event}, {"handler", id}});
  };
  auto remove = [&](const char* event, std::uint64_t id) {
    return page().invoke("plugin:app|remove_listener", {{"event", event}, {"id", id}});
  };
  // Registering returns the handler id it was given.
  EXPECT_EQ(add("back-button", 4).value(), 4);
  // Removing an id that is not registered for that event fails with this message; the repeated
  // removal below shows the earlier one did remove it.
  EXPECT_EQ(remove("other", 4).value(), "no listener 4 is registered for the event other");
  EXPECT_TRUE(remove("back-button", 4).ok());
  EXPECT_EQ(remove("back-button", 4).value(),
            "no listener 4 is registered for the event back-button");

  // Their ids are apart from the page's event handlers: the same id in both stays two.
  ASSERT_EQ(add("ping", 7).value(), 7);
  ASSERT_EQ(page().invoke("plugin:event|listen", {{"event", "ping"}, {"handler", 7}}).value(), 7);
  on_main([](App& a) { EXPECT_TRUE(a.emit("ping", nullptr).ok()); });
  EXPECT_TRUE(page().wait_deliveries("main", 1));
  // One delivery reaches the page for the one handler listening on ping.
  EXPECT_EQ(page().page_deliveries("main").size(), 1u);
  EXPECT_TRUE(page().invoke("plugin:event|unlisten", {{"event", "ping"}, {"eventId", 7}}).ok());
  EXPECT_TRUE(remove("ping", 7).ok());

  // A reload ends them.
  ASSERT_EQ(add("back-button", 5).value(), 5);
  // A reload ends app listeners, so removing 5 afterwards fails.
  page().reload("main");
  EXPECT_FALSE(remove("back-button", 5).ok());
}

TEST_F(AppTest, AppListenerArgumentsAreChecked) {
  start();
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // Each case reports one error; a missing key names the key checked, and remove_listener takes
  // its id from "id", not "handler".
  const Case cases[] = {
      {"register_listener", {{"event", "a b"}, {"handler", 1}}, "invalid event name: a b"},
      {"register_listener", {{"event", ""}, {"handler", 1}}, "invalid event name: "},
      {"register_listener",
       {{"event", "x"}},
       "invalid args `handler` for command `register_listener`: missing required key handler"},
      {"register_listener",
       {{"event", "x"}, {"handler", -1}},
       "invalid args `handler` for command `register_listener`: invalid type: number `-1`, "
       "expected u64"},
      {"register_listener",
       {{"handler", 1}},
       "invalid args `event` for command `register_listener`: missing required key event"},
      {"remove_listener",
       {{"event", "x"}, {"handler", 1}},
       "invalid args `id` for command `remove_listener`: missing required key id"},
  };
  for (const auto& c : cases) {
    auto reply = page().invoke(std::string("plugin:app|") + c.command, c.args);
    EXPECT_FALSE(reply.ok()) << c.args.dump();
    EXPECT_EQ(reply.value(), c.error) << c.args.dump();
  }
}

TEST_F(AppTest, EventsReachListenersUntilUnlisten) {
  start();
  // listen answers with the handler id, which each delivery then carries.
  ASSERT_EQ(page().invoke("plugin:event|listen", {{"event", "ping"}, {"handler", 7}}).value(), 7);
  on_main([](App& a) { EXPECT_TRUE(a.emit("ping", {{"n", 1}}).ok()); });
  on_main([](App& a) { EXPECT_TRUE(a.emit("other", nullptr).ok()); });
  // From another thread: delivered on the main thread.
  EXPECT_TRUE(app->emit("ping", nullptr).ok());
  ASSERT_TRUE(page().wait_deliveries("main", 2));
  auto seen = page().page_deliveries("main");
  ASSERT_EQ(seen.size(), 2u);
  // A delivery carries the event name, the handler id and the payload.
  EXPECT_EQ(Json::parse(seen[0]), Json({{"event", "ping"}, {"id", 7}, {"payload", {{"n", 1}}}}));
  EXPECT_EQ(Json::parse(seen[1])["payload"], nullptr);

  // The page can emit itself; emit_to a different target adds no delivery for main, which is why
  // three remain below.
  EXPECT_TRUE(page().invoke("plugin:event|emit", {{"event", "ping"}, {"payload", 3}}).ok());
  EXPECT_TRUE(
      page().invoke("plugin:event|emit_to", {{"target", "elsewhere"}, {"event", "ping"}}).ok());
  EXPECT_TRUE(page().invoke("plugin:event|unlisten", {{"event", "ping"}, {"eventId", 7}}).ok());
  // After unlisten the emit succeeds but delivers nothing.
  on_main([](App& a) { EXPECT_TRUE(a.emit("ping", nullptr).ok()); });
  seen = page().page_deliveries("main");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(Json::parse(seen[2])["payload"], 3);
}

TEST_F(AppTest, EventArgumentsAreChecked) {
  start();
  EXPECT_FALSE(page().invoke("plugin:event|listen", {{"event", "ping"}}).ok());
  EXPECT_FALSE(page().invoke("plugin:event|listen", {{"event", "a b"}, {"handler", 1}}).ok());
  EXPECT_FALSE(page().invoke("plugin:event|listen", {{"event", 5}, {"handler", 1}}).ok());
  EXPECT_FALSE(page().invoke("plugin:event|listen", {{"event", "x"}, {"handler", -1}}).ok());
  // An empty event name is refused by emit as well.
  EXPECT_FALSE(app->emit("", nullptr).ok());
}

TEST_F(AppTest, EventDeliveryFailureIsReported) {
  start();
  ASSERT_TRUE(page().invoke("plugin:event|listen", {{"event", "ping"}, {"handler", 1}}).ok());
  // The next page delivery fails, and emit returns that error.
  page().fail("deliver_to_page", "page gone");
  on_main([](App& a) { EXPECT_EQ(a.emit("ping", nullptr).error(), "page gone"); });
}

TEST_F(AppTest, CloseRequestCanBePrevented) {
  start();
  // True while keep_on_close vetoes the close; the window is hidden, not removed.
  EXPECT_TRUE(page().request_close("main"));
  EXPECT_FALSE(page().window("main")->visible);
  keep_on_close = false;
  // With the veto cleared, the close goes ahead and the window is gone from both the page and the
  // App.
  EXPECT_FALSE(page().request_close("main"));
  EXPECT_FALSE(page().window("main"));
  on_main([&](App& a) {
    // Three events recorded for main across the two close requests.
    EXPECT_EQ(window_events, (std::vector<std::string>{"main", "main", "main"}));
    EXPECT_FALSE(a.get_window("main"));
  });
}

TEST_F(AppTest, WindowHandleShowsHidesFocuses) {
  start();
  on_main([](App& a) {
    auto w = a.get_window("main");
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->hide().ok());
    EXPECT_FALSE(a.get_window("nope"));
  });
  EXPECT_FALSE(page().window("main")->visible);
  EXPECT_FALSE(page().window("main")->focused);
  on_main([](App& a) {
    auto w = a.get_window("main");
    EXPECT_TRUE(w->show().ok());
    EXPECT_TRUE(w->set_focus().ok());
  });
  EXPECT_TRUE(page().window("main")->visible);
  EXPECT_TRUE(page().window("main")->focused);
  // The next show fails, and show() returns the backend's message.
  page().fail("show_window", "cannot map");
  on_main([](App& a) { EXPECT_EQ(a.get_window("main")->show().error(), "cannot map"); });
}

struct TrayFixture : AppTest {
  void build(std::vector<std::string>* clicks) {
    on_main([&](App& a) {
      // A disabled status item, a separator, then an enabled show item.
      auto status = a.create_menu_item("status", "Status: off", false);
      auto show = a.create_menu_item("show", "Show", true);
      ASSERT_TRUE(status.ok() && show.ok());
      auto menu = a.create_menu({MenuEntry{*status}, a.separator(), MenuEntry{*show}});
      ASSERT_TRUE(menu.ok());
      auto png = decode_png(make_png(4, 4));
      ASSERT_TRUE(png.ok());
      auto tray = a.build_tray(
          TrayIconSpec{"tray-1", std::move(*png), "Tip", std::move(*menu),
                       [clicks](App&, const MenuEvent& e) { clicks->push_back(e.id); }});
      ASSERT_TRUE(tray.ok()) << tray.error();
      // Text changed after the tray is built still reaches the tray's menu.
      EXPECT_TRUE(status->set_text("Status: on").ok());
      item.emplace(*status);
    });
  }
  std::optional<MenuItem> item;
};

TEST_F(TrayFixture, TrayShowsTheMenuAndTakesChanges) {
  start();
  std::vector<std::string> clicks;
  build(&clicks);
  auto tray = page().tray("tray-1");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Tip");
  EXPECT_EQ(tray->icon_width, 4u);
  ASSERT_EQ(tray->menu.size(), 3u);
  EXPECT_EQ(tray->menu[0].text, "Status: on");
  EXPECT_FALSE(tray->menu[0].enabled);
  EXPECT_TRUE(tray->menu[1].separator);
  EXPECT_EQ(tray->menu[2].id, "show");

  page().click_tray_item("tray-1", "show");
  // Neither the disabled item nor an unknown id reaches the click handler.
  page().click_tray_item("tray-1", "status");  // disabled: not an action
  page().click_tray_item("tray-1", "unknown");
  on_main([&](App& a) {
    EXPECT_EQ(clicks, std::vector<std::string>{"show"});
    auto t = a.tray_by_id("tray-1");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->set_tooltip("New tip").ok());
    EXPECT_FALSE(a.tray_by_id("tray-2"));
  });
  EXPECT_EQ(page().tray("tray-1")->tooltip, "New tip");
}

TEST_F(TrayFixture, MenuItemTextFromAnotherThreadArrives) {
  start();
  std::vector<std::string> clicks;
  build(&clicks);
  // Called from the test thread; the change shows up after a main-thread barrier.
  EXPECT_TRUE(item->set_text("from a worker").ok());
  page().run_on_main([] {});
  EXPECT_EQ(page().tray("tray-1")->menu[0].text, "from a worker");
}

TEST_F(AppTest, MenuAndTrayErrors) {
  start();
  on_main([](App& a) {
    // An empty id is refused; duplicate ids are refused only when both items go into one menu.
    EXPECT_FALSE(a.create_menu_item("", "x", true).ok());
    auto one = a.create_menu_item("one", "x", true);
    auto again = a.create_menu_item("one", "y", true);
    EXPECT_EQ(a.create_menu({MenuEntry{*one}, MenuEntry{*again}}).error(),
              "duplicate menu item id: one");
  });
  // The next tray creation fails; the tray is then not findable by its id.
  page().fail("create_tray", "no tray host");
  on_main([](App& a) {
    auto menu = a.create_menu({});
    auto png = decode_png(make_png(1, 1));
    auto tray = a.build_tray(TrayIconSpec{"t", std::move(*png), "", std::move(*menu), nullptr});
    ASSERT_FALSE(tray.ok());
    EXPECT_EQ(tray.error(), "no tray host");
    EXPECT_FALSE(a.tray_by_id("t"));
  });
}

TEST(Services, CoreServiceNames) {
  std::vector<std::string> names;
  for (auto& s : make_core_services()) names.emplace_back(s->name());
  // The core services in the order make_core_services returns them.
  EXPECT_EQ(names, (std::vector<std::string>{"app", "event", "image", "menu", "path", "resources",
                                             "tray", "webview", "window"}));
}

}  // namespace
}  // namespace tavro::shell
