// The updater, HTTP and file-system services through the headless bridge, with the
// application's own grants and a local HTTPS server.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "../support/minisign_keys.hpp"
#include "build_settings.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/fs_service.hpp"
#include "shell/http_service.hpp"
#include "shell/updater.hpp"
#include "shell_fixture.hpp"
#include "test_server.hpp"

namespace tavro::shell {
namespace {

namespace fs = std::filesystem;
using headless::PageReply;
using test::MinisignKeys;
using test::Reply;
using test::TestServer;

// sodium_base64_encoded_len counts a trailing NUL. The buffer is sized with it, and the string is
// then shrunk by one to drop it. For example, 3 bytes give 4 characters plus 1, resized to 4.
std::string base64(std::string_view bin) {
  std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Both the updater endpoint and the package URL use this host, and the test server's handler
// answers them by path.
std::string website(std::string_view path) {
  return "https://" + std::string(settings::kWebsiteHost) + std::string(path);
}

// The keys by which serve_release's replies are found; any other path gets a 404 from serve.
const std::string kEndpointPath = "/releases/latest.json";
const std::string kPackagePath = "/releases/tavro-1.0.29.run";

// The program's services on the headless backend, with the compiled-in manifest whose
// updater section points at the local server and trusts a throw-away key.
class ServiceCalls : public ::testing::Test {
 protected:
  void start(std::optional<nlohmann::ordered_json> section = std::nullopt) {
    // The compiled-in manifest is taken as is, except for its updater section. That section is
    // replaced with the given one or the default, which trusts keys_.
    auto m = manifest::create_app_manifest(manifest::AssetIndex::embedded());
    m.config.plugins["updater"] = section ? *section : updater_section();
    shell_ = std::make_unique<testing::RunningShell>([this](std::unique_ptr<Backend> backend) {
      Builder b(std::move(backend));
      // Only these three services are registered; the path, resource and channel commands come
      // from the builder itself.
      b.service(make_http_service()).service(make_fs_service()).service(make_updater_service());
      // Runs inside the shell and keeps the App so tests can add resources directly, as
      // FsReadAndWriteAnOpenFileWithoutAnyPathScope does.
      b.setup([this](App& a) -> Result<void> {
        app_.emplace(a);
        return {};
      });
      return b;
    });
    shell_->start(shell_config(std::make_shared<const manifest::AppManifest>(std::move(m))));
  }
  // The public key is passed Base64-encoded from its text form. With no endpoints given, the
  // single default is the local endpoint path.
  nlohmann::ordered_json updater_section(std::vector<std::string> endpoints = {}) {
    if (endpoints.empty()) endpoints.push_back(website(kEndpointPath));
    return {
        {"active", true}, {"endpoints", endpoints}, {"pubkey", base64(keys_.public_key_text())}};
  }

  // Serves the manifest for `version` and the package bytes (signed over `signed_bytes`).
  void serve_release(const std::string& version, const std::string& package,
                     std::optional<std::string> signed_bytes = std::nullopt) {
    // signed_bytes lets the signature cover other bytes than the package served, which is how a
    // failing signature is produced.
    std::string signature = base64(keys_.sign(signed_bytes.value_or(package)));
    // Only a linux-x86_64 entry is given; the "no platform" case shows that entry is what the
    // check looks for.
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "Faster decks"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", website(kPackagePath)}, {"signature", signature}}}}}};
    // Each call replaces the whole handler, so earlier replies are gone.
    serve({{kEndpointPath, Reply::text(200, manifest.dump(), "application/json")},
           {kPackagePath, Reply::text(200, package, "application/octet-stream")}});
  }
  void serve(std::map<std::string, Reply> replies) {
    // The replies are moved into the handler, which owns them from then on.
    server_.set_handler([replies = std::move(replies)](const test::ReceivedRequest& r) {
      auto it = replies.find(r.path);
      return it == replies.end() ? Reply::text(404, "not here") : it->second;
    });
  }

  PageReply call(std::string_view command, const Json& args = Json::object()) {
    return shell_->driver->invoke(command, args);
  }
  // The messages of a result channel until its last one ("Finished" or "Error").
  std::vector<Json> channel_messages(std::uint64_t channel) {
    // Each fetch hands out the messages not taken before, so they are appended in order. The
    // 20-second limit and the 5 ms pause bound the wait. A failed fetch or a timeout records a
    // failure and returns what arrived so far.
    std::vector<Json> out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      PageReply got = call(kChannelFetchCommand, {{"id", channel}});
      if (!got.ok()) {
        ADD_FAILURE() << "channel fetch: " << error_of(got);
        return out;
      }
      for (const auto& m : got.value()) out.push_back(m);
      if (!out.empty() && (out.back()["event"] == "Finished" || out.back()["event"] == "Error")) {
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the channel never ended";
    return out;
  }
  // Returns 0 after recording a failure when the check did not find a newer release.
  std::uint64_t checked_update() {
    PageReply update = call("plugin:updater|check");
    EXPECT_TRUE(update.ok() && update.value().is_object()) << error_of(update);
    return update.ok() && update.value().is_object() ? update.value()["rid"].get<std::uint64_t>()
                                                     : 0;
  }
  // The argument by which the page hands over its channel number `id`.
  static Json channel_arg(std::uint64_t id) { return {{"__channel__", id}}; }
  // Starts a download command on a fresh channel of the page; the channel's messages.
  std::vector<Json> download(std::uint64_t rid, const char* command = "plugin:updater|download") {
    // Each download gets a new channel number, so it never sees messages left on an earlier
    // channel.
    const std::uint64_t channel = ++last_channel_;
    PageReply started = call(command, {{"rid", rid}, {"onEvent", channel_arg(channel)}});
    // A started download answers null; its results come only through the channel.
    if (!started.ok() || !started.value().is_null()) {
      ADD_FAILURE() << error_of(started);
      return {};
    }
    return channel_messages(channel);
  }
  std::uint64_t last_channel_ = 0;
  void run_download_and_install(std::uint64_t rid) {
    download(rid, "plugin:updater|download_and_install");
  }

  // Turns any reply into text for comparisons and failure output: unanswered, an unexpected
  // success, or the error string (non-string errors are dumped as JSON).
  static std::string error_of(const PageReply& reply) {
    if (!reply.answered()) return "<not answered>";
    if (reply.ok()) return "<ok: " + reply.value().dump() + ">";
    return reply.value().is_string() ? reply.value().get<std::string>() : reply.value().dump();
  }

  TestServer server_;
  MinisignKeys keys_;
  std::unique_ptr<testing::RunningShell> shell_;
  // Empty until the shell's setup callback fills it.
  std::optional<App> app_;
};

TEST_F(ServiceCalls, CheckAnswersANewerReleaseOnlyWithItsMetadata) {
  // The shell reports 1.0.28 as its current version. By the cases, 1.0.28-rc.2 counts as older
  // than 1.0.28 and 2.0.0-beta.1 as newer.
  start();
  struct Case {
    const char* version;
    bool newer;
  };
  for (Case c : {Case{"1.0.29", true}, Case{"1.0.28", false}, Case{"1.0.27", false},
                 Case{"1.0.28-rc.2", false}, Case{"2.0.0-beta.1", true}}) {
    SCOPED_TRACE(c.version);
    serve_release(c.version, "package");
    PageReply reply = call("plugin:updater|check");
    ASSERT_TRUE(reply.ok()) << error_of(reply);
    Json v = reply.value();
    if (!c.newer) {
      // No newer release is answered with null rather than an error.
      EXPECT_TRUE(v.is_null()) << v.dump();
      continue;
    }
    ASSERT_TRUE(v.is_object()) << v.dump();
    EXPECT_EQ(v["version"], c.version);
    EXPECT_EQ(v["currentVersion"], "1.0.28");
    EXPECT_EQ(v["notes"], "Faster decks");
    EXPECT_EQ(v["pubDate"], "2026-12-01T10:00:00Z");
    // The rid names the found update in later download and install calls.
    EXPECT_TRUE(v["rid"].is_number_unsigned()) << v.dump();
  }
  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_EQ(requests.back().path, kEndpointPath);
}

TEST_F(ServiceCalls, CheckReportsEveryBrokenManifestClearly) {
  start();
  // Served with TruncatedBody, so the body stops before the promised length.
  Reply cut = Reply::text(200, R"({"version": "1.0.29", "platforms": {)");
  cut.mode = Reply::Mode::TruncatedBody;
  struct Case {
    const char* what;
    Reply reply;
    // Compared by prefix, since the cause after the colon depends on how the transfer broke.
    std::string error;  // the start of the error text
  };
  const Case cases[] = {
      {"not found", Reply::text(404, "gone"),
       "Update check failed: HTTP 404 from " + website(kEndpointPath)},
      {"cut short", cut, "Update check failed: the update manifest was cut short: "},
      {"not JSON", Reply::text(200, "<html>"), "Invalid update manifest: not JSON"},
      {"no version", Reply::text(200, R"({"platforms": {}})"),
       "Invalid update manifest: no `version`"},
      {"not semver", Reply::text(200, R"({"version": "1.0"})"),
       "Invalid update manifest: `version` \"1.0\" is not a semantic version"},
      {"no platform",
       Reply::text(200, R"({"version": "1.0.29", "platforms": {"darwin-aarch64": {}}})"),
       "Invalid update manifest: no entry for linux-x86_64 in `platforms`"},
      {"http package", Reply::text(200, R"({"version": "1.0.29", "platforms": {"linux-x86_64":
           {"url": "http://dl.example/p", "signature": "AAAA"}}})"),
       "Invalid update manifest: `platforms.linux-x86_64.url` is not an https URL"},
      {"signature not Base64",
       Reply::text(200, R"({"version": "1.0.29", "platforms": {"linux-x86_64":
           {"url": "https://dl.example/p", "signature": "!!"}}})"),
       "Invalid update manifest: `platforms.linux-x86_64.signature` is not Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve({{kEndpointPath, c.reply}});
    PageReply reply = call("plugin:updater|check");
    ASSERT_TRUE(reply.answered());
    EXPECT_FALSE(reply.ok());
    EXPECT_TRUE(error_of(reply).starts_with(c.error)) << error_of(reply);
  }
}

TEST_F(ServiceCalls, CheckTriesTheEndpointsInTurn) {
  // The first endpoint has no reply and gets a 404, so the check must go on to the second.
  nlohmann::ordered_json section = updater_section({website("/down.json"), website(kEndpointPath)});
  start(section);
  serve_release("1.0.29", "package");
  PageReply reply = call("plugin:updater|check");
  ASSERT_TRUE(reply.ok()) << error_of(reply);
  EXPECT_EQ(reply.value()["version"], "1.0.29");
  auto requests = server_.requests();
  // Exactly two requests: the check stops at the first endpoint that answers.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/down.json");
  EXPECT_EQ(requests[1].path, kEndpointPath);
}

TEST_F(ServiceCalls, UpdaterWithoutAUsableSectionSaysSo) {
  // A section with no endpoints or key is refused before any request is made.
  start(nlohmann::ordered_json{{"active", true}});
  PageReply reply = call("plugin:updater|check");
  EXPECT_TRUE(error_of(reply).starts_with("Updater is not configured: ")) << error_of(reply);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ServiceCalls, DownloadReportsProgressThenInstallRunsTheVerifiedInstaller) {
  // install ends the process, so the whole run happens in a child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe death-test style re-runs this test from the start in a child process. The
  // parent creates the folder and stores it in TAVRO_TEST_INSTALL_DIR; the re-run child finds the
  // variable set and uses the same folder.
  const char* given = std::getenv("TAVRO_TEST_INSTALL_DIR");
  std::string dir;
  if (given) {
    dir = given;
  } else {
    std::string templ = (fs::temp_directory_path() / "tavro-install-test-XXXXXX").string();
    dir = mkdtemp(templ.data());
    setenv("TAVRO_TEST_INSTALL_DIR", dir.c_str(), 1);
  }
  const std::string marker = dir + "/marker";
  // Inside the child, TMPDIR points at the shared folder so the installer lands there. The script
  // writes its path and the modes of itself and its folder to a .part file and then renames it, so
  // the parent never reads a half-written marker. Exit 3 means the check failed, and exit 4 means
  // install did not end the process within 30 seconds. Only install ending the process gives 0.
  EXPECT_EXIT(
      {
        setenv("TMPDIR", dir.c_str(), 1);
        const std::string script =
            "#!/bin/sh\n{ echo \"$0\"; stat -c %a \"$0\"; stat -c %a "
            "\"$(dirname \"$0\")\"; } > '" +
            marker + ".part' && mv '" + marker + ".part' '" + marker + "'\n";
        serve_release("1.0.29", script);
        start();
        PageReply update = call("plugin:updater|check");
        if (!update.ok()) std::_Exit(3);
        std::uint64_t rid = update.value()["rid"];
        run_download_and_install(rid);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "");
  // The installer may still be running after the child exits, so the parent waits up to 1000 × 10
  // ms for the marker.
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(marker));
  std::ifstream in(marker);
  std::string path, file_mode, folder_mode;
  std::getline(in, path);
  std::getline(in, file_mode);
  std::getline(in, folder_mode);
  // The installer ran from its own tavro-update- folder below TMPDIR, with both the file and the
  // folder readable only by their owner.
  EXPECT_TRUE(path.starts_with(dir + "/tavro-update-")) << path;
  EXPECT_EQ(file_mode, "700");
  EXPECT_EQ(folder_mode, "700");
  std::error_code ec;
  fs::remove_all(dir, ec);
  unsetenv("TAVRO_TEST_INSTALL_DIR");
}

TEST_F(ServiceCalls, HttpFetchBuildsRequestsInsideTheScopeAndSendsNothing) {
  start();
  // Five hosts with three paths each should give 15 distinct request ids.
  const std::string hosts[] = {
      std::string(settings::kMakerApiHost), std::string(settings::kWebsiteHost),
      std::string(settings::kContentApiHost), std::string(settings::kContentApicdnHost),
      std::string(settings::kContentCdnHost)};
  std::set<std::uint64_t> rids;
  for (const auto& host : hosts) {
    // Query, fragment and an empty path are all inside the scope.
    for (const std::string path : {"/", "/a/b/c.png?w=10#top", ""}) {
      std::string url = "https://" + host + path;
      SCOPED_TRACE(url);
      PageReply reply = call("plugin:http|fetch", {{"url", url}});
      ASSERT_TRUE(reply.ok()) << error_of(reply);
      ASSERT_TRUE(reply.value().is_number_unsigned());
      rids.insert(reply.value().get<std::uint64_t>());
    }
  }
  EXPECT_EQ(rids.size(), 15u) << "each request its own id";
  // A full request with method, header pairs and a text body is accepted.
  PageReply full =
      call("plugin:http|fetch",
           {{"url", website("/api")},
            {"method", "POST"},
            {"headers", Json::array({Json::array({"Content-Type", "application/json"})})},
            {"body", "{}"}});
  EXPECT_TRUE(full.ok()) << error_of(full);
  // The body may also be an array of byte values 0 to 255.
  PageReply bytes =
      call("plugin:http|fetch", {{"url", website("/api")}, {"method", "PUT"}, {"body", {0, 255}}});
  EXPECT_TRUE(bytes.ok()) << error_of(bytes);

  const std::string vendor(settings::kContentVendorDomain);
  // Each of these is refused: plain http, the bare vendor domain, an unrelated host, the allowed
  // host used as a prefix of another domain, another vendor subdomain, text that is not a URL, and
  // the wss scheme.
  for (const std::string& url : std::vector<std::string>{
           "http://" + std::string(settings::kContentCdnHost) + "/x", "https://" + vendor + "/x",
           "https://evil.example/",
           "https://" + std::string(settings::kContentCdnHost) + ".evil.example/",
           "https://other." + vendor + "/", "not a url",
           "wss://" + std::string(settings::kWebsiteHost) + "/"}) {
    SCOPED_TRACE(url);
    PageReply reply = call("plugin:http|fetch", {{"url", url}});
    EXPECT_EQ(error_of(reply), "url not allowed on the configured scope: " + url);
  }
  // fetch only builds a request, so the local server sees nothing.
  EXPECT_TRUE(server_.requests().empty()) << "fetch sends nothing";
}

TEST_F(ServiceCalls, HttpFetchChecksEveryArgument) {
  start();
  const std::string url = website("/");
  struct Case {
    Json args;
    std::string error;
  };
  // Type errors name the argument. Values of the right types can still fail as an invalid request:
  // a method with a space, a header value containing CRLF, or a header name with a space.
  const Case cases[] = {
      {Json::object(), "invalid args `url` for command `fetch`"},
      {{{"url", 5}}, "invalid args `url` for command `fetch`"},
      {{{"url", url}, {"method", 1}}, "invalid args `method` for command `fetch`"},
      {{{"url", url}, {"headers", Json::array({Json::array({"a", "b", "c"})})}},
       "invalid args `headers` for command `fetch`"},
      {{{"url", url}, {"headers", Json::array({Json::array({"Accept", 1})})}},
       "invalid args `headers` for command `fetch`"},
      {{{"url", url}, {"headers", "Accept: x"}}, "invalid args `headers` for command `fetch`"},
      {{{"url", url}, {"body", {1, 256}}}, "invalid args `body` for command `fetch`"},
      {{{"url", url}, {"body", 3}}, "invalid args `body` for command `fetch`"},
      {{{"url", url}, {"method", "GE T"}}, "invalid request: invalid request method"},
      {{{"url", url}, {"headers", Json::array({Json::array({"X-A", "1\r\nX-B: 2"})})}},
       "invalid request: value of header"},
      {{{"url", url}, {"headers", Json::array({Json::array({"Bad Name", "1"})})}},
       "invalid request: invalid header name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    PageReply reply = call("plugin:http|fetch", c.args);
    EXPECT_TRUE(error_of(reply).starts_with(c.error)) << error_of(reply);
  }
  // fetch_send is not among the granted commands, so the access check refuses it before its
  // arguments matter.
  PageReply later = call("plugin:http|fetch_send", {{"rid", 1}});
  EXPECT_EQ(error_of(later), "Command plugin:http|fetch_send not allowed by ACL");
}

TEST_F(ServiceCalls, FsReadAndWriteTakeOnlyAnOpenFileOfThePage) {
  start();
  PageReply request = call("plugin:http|fetch", {{"url", website("/")}});
  ASSERT_TRUE(request.ok()) << error_of(request);
  const std::uint64_t http_rid = request.value();
  serve_release("1.0.29", "package");
  PageReply update = call("plugin:updater|check");
  ASSERT_TRUE(update.ok()) << error_of(update);
  const std::uint64_t update_rid = update.value()["rid"];

  // Every id a page can name: unknown ones and resources of other kinds alike.
  for (std::uint64_t rid : {std::uint64_t(0), std::uint64_t(999999), http_rid, update_rid}) {
    SCOPED_TRACE(rid);
    const std::string error = "no open file has the resource id " + std::to_string(rid);
    EXPECT_EQ(error_of(call("plugin:fs|read", {{"rid", rid}, {"len", 10}})), error);
    EXPECT_EQ(error_of(call("plugin:fs|write", {{"rid", rid}, {"data", {1, 2}}})), error);
  }
  // And an update answers no file command, nor a request an update command.
  EXPECT_EQ(error_of(call("plugin:updater|install", {{"rid", http_rid}})),
            "no update has the resource id " + std::to_string(http_rid));

  struct Case {
    const char* command;
    Json args;
    const char* key;
  };
  // rid must be a non-negative integer, len an integer, and data an array of bytes 0 to 255, so
  // 300 is refused.
  const Case bad[] = {
      {"read", Json::object(), "rid"},
      {"read", {{"rid", "1"}}, "rid"},
      {"read", {{"rid", -1}, {"len", 1}}, "rid"},
      {"read", {{"rid", 1}}, "len"},
      {"read", {{"rid", 1}, {"len", 1.5}}, "len"},
      {"write", {{"rid", 1}}, "data"},
      {"write", {{"rid", 1}, {"data", "abc"}}, "data"},
      {"write", {{"rid", 1}, {"data", {1, 300}}}, "data"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.args.dump());
    PageReply reply = call(std::string("plugin:fs|") + c.command, c.args);
    EXPECT_TRUE(error_of(reply).starts_with("invalid args `" + std::string(c.key) +
                                            "` for command `" + c.command + "`"))
        << error_of(reply);
  }
}

TEST_F(ServiceCalls, FsReadAndWriteAnOpenFileWithoutAnyPathScope) {
  start();
  // Outside both folders of the fs scope: a held-open file is not judged by it.
  int fds[2];
  // A pipe gives two held-open descriptors outside any folder of the fs scope.
  ASSERT_EQ(::pipe(fds), 0);
  auto window = shell_->driver->window("main");
  ASSERT_TRUE(window);
  // The page reference includes the current page load, so the resources belong to this load of
  // main.
  const PageRef page{"main", window->page_load};
  std::uint64_t writer = 0, reader = 0;
  // The page owns both ends, as if a command had opened them. On the loop: setup, which
  // fills app_, has run there first.
  shell_->driver->run_on_main([&] {
    writer = app_->resources().add(page, std::make_shared<OpenFile>(fds[1]));
    reader = app_->resources().add(page, std::make_shared<OpenFile>(fds[0]));
  });
  PageReply wrote = call("plugin:fs|write", {{"rid", writer}, {"data", {0, 1, 2, 255}}});
  ASSERT_TRUE(wrote.ok()) << error_of(wrote);
  // write answers the number of bytes written.
  EXPECT_EQ(wrote.value(), 4);
  // len 16 is more than the pipe holds, so read returns the 4 bytes that are there.
  PageReply read = call("plugin:fs|read", {{"rid", reader}, {"len", 16}});
  ASSERT_TRUE(read.ok()) << error_of(read);
  EXPECT_EQ(read.value(), Json({0, 1, 2, 255}));
  // One byte over kMaxFsReadBytes is refused as an argument error.
  EXPECT_TRUE(error_of(call("plugin:fs|read", {{"rid", reader}, {"len", kMaxFsReadBytes + 1}}))
                  .starts_with("invalid args `len` for command `read`: "));
}

TEST_F(ServiceCalls, DownloadStreamsThePackageWithProgressInOrder) {
  start();
  // 3 MiB plus 17 bytes in a repeating pattern, so the download is large enough to arrive in
  // several progress messages.
  std::string package(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = char(i * 7 % 256);
  serve_release("1.0.29", package);
  const std::uint64_t rid = checked_update();
  // A fixed channel number chosen here, not taken from last_channel_, since download() is not
  // used.
  const std::uint64_t channel = 7;
  PageReply started =
      call("plugin:updater|download", {{"rid", rid}, {"onEvent", channel_arg(channel)}});
  ASSERT_TRUE(started.ok()) << error_of(started);
  EXPECT_TRUE(started.value().is_null());
  std::vector<Json> messages = channel_messages(channel);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(),
            Json({{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(messages.back(), Json({{"event", "Finished"}}));
  std::uint64_t total = 0;
  // Every message between Started and Finished is Progress, and their chunk lengths add up to the
  // package size.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    ASSERT_EQ(messages[i]["event"], "Progress") << messages[i].dump();
    total += messages[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(total, package.size());
  EXPECT_GT(messages.size(), 3u) << "a package of megabytes arrives in pieces";
  // Each message once: the channel is empty afterwards.
  PageReply again = call(kChannelFetchCommand, {{"id", channel}});
  ASSERT_TRUE(again.ok()) << error_of(again);
  EXPECT_EQ(again.value(), Json::array());
  // Install now has a package (its signature is checked when it runs).
  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, kPackagePath);
}

// The check runs against a good manifest first; then the handler is replaced so that only the
// package path answers, with a broken reply.
TEST_F(ServiceCalls, DownloadFailuresEndTheChannelWithAnError) {
  start();
  Reply cut = Reply::text(200, std::string(100000, 'x'));
  cut.mode = Reply::Mode::TruncatedBody;
  struct Case {
    const char* what;
    Reply package;
    std::string error;
  };
  const Case cases[] = {
      {"not found", Reply::text(404, "gone"),
       "Download failed: HTTP 404 from " + website(kPackagePath)},
      {"cut short", cut, "Download failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve_release("1.0.29", "package");
    const std::uint64_t rid = checked_update();
    serve({{kPackagePath, c.package}});
    std::vector<Json> messages = download(rid);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["event"], "Error");
    EXPECT_TRUE(messages.back()["data"]["message"].get<std::string>().starts_with(c.error))
        << messages.back().dump();
    // A failed download leaves nothing to install.
    EXPECT_EQ(error_of(call("plugin:updater|install", {{"rid", rid}})),
              "the update has not been downloaded");
  }
}

TEST_F(ServiceCalls, InstallRunsNothingForAPackageThatFailsItsSignature) {
  start();
  std::string templ = (fs::temp_directory_path() / "tavro-install-refused-XXXXXX").string();
  const fs::path dir = mkdtemp(templ.data());
  const fs::path marker = dir / "marker";
  const std::string good = "#!/bin/sh\necho ran > '" + marker.string() + "'\n";
  const std::string evil = "#!/bin/sh\necho evil > '" + marker.string() + "'\n";
  // The served script differs from the signed one, so only install's signature check can stop it.
  serve_release("1.0.29", evil, good);
  const std::uint64_t rid = checked_update();
  // The download itself finishes, because the signature is checked when installing, not when
  // downloading.
  ASSERT_EQ(download(rid).back()["event"], "Finished");
  // TMPDIR points at the empty folder during install, so any temporary file install leaves behind
  // would show up there.
  setenv("TMPDIR", dir.c_str(), 1);
  PageReply installed = call("plugin:updater|install", {{"rid", rid}});
  unsetenv("TMPDIR");
  EXPECT_EQ(error_of(installed),
            "Install failed: Signature verification failed: signature does not match the data");
  // The wait gives a script that had been launched time to write the marker.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(marker)) << "nothing was run";
  EXPECT_TRUE(fs::is_empty(dir)) << "nothing was left behind";
  // The program goes on.
  EXPECT_TRUE(call("plugin:updater|check").ok());
  fs::remove_all(dir);
}

TEST_F(ServiceCalls, UpdatesBelongToThePageThatCheckedAndOneOperationRunsAtATime) {
  start();
  serve_release("1.0.29", "package");
  const std::uint64_t rid = checked_update();
  // The package never answers, so the first download stays running.
  Reply hold = Reply::text(200, "package");
  hold.mode = Reply::Mode::NeverAnswer;
  serve({{kPackagePath, hold}});
  const Json on_event = channel_arg(1);
  PageReply first = call("plugin:updater|download", {{"rid", rid}, {"onEvent", on_event}});
  ASSERT_TRUE(first.ok()) << error_of(first);
  // While it runs, a second download, a download_and_install and an install of the same rid are
  // all refused as busy.
  const std::string busy = "a download or install of this update runs already";
  EXPECT_EQ(error_of(call("plugin:updater|download", {{"rid", rid}, {"onEvent", on_event}})), busy);
  EXPECT_EQ(error_of(call("plugin:updater|download_and_install",
                          {{"rid", rid}, {"onEvent", channel_arg(2)}})),
            busy);
  EXPECT_EQ(error_of(call("plugin:updater|install", {{"rid", rid}})), busy);

  // Closed, or left behind by a reload: the id names nothing for the page.
  serve_release("1.0.29", "package");
  // A second check gives a new rid, which is then closed through the resources command and no
  // longer names an update.
  const std::uint64_t closed = checked_update();
  ASSERT_TRUE(call("plugin:resources|close", {{"rid", closed}}).ok());
  EXPECT_EQ(error_of(call("plugin:updater|download", {{"rid", closed}})),
            "no update has the resource id " + std::to_string(closed));
  const std::uint64_t earlier = checked_update();
  // Reloading the page drops the updates it held, so an id from before the reload names nothing.
  shell_->driver->reload("main");
  EXPECT_EQ(error_of(call("plugin:updater|download", {{"rid", earlier}})),
            "no update has the resource id " + std::to_string(earlier));
  // The server is stopped while the first download still waits on it.
  server_.stop();
}

TEST_F(ServiceCalls, UpdaterChecksItsArguments) {
  start();
  struct Case {
    const char* command;
    Json args;
    const char* key;
  };
  // rid must be a non-negative integer; a string, a negative number and a fraction are refused.
  const Case cases[] = {
      {"download", Json::object(), "rid"},
      {"download", {{"rid", "1"}}, "rid"},
      {"install", {{"rid", -3}}, "rid"},
      {"download_and_install", {{"rid", 1.5}}, "rid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    PageReply reply = call(std::string("plugin:updater|") + c.command, c.args);
    EXPECT_TRUE(error_of(reply).starts_with("invalid args `" + std::string(c.key) +
                                            "` for command `" + c.command + "`"))
        << error_of(reply);
  }
  // The progress channel is checked once the update is known; nothing starts without one.
  serve_release("1.0.29", "package");
  const std::uint64_t rid = checked_update();
  // onEvent must be an object whose only key is "__channel__" with a numeric id.
  const Case channel_cases[] = {
      {"download", {{"rid", rid}}, "onEvent"},
      {"download", {{"rid", rid}, {"onEvent", 3}}, "onEvent"},
      {"download_and_install", {{"rid", rid}, {"onEvent", {{"__channel__", "3"}}}}, "onEvent"},
      {"download", {{"rid", rid}, {"onEvent", {{"__channel__", 3}, {"x", 1}}}}, "onEvent"},
  };
  for (const auto& c : channel_cases) {
    SCOPED_TRACE(c.args.dump());
    PageReply reply = call(std::string("plugin:updater|") + c.command, c.args);
    EXPECT_TRUE(error_of(reply).starts_with("invalid args `" + std::string(c.key) +
                                            "` for command `" + c.command + "`"))
        << error_of(reply);
  }
  // The refused calls left the update free, so a proper download still runs to Finished.
  EXPECT_EQ(download(rid).back(), Json({{"event", "Finished"}}));
  EXPECT_EQ(error_of(call("plugin:updater|install", {{"rid", 424242}})),
            "no update has the resource id 424242");
}

}  // namespace
}  // namespace tavro::shell
