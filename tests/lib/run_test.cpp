/*
 * Tests application start-up and the compiled-in grants. make_builder registers the services,
 * build_manifest_on_startup_thread builds the manifest on a dedicated thread, and run drives the
 * shell; each failure path is a death test that must exit with kStartupExitCode and print a given
 * message. One death test runs a full start and quits from the tray. The Grants fixture starts an
 * AppShell and invokes commands with InvokeOptions varying the sender's page URL, main-frame flag
 * and window label, checking which calls pass the ACL and the exact refusal texts.
 */
#include "lib/run.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "build_settings.hpp"
#include "lib/fatal.hpp"
#include "lib_fixture.hpp"
#include "manifest/grants.hpp"
#include "manifest/panic.hpp"
#include "shell/backends/headless/headless_backend.hpp"
#include "shell/bridge_script.hpp"

namespace tavro::app {
namespace {

using shell::Json;
using testing::AppShell;
using testing::InvokeOptions;
using testing::PageReply;

// The builder alone lists the registered services; the order of this list is part of the contract.
TEST(StartUp, RegistersTheSixServicesInOrder) {
  auto builder = make_builder(std::make_unique<shell::headless::HeadlessBackend>(), nullptr);
  EXPECT_EQ(builder.service_names(),
            (std::vector<std::string>{"shell", "sql", "http", "dialog", "fs", "updater"}));
}

TEST(StartUp, ManifestIsBuiltOnAnEightMebibyteThread) {
  std::size_t stack = 0;
  char name[32] = {};
  bool other_thread = false;
  const auto main_id = std::this_thread::get_id();
  const manifest::AssetIndex index = manifest::AssetIndex::embedded();
  manifest::AppManifest m =
      build_manifest_on_startup_thread(index, [&](const manifest::AssetIndex& i) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
        other_thread = std::this_thread::get_id() != main_id;
        return manifest::create_app_manifest(i);
      });
  // At least the configured size, as the system may round the stack up.
  EXPECT_GE(stack, kStartupStackBytes);
  EXPECT_STREQ(name, "gen-config-init");
  EXPECT_TRUE(other_thread);
  ASSERT_TRUE(m.assets);
  // The manifest indexes every embedded asset and carries a non-empty grant set.
  EXPECT_EQ(m.assets->size(), index.size());
  EXPECT_FALSE(m.grants.granted.empty());
}

TEST(StartUpDeathTest, FailedManifestEndsWith101) {
  // The threadsafe style re-executes the test binary in the child, which suits tests that start
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_with(
                  std::make_unique<shell::headless::HeadlessBackend>(),
                  [](const manifest::AssetIndex&) -> manifest::AppManifest {
                    // A BuildPanic thrown by the factory ends the process with the startup exit
                    // code and the generated-configuration message.
                    throw manifest::BuildPanic("bad version");
                  },
                  setup_app),
              ::testing::ExitedWithCode(kStartupExitCode),
              "the generated configuration failed during its creation");
}

TEST(StartUpDeathTest, ThreadThatCannotBeCreatedEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A stack of 2^62 bytes cannot be allocated, so thread creation fails; the message is followed
  // by the system's cause.
  EXPECT_EXIT(build_manifest_on_startup_thread(manifest::AssetIndex::embedded(),
                                               manifest::create_app_manifest, std::size_t{1} << 62),
              ::testing::ExitedWithCode(kStartupExitCode),
              "unable to create thread with 8MiB stack: ");
}

TEST(StartUpDeathTest, ShellThatCannotStartEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto backend = std::make_unique<shell::headless::HeadlessBackend>();
        backend->driver()->fail("create_window", "no display");
        run(std::move(backend));
      },
      ::testing::ExitedWithCode(kStartupExitCode), "error while running application: no display");
}

TEST(StartUpDeathTest, SetupFailureThroughRunEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto backend = std::make_unique<shell::headless::HeadlessBackend>();
        backend->driver()->fail("create_tray", "no tray host");
        run(std::move(backend));
      },
      ::testing::ExitedWithCode(kStartupExitCode), "Failed to setup app: no tray host");
}

// The whole start: run with the compiled-in manifest, the embedded page and icon;
// the page asks for the status, the user quits from the tray.
TEST(StartUpDeathTest, RunsUntilQuitFromTheTray) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto backend = std::make_unique<shell::headless::HeadlessBackend>();
        auto driver = backend->driver();
        std::thread user([driver] {
          driver->wait_running();
          auto status = driver->invoke("get_runtime_status").value()["status"].get<std::string>();
          auto tray = driver->tray("main-tray");
          auto page = driver->fetch_asset("/");
          std::fprintf(stderr, "status=%s tray=%zu page=%d window=%d\n", status.c_str(),
                       tray ? tray->menu.size() : 0, page ? page->status : 0,
                       driver->window("main") ? 1 : 0);
          driver->click_tray_item("main-tray", "quit");
        });
        user.detach();
        run(std::move(backend));
      },
      ::testing::ExitedWithCode(0), "status=(starting|running) tray=9 page=200 window=1");
}

// The compiled-in grants as the bridge applies them.
class Grants : public ::testing::Test {
 protected:
  void SetUp() override { shell.start(); }
  AppShell shell;
};

TEST_F(Grants, OwnPagesReachOwnCommandsAndGrantedServices) {
  // Default InvokeOptions stand for an own page in the main window's main frame.
  EXPECT_TRUE(shell.page().invoke("get_device_fingerprint").ok());
  EXPECT_EQ(shell.page().invoke("plugin:app|name").value(), "Mekron Tavro Ascendara");
  EXPECT_EQ(shell.page().invoke("plugin:app|version").value(), "1.0.28");
  EXPECT_EQ(shell.page().invoke("plugin:app|tavro_version").value(),
            std::string(shell::kShellVersion));
  // The load command echoes the database string it was given.
  EXPECT_EQ(shell.page().invoke("plugin:sql|load", {{"db", "sqlite::memory:"}}).value(),
            "sqlite::memory:");
}

TEST_F(Grants, RefusalsNameTheCommandAsSent) {
  // Refusal texts quote the command as sent; a granted remote page is still refused an own command
  // like fetch_public.
  const std::string website = "https://" + std::string(settings::kWebsiteHost) + "/play";
  InvokeOptions remote;
  remote.page_url = website;
  EXPECT_EQ(shell.page().invoke("fetch_public", {{"url", website}}, remote).value(),
            "Command fetch_public not allowed by ACL");
  EXPECT_EQ(shell.page().invoke("plugin:window|set_fullscreen").value(),
            "Command plugin:window|set_fullscreen not allowed by ACL");
  EXPECT_EQ(shell.page().invoke("plugin:http|fetch_send").value(),
            "Command plugin:http|fetch_send not allowed by ACL");
  // Service names are matched case-sensitively, and so is the window label Main against main.
  EXPECT_EQ(shell.page().invoke("plugin:SQL|load").value(),
            "Command plugin:SQL|load not allowed by ACL");
  InvokeOptions other_window;
  other_window.window_label = "Main";
  EXPECT_EQ(shell.page().invoke("plugin:app|name", Json::object(), other_window).value(),
            "Command plugin:app|name not allowed by ACL");
  // A granted command from an accepted remote page passes the check.
  EXPECT_EQ(shell.page().invoke("plugin:app|name", Json::object(), remote).value(),
            "Mekron Tavro Ascendara");
  // The same host over http is not an accepted remote page.
  remote.page_url = "http://" + std::string(settings::kWebsiteHost) + "/";
  EXPECT_EQ(shell.page().invoke("plugin:app|name", Json::object(), remote).value(),
            "Command plugin:app|name not allowed by ACL");
}

// The sender's own document decides, never the window's current address.
TEST_F(Grants, RequestsAreJudgedByTheirSender) {
  const std::string own = shell.page().own_origin();  // e.g. "app://localhost"
  const std::string granted = "https://" + std::string(settings::kWebsiteHost) + "/play";
  struct Case {
    std::string url;
    bool main_frame;
    bool own_command;      // get_runtime_status answers
    bool service_command;  // plugin:app|name answers
  };
  std::string upper = own;
  // own_origin must contain "localhost"; otherwise find returns npos and replace throws
  // out_of_range.
  upper.replace(upper.find("localhost"), 9, "LOCALHOST");
  // Own commands answer only an own-origin main frame; a granted remote main frame reaches the
  // service but not own commands; subframes reach nothing. Origins compare exactly, so case, an
  // added port or a longer host each fail.
  const std::vector<Case> cases = {
      {own + "/index.html", true, true, true},
      {own + "/index.html", false, false, false},  // a subframe of an own page
      {"https://foreign.example/", true, false, false},
      {granted, true, false, true},
      {granted, false, false, false},
      {upper + "/", true, false, false},
      {own + ":8080/", true, false, false},
      {own + ".evil.example/", true, false, false},
      {"about:blank", true, false, false},
      {"", true, false, false},
  };
  // The window shows an own page throughout; then a granted remote one.
  for (const std::string& window_url : {own + "/", granted}) {
    // Running the cases under two window addresses shows that the window's current URL changes
    // nothing.
    shell.page().navigate("main", window_url);
    for (const auto& c : cases) {
      InvokeOptions sender;
      sender.page_url = c.url;
      sender.main_frame = c.main_frame;
      const std::string where = c.url + (c.main_frame ? " top" : " sub") + " in " + window_url;
      PageReply own_reply = shell.page().invoke("get_runtime_status", Json::object(), sender);
      EXPECT_EQ(own_reply.ok(), c.own_command) << where;
      if (!c.own_command) {
        EXPECT_EQ(own_reply.value(), "Command get_runtime_status not allowed by ACL") << where;
      }
      PageReply service = shell.page().invoke("plugin:app|name", Json::object(), sender);
      EXPECT_EQ(service.ok(), c.service_command) << where;
      if (!c.service_command) {
        EXPECT_EQ(service.value(), "Command plugin:app|name not allowed by ACL") << where;
      }
    }
  }
}

// The pages that get the bridge and that the window's main frame may show: those
// the seven remote patterns accept, judged as the grants judge them.
TEST_F(Grants, TheBridgeGoesOnlyWhereARemotePatternAccepts) {
  // remote_page is the predicate for where the bridge goes; its patterns must be exactly the
  // manifest's remote pattern texts.
  const shell::BridgeScripts bridge = shell.page().bridge();
  ASSERT_TRUE(bridge.remote_page);
  EXPECT_EQ(bridge.remote_patterns, manifest::remote_pattern_texts());
  const std::string vendor(settings::kContentVendorDomain);
  // A "*." pattern accepts subdomains at any depth but not the bare domain; http, a lookalike host
  // suffix, blob URLs, own pages and non-URLs are rejected.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://" + std::string(settings::kMakerApiHost) + "/session?x=1#y", true},
      {"https://" + std::string(settings::kWebsiteHost) + "/", true},
      {"https://attacker-test." + vendor + "/", true},
      {"https://a.b." + vendor + "/deep/path", true},
      {"https://" + vendor + "/", false},  // the bare domain of a "*." pattern
      {"http://" + std::string(settings::kWebsiteHost) + "/", false},
      {"https://" + std::string(settings::kWebsiteHost) + ".evil.example/", false},
      {"blob:https://" + std::string(settings::kWebsiteHost) + "/0c3a", false},
      {"https://foreign.example/", false},
      {shell.page().own_origin() + "/index.html", false},  // own, not remote
      {"about:blank", false},
      {"not a url", false},
  };
  for (const auto& [url, accepted] : cases) EXPECT_EQ(bridge.remote_page(url), accepted) << url;
  // The page script carries no invoke key at all; only the isolated script holds the driver's key.
  EXPECT_EQ(shell::invoke_key_of(bridge.page), "");
  EXPECT_EQ(bridge.page.find(shell.page().invoke_key()), std::string::npos);
  EXPECT_EQ(shell::invoke_key_of(bridge.isolated), shell.page().invoke_key());
}

TEST_F(Grants, OwnPagesAreServedWithThePolicy) {
  auto page = shell.page().fetch_asset("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  bool has_policy = false;
  // Looks for a Content-Security-Policy header whose value mentions script-src.
  for (const auto& [name, value] : page->headers) {
    has_policy = has_policy || (name == "Content-Security-Policy" &&
                                value.find("script-src") != std::string::npos);
  }
  EXPECT_TRUE(has_policy);
}

// The HTTP scope comes from the grants that allowed the call: scope 1 for own pages and for
// the accepted remote pages alike.
TEST_F(Grants, HttpFsAndUpdaterServicesAnswerUnderTheCompiledInGrants) {
  const std::string cdn = "https://" + std::string(settings::kContentCdnHost) + "/images/a.png";
  InvokeOptions remote;
  remote.page_url = "https://" + std::string(settings::kWebsiteHost) + "/play";
  // Runs once as an own page and once as an accepted remote page; both must get the same scope.
  for (const InvokeOptions& from : {InvokeOptions{}, remote}) {
    auto built = shell.page().invoke("plugin:http|fetch", {{"url", cdn}}, from);
    ASSERT_TRUE(built.ok()) << built.value();
    // An allowed CDN URL yields an unsigned number.
    EXPECT_TRUE(built.value().is_number_unsigned());
    EXPECT_EQ(
        shell.page().invoke("plugin:http|fetch", {{"url", "https://example.com/"}}, from).value(),
        "url not allowed on the configured scope: https://example.com/");
  }
  // With nothing opened, the fs and updater services refuse resource id 1 with their own texts.
  EXPECT_EQ(shell.page().invoke("plugin:fs|read", {{"rid", 1}, {"len", 4}}).value(),
            "no open file has the resource id 1");
  EXPECT_EQ(shell.page().invoke("plugin:updater|install", {{"rid", 1}}).value(),
            "no update has the resource id 1");
}

}  // namespace
}  // namespace tavro::app
