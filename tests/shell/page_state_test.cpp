/*
 * Tests how state tied to one page load is owned and ended: ResourceTable entries keyed by
 * PageRef, channels whose values the page fetches, event listeners, and answers to requests. The
 * ResourceTable tests use a table directly. PageStateTest starts a RunningShell with a handler for
 * make, hold, stream and whoami, then drives it through the headless driver, which invokes
 * commands, reloads, navigates and closes windows. A reload gives a larger page_load, and the
 * tests expect everything of the old load to be released, refused or dropped while the new load
 * works as usual.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "shell/resources.hpp"
#include "shell_fixture.hpp"

namespace tavro::shell {
namespace {

using headless::PageReply;
using testing::FakeGrants;
using testing::RunningShell;

// Counts its own destruction.
struct Probe : Resource {
  // Only a reference to gone is held, so the counter must outlive the Probe.
  explicit Probe(std::atomic<int>& gone) : gone_(gone) {}
  ~Probe() override { ++gone_; }
  std::atomic<int>& gone_;
};
// A second Resource type, used to show that get<T> refuses an id that holds another type.
struct Other : Resource {};

TEST(ResourceTableTest, OwnerGetsAndClosesOthersCannot) {
  ResourceTable table;
  std::atomic<int> gone{0};
  const PageRef page{"main", 5}, other_load{"main", 6}, other_window{"second", 5};
  // Ids are never 0 and differ on each add, even for one page.
  const std::uint64_t rid = table.add(page, std::make_shared<Probe>(gone));
  const std::uint64_t rid2 = table.add(page, std::make_shared<Other>());
  EXPECT_NE(rid, 0u);
  EXPECT_NE(rid, rid2);

  EXPECT_NE(table.get<Probe>(page, rid), nullptr);
  EXPECT_EQ(table.get<Other>(page, rid), nullptr);  // not that kind
  // The same window with another load, or another window with the same load, both fail, so both
  // parts of PageRef must match.
  EXPECT_EQ(table.get<Probe>(other_load, rid), nullptr);
  EXPECT_EQ(table.get<Probe>(other_window, rid), nullptr);
  EXPECT_EQ(table.get<Probe>(page, rid + 1000), nullptr);

  // A foreign id and an unknown id read the same.
  auto foreign = table.close(other_window, rid);
  auto unknown = table.close(page, 999999);
  ASSERT_FALSE(foreign.ok());
  ASSERT_FALSE(unknown.ok());
  // Another page's id gets the same text as an id never issued, so the reply does not tell whether
  // the id exists elsewhere.
  EXPECT_EQ(foreign.error(), unknown_resource_text(rid));
  EXPECT_EQ(unknown.error(), unknown_resource_text(999999));
  // A refused close destroys nothing.
  EXPECT_EQ(gone, 0);

  // The close frees the Probe at once, and a second close of the same id fails.
  EXPECT_TRUE(table.close(page, rid).ok());
  EXPECT_EQ(gone, 1);
  EXPECT_FALSE(table.close(page, rid).ok());
  // rid2 is still held.
  EXPECT_EQ(table.count(page), 1u);
}

TEST(ResourceTableTest, ReleaseEndsThePageAndEveryEarlierLoadOfItsWindow) {
  ResourceTable table;
  std::atomic<int> gone{0};
  const PageRef first{"main", 3}, second{"main", 8}, elsewhere{"other", 2};
  table.add(first, std::make_shared<Probe>(gone));
  table.add(first, std::make_shared<Probe>(gone));
  const auto kept = table.add(second, std::make_shared<Probe>(gone));
  table.add(elsewhere, std::make_shared<Probe>(gone));
  // Load 3 of main ends; load 8 of main and load 2 of other remain.
  table.release(first);
  EXPECT_EQ(gone, 2);
  EXPECT_EQ(table.count(first), 0u);
  EXPECT_NE(table.get<Probe>(second, kept), nullptr);

  // A late add for a released page (a task that finished after a reload) does not
  // outlive it; nor does one for an even older load or for no page at all.
  for (const PageRef& late : {first, PageRef{"main", 1}, PageRef{"main", 0}}) {
    const int before = gone;
    // add still returns a nonzero id, but the resource is gone by the time add returns and the id
    // finds nothing.
    const auto rid = table.add(late, std::make_shared<Probe>(gone));
    EXPECT_NE(rid, 0u);
    EXPECT_EQ(gone, before + 1) << late.page_load;
    EXPECT_EQ(table.get<Probe>(late, rid), nullptr);
  }
  table.release(second);
  table.release(elsewhere);
  // 7 in total: two from the first release, three late adds, then one each for second and
  // elsewhere.
  EXPECT_EQ(gone, 7);
}

// A resource whose destructor uses the table (as one that closes a child would).
struct Reentrant : Resource {
  Reentrant(ResourceTable& t, PageRef p) : table(t), page(std::move(p)) {}
  // Stores count(page) in the shared static seen, recording what the table still held while this
  // destructor ran.
  ~Reentrant() override { seen = table.count(page); }
  ResourceTable& table;
  PageRef page;
  static inline std::size_t seen = 0;
};

TEST(ResourceTableTest, DestructorsRunOutsideTheLock) {
  ResourceTable table;
  const PageRef page{"main", 1};
  table.add(page, std::make_shared<Reentrant>(table, page));
  const auto rid = table.add(page, std::make_shared<Reentrant>(table, page));
  ASSERT_TRUE(table.close(page, rid).ok());  // would deadlock if the lock were held
  // 1 means the closed entry had left the table before its destructor ran, while the other
  // remained.
  EXPECT_EQ(Reentrant::seen, 1u);
  table.release(page);
  // release removed the last entry before destroying it, so the count seen is 0.
  EXPECT_EQ(Reentrant::seen, 0u);
}

TEST(ResourceTableTest, IdsStayUniqueAcrossThreads) {
  ResourceTable table;
  std::atomic<int> gone{0};
  // Four threads on pages of their own each add 2000 resources and close every odd one, so all
  // 8000 ids must differ and 4000 Probes be destroyed.
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Labels w0 to w3 give each thread its own window.
      std::string label = std::to_string(t);
      label.insert(label.begin(), 'w');
      const PageRef page{label, 1};
      for (int i = 0; i < kEach; ++i) {
        ids[t].push_back(table.add(page, std::make_shared<Probe>(gone)));
        if (i % 2) {
          EXPECT_TRUE(table.close(page, ids[t].back()).ok());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kEach);
  // Zero is never handed out.
  EXPECT_EQ(all.count(0), 0u);
  EXPECT_EQ(gone, kThreads * kEach / 2);
}

// Records what the core tells services about ended pages.
class WatchService : public Service {
 public:
  // released_ belongs to the fixture and is read there on the main thread.
  explicit WatchService(std::vector<PageRef>& released) : released_(released) {}
  std::string_view name() const override { return "watch"; }
  // Claims no command, returning false for every request.
  bool handle(App&, std::string_view, InvokeRequest&) override { return false; }
  void page_released(App& app, const PageRef& page) override {
    // Everything of the page is gone by now.
    EXPECT_EQ(app.resources().count(page), 0u);
    // Each ended load is recorded for the tests to compare against the loads they expect.
    released_.push_back(page);
  }

 private:
  std::vector<PageRef>& released_;
};

// Starts a shell whose handler serves the test commands and keeps the App that setup receives. It
// offers helpers to listen, emit, read deliveries and fetch channel values. mutex guards held and
// streams, which both the handler and the test thread touch.
class PageStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grants.granted = {"plugin:event|listen", "plugin:event|unlisten", "plugin:resources|close"};
    shell.builder->service(std::make_unique<WatchService>(released));
    // Returns true for the commands it answers and false for any other.
    shell.builder->invoke_handler([this](App& app, InvokeRequest& request) {
      if (request.command == "make") {  // a resource of the calling page
        // The reply is the new rid, and the Probe belongs to the calling page's load, so a reload
        // frees it.
        request.responder.resolve(
            app.resources().add(request.page, std::make_shared<Probe>(destroyed)));
        return true;
      }
      if (request.command == "hold") {  // answered later by the test
        std::lock_guard lock(mutex);
        // The responder is stored unanswered; the test resolves it later, possibly after the page
        // has ended.
        held.push_back(std::move(request.responder));
        return true;
      }
      if (request.command == "stream") {  // sends `count` values on a channel from a thread
        // Reads the onEvent argument as a channel object; a malformed one yields no channel and a
        // "no channel" rejection.
        auto channel = app.channel(request, "onEvent");
        if (!channel) {
          request.responder.reject("no channel");
          return true;
        }
        // count is 0 when absent.
        const int count = request.object()->value("count", 0);
        std::lock_guard lock(mutex);
        // The thread copies the channel and runs after the reply, so its sends race with the
        // page's fetches. A refused send is counted so tests can require none.
        streams.emplace_back([channel = *channel, count, this] {
          for (int i = 0; i < count; ++i) {
            if (!channel.send(i)) ++refused_sends;
          }
        });
        // The page gets back the id it wrote in __channel__.
        request.responder.resolve(channel->id());
        return true;
      }
      if (request.command == "whoami") {
        // Replies with the window label, the page load and the origin flag, showing which load the
        // request was bound to.
        request.responder.resolve(
            {request.page.window_label, request.page.page_load, request.origin.own()});
        return true;
      }
      return false;
    });
    shell.builder->setup([this](App& a) -> Result<void> {
      // The App is kept so tests can emit events and build channels on the main thread.
      app.emplace(a);
      return {};
    });
    ShellConfig config;
    config.access = grants.access();
    shell.start(std::move(config));
    page().run_on_main([] {});  // setup has run
  }
  headless::Driver& page() { return *shell.driver; }
  // The current load of window main, which grows on each reload.
  std::uint64_t load() { return page().window("main")->page_load; }
  PageReply listen(std::uint64_t handler, std::string event = "tick") {
    return page().invoke("plugin:event|listen", {{"event", event}, {"handler", handler}});
  }
  void emit(const std::string& event = "tick") {
    // Each emit runs on the main thread and must succeed.
    page().run_on_main([&] { EXPECT_TRUE(app->emit(event, nullptr).ok()); });
  }
  std::vector<Json> deliveries() {
    std::vector<Json> out;
    // Every delivery to main's current document is returned. Counts build up until a reload or
    // navigation, as the sizes 1, 2, 3, 3 in the repeated-registration test show.
    for (const auto& text : page().page_deliveries("main")) out.push_back(Json::parse(text));
    return out;
  }

  FakeGrants grants;
  std::vector<PageRef> released;  // main thread
  std::atomic<int> destroyed{0};
  std::mutex mutex;
  // Responders kept by hold, guarded by mutex.
  std::vector<Responder> held;
  // Joins any stream threads still unjoined, so none is running when the fixture's members, the
  // shell among them, are destroyed.
  void TearDown() override {
    std::lock_guard lock(mutex);
    for (auto& t : streams) t.join();
  }
  void join_streams() {
    std::lock_guard lock(mutex);
    for (auto& t : streams) t.join();
    // Clearing stops TearDown from joining the same threads again.
    streams.clear();
  }
  // Fetches the queued values of channel id; with close the channel also ends, and what was still
  // queued comes with the reply.
  PageReply fetch(std::uint64_t id, bool close = false) {
    Json args = {{"id", id}};
    if (close) args["close"] = true;
    return page().invoke(std::string(kChannelFetchCommand), args);
  }

  std::optional<App> app;
  std::vector<std::thread> streams;
  // Sends that a channel refused, counted from the stream threads.
  std::atomic<int> refused_sends{0};
  RunningShell shell;
};

TEST_F(PageStateTest, ChannelValuesArriveInOrderAndOnce) {
  constexpr int kCount = 5000;
  const Json channel = {{"__channel__", 3}};
  // The reply is the channel id the page chose.
  ASSERT_EQ(page().invoke("stream", {{"onEvent", channel}, {"count", kCount}}).value(), 3);
  // Fetch while the sender runs, as the page does on each notice.
  std::vector<int> got;
  // Fetches while the sender runs, for up to 100000 rounds, until all 5000 values have arrived.
  for (int round = 0; round < 100000 && got.size() < kCount; ++round) {
    PageReply reply = fetch(3);
    ASSERT_TRUE(reply.ok()) << reply.text;
    for (const auto& v : reply.value()) got.push_back(v.get<int>());
  }
  join_streams();
  // Collects whatever was queued after the loop's last fetch, once the sender has finished.
  for (const auto& v : fetch(3).value()) got.push_back(v.get<int>());
  ASSERT_EQ(got.size(), std::size_t{kCount});
  // Each value comes once and in order: got[i] == i.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  // A drained channel answers an empty array, not an error.
  EXPECT_EQ(fetch(3).value(), Json::array());
  EXPECT_EQ(refused_sends, 0);

  // The page hears of each batch, not of each value.
  auto notices = deliveries();
  ASSERT_FALSE(notices.empty());
  EXPECT_LE(notices.size(), std::size_t{kCount});
  // A notice carries only the channel id; the values come by fetch.
  for (const auto& n : notices) EXPECT_EQ(n, Json({{"channel", 3}}));
}

TEST_F(PageStateTest, ChannelsEndWhenDroppedOrWithTheirPage) {
  const Json channel = {{"__channel__", 1}};
  ASSERT_TRUE(page().invoke("stream", {{"onEvent", channel}, {"count", 2}}).ok());
  join_streams();
  // Dropped by the page: what was queued comes with the close, then nothing.
  EXPECT_EQ(fetch(1, true).value(), Json({0, 1}));
  // Once closed the id is unknown, and the reply's value is the not-found text.
  EXPECT_EQ(fetch(1).value(), "channel 1 not found");

  ASSERT_TRUE(page().invoke("stream", {{"onEvent", channel}, {"count", 1}}).ok());
  join_streams();
  page().reload("main");
  // The value queued before the reload went with the old page.
  EXPECT_EQ(fetch(1).value(), "channel 1 not found");  // the new page's 1 is not the old one
  ASSERT_TRUE(page().invoke("stream", {{"onEvent", channel}, {"count", 1}}).ok());
  join_streams();
  // The new page's channel 1 holds only its own value.
  EXPECT_EQ(fetch(1).value(), Json({0}));
  EXPECT_EQ(refused_sends, 0);

  // Not channel objects.
  for (const Json& bad : {Json(1), Json("__channel__:1"), Json({{"__channel__", 0}}),
                          Json({{"__channel__", -2}}), Json({{"__channel__", 1}, {"x", 1}})}) {
    EXPECT_EQ(page().invoke("stream", {{"onEvent", bad}, {"count", 1}}).value(), "no channel")
        << bad;
  }
  // Its one value was already fetched and the refused streams sent nothing, so the close returns
  // an empty array.
  EXPECT_EQ(fetch(1, true).value(), Json::array());
  // A missing id, a string id and a non-boolean close are refused.
  for (const Json& args : {Json::object(), Json{{"id", "1"}}, Json{{"id", 1}, {"close", 1}}}) {
    EXPECT_FALSE(page().invoke(std::string(kChannelFetchCommand), args).ok()) << args;
  }
}

TEST_F(PageStateTest, AChannelOfAnEndedPageRefusesValues) {
  std::optional<Channel> kept;
  page().run_on_main([&] {
    InvokeRequest request;
    request.page = PageRef{"main", load()};
    // Channel 9 is made on the main thread for the current load, without the page invoking
    // anything.
    request.args = Json{{"onEvent", {{"__channel__", 9u}}}};
    kept = app->channel(request, "onEvent");
  });
  ASSERT_TRUE(kept);
  // send reports whether the value was taken: true while the page lives.
  EXPECT_TRUE(kept->send(1));
  page().reload("main");
  // After the reload the load has ended, so the send is refused.
  EXPECT_FALSE(kept->send(2));
  // Nor is a channel made for it afterwards.
  page().run_on_main([&] {
    InvokeRequest request;
    // kept->page() still names the ended load.
    request.page = kept->page();
    request.args = Json{{"onEvent", {{"__channel__", 9u}}}};
    EXPECT_FALSE(app->channel(request, "onEvent"));
  });
}

TEST_F(PageStateTest, SubframesCannotFetchChannels) {
  ASSERT_TRUE(page().invoke("stream", {{"onEvent", {{"__channel__", 2}}}, {"count", 1}}).ok());
  join_streams();
  headless::InvokeOptions sub;
  sub.main_frame = false;
  // The access check refuses the fetch when it comes from a subframe.
  EXPECT_EQ(page().invoke(std::string(kChannelFetchCommand), {{"id", 2}}, sub).value(),
            "Command plugin:__channel__|fetch not allowed by ACL");
  // The refused fetch took nothing; the main frame still receives the value.
  EXPECT_EQ(fetch(2).value(), Json({0}));
}

TEST_F(PageStateTest, RequestsCarryTheirPageLoad) {
  const auto first = load();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(page().invoke("whoami").value(), Json({"main", first, true}));
  const auto second = page().reload("main");
  // Each reload returns the new load, larger than the one before.
  EXPECT_GT(second, first);
  EXPECT_EQ(load(), second);
  EXPECT_EQ(page().invoke("whoami").value(), Json({"main", second, true}));
  // Navigating a window that does not exist returns load 0.
  EXPECT_EQ(page().navigate("nowhere", "app://localhost/"), 0u);
}

TEST_F(PageStateTest, ListenersEndWithTheirPage) {
  // The new page numbers its handlers from 1 again, like the old one did.
  ASSERT_TRUE(listen(1).ok());
  ASSERT_TRUE(listen(2).ok());
  page().reload("main");
  emit();
  // The old load's listeners 1 and 2 are gone, so the emit reaches no one.
  EXPECT_TRUE(deliveries().empty());
  ASSERT_TRUE(listen(1).ok());
  emit();
  // Only the new listener 1 hears it.
  EXPECT_EQ(deliveries(),
            (std::vector<Json>{{{"event", "tick"}, {"id", 1}, {"payload", nullptr}}}));

  // Navigation ends the page the way a reload does.
  page().navigate("main", "app://localhost/other.html");
  emit();
  EXPECT_TRUE(deliveries().empty());
}

TEST_F(PageStateTest, RepeatedRegistrationOfOneHandlerDeliversOnce) {
  // Registering id 4 two thousand times still leaves one listener.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(listen(4).ok());
  emit();
  EXPECT_EQ(deliveries().size(), 1u);
  // Re-registered under another event, the id follows it.
  ASSERT_TRUE(listen(4, "tock").ok());
  // tick no longer reaches id 4; only tock is delivered, which brings the count to 2.
  emit("tick");
  emit("tock");
  auto seen = deliveries();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["event"], "tock");
  // Unlisten names the event it was registered for.
  EXPECT_TRUE(page().invoke("plugin:event|unlisten", {{"event", "tick"}, {"eventId", 4}}).ok());
  // The unlisten under tick matched nothing, so tock still delivers, making 3.
  emit("tock");
  EXPECT_EQ(deliveries().size(), 3u);
  EXPECT_TRUE(page().invoke("plugin:event|unlisten", {{"event", "tock"}, {"eventId", 4}}).ok());
  // After the unlisten under tock, nothing more arrives.
  emit("tock");
  EXPECT_EQ(deliveries().size(), 3u);
}

TEST_F(PageStateTest, ResourcesCloseOnlyForTheirPage) {
  const Json rid = page().invoke("make").value();
  // A rid reaches the page as an unsigned number.
  ASSERT_TRUE(rid.is_number_unsigned());
  const Json rid2 = page().invoke("make").value();
  EXPECT_NE(rid, rid2);

  PageReply closed = page().invoke("plugin:resources|close", {{"rid", rid}});
  EXPECT_TRUE(closed.ok()) << closed.text;
  // A successful close answers null and frees the Probe.
  EXPECT_EQ(closed.value(), nullptr);
  EXPECT_EQ(destroyed, 1);
  PageReply again = page().invoke("plugin:resources|close", {{"rid", rid}});
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.value(), unknown_resource_text(rid.get<std::uint64_t>()));

  // A missing, string, negative, fractional or misnamed rid gets one fixed text, and none of these
  // calls frees rid2's Probe.
  for (const Json& args : {Json::object(), Json{{"rid", "1"}}, Json{{"rid", -1}},
                           Json{{"rid", 1.5}}, Json{{"id", rid2}}}) {
    PageReply bad = page().invoke("plugin:resources|close", args);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.value(), "invalid args `rid` for command `close`") << args;
  }
  EXPECT_EQ(destroyed, 1);
}

TEST_F(PageStateTest, AReloadReleasesResourcesAndTellsServices) {
  const auto first = load();
  const Json rid = page().invoke("make").value();
  page().invoke("make");
  page().reload("main");
  // The reload frees both Probes of the old load.
  EXPECT_EQ(destroyed, 2);
  // released is touched only on the main thread, so it is read there.
  page().run_on_main([&] {
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0], (PageRef{"main", first}));
  });
  // The new page cannot name the old page's ids.
  PageReply closed = page().invoke("plugin:resources|close", {{"rid", rid}});
  // The old rid is unknown to the new page and gets the same text as any unknown id.
  EXPECT_EQ(closed.value(), unknown_resource_text(rid.get<std::uint64_t>()));

  // Closing the window ends its page too.
  const auto second = load();
  page().invoke("make");
  // request_close returns false here, yet the page still ends: its Probe is freed and services are
  // told of load second.
  EXPECT_FALSE(page().request_close("main"));
  EXPECT_EQ(destroyed, 3);
  page().run_on_main([&] {
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[1], (PageRef{"main", second}));
  });
}

TEST_F(PageStateTest, MessagesAndAnswersOfAnEndedPageGoNowhere) {
  // Posted by the old document, handled after the new one committed.
  PageMessage stale = page().message("make", Json::object());
  auto pending = page().send_async(page().message("hold", Json::object()));
  ASSERT_TRUE(page().invoke("whoami").ok());  // "hold" has been handled
  page().reload("main");
  // The stale message carries the ended load and is dropped unhandled. Had make run, its Probe
  // would be freed at once like any late add for an ended page, and destroyed would not stay 0.
  EXPECT_EQ(page().send(stale).kind, PageReply::Kind::Dropped);
  EXPECT_EQ(destroyed, 0);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(held.size(), 1u);
    // The handler answers after the reload, so the answer belongs to the ended load.
    held[0].resolve("late");
  }
  // That late answer never reaches the page.
  EXPECT_EQ(pending.wait().kind, PageReply::Kind::Dropped);
  // The new page is answered as usual.
  EXPECT_TRUE(page().invoke("whoami").ok());
}

}  // namespace
}  // namespace tavro::shell
