// The "updater" service: check, download, install and download_and_install.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <charconv>
#include <mutex>

#include "manifest/app_manifest.hpp"
#include "shell/app.hpp"
#include "shell/core.hpp"
#include "shell/resources.hpp"
#include "shell/service_args.hpp"
#include "shell/updater.hpp"
#include "support/http.hpp"

namespace tavro::shell {

namespace {

using support::make_error;

// One update that `check` found: what its manifest said and the key it must be
// signed with. A download leaves the package here for install.
struct UpdateResource final : Resource {
  // Taken from the check's manifest; key is the configured key as it was at check time.
  UpdateManifest manifest;
  support::MinisignPublicKey key;
  // Guards busy and package, which the command handler and spawned tasks both touch.
  std::mutex mutex;
  bool busy = false;  // a download or an install runs
  // Set by a successful download and kept for a later install; an install takes its own reference
  // under the mutex.
  std::shared_ptr<const PackageFile> package;
};

// Sends a progress message to the page (one message per call, in order).
using Progress = std::function<void(Json)>;

// Sends to the channel while it lives; a channel the page has dropped takes nothing.
Progress channel_sender(Channel channel) {
  // The send result is ignored, so a dropped channel silently takes nothing.
  return [channel = std::move(channel)](Json value) { (void)channel.send(value); };
}

std::string no_update(std::uint64_t rid) {
  return "no update has the resource id " + std::to_string(rid);
}

// Needs both an application manifest and an "updater" plugin section; each missing piece gives its
// own message.
Result<UpdaterSettings> settings_of(const App& app) {
  const manifest::AppManifest* m = app.manifest();
  if (!m) return make_error("Updater is not configured: no application manifest");
  auto section = m->config.plugins.find("updater");
  if (section == m->config.plugins.end()) {
    return make_error("Updater is not configured: no \"updater\" section");
  }
  auto settings = read_updater_settings(section->second);
  if (!settings) return make_error("Updater is not configured: " + settings.error());
  return settings;
}

// Header names are compared case-insensitively: names whose length is not 14 are skipped, and the
// rest are lowercased for ASCII only. The value must be all digits, so "12 " or "-1" gives nothing
// and the loop goes on to later headers.
std::optional<std::uint64_t> content_length(const std::vector<support::HttpHeader>& headers) {
  for (const auto& h : headers) {
    if (h.name.size() != 14) continue;
    std::string lower;
    for (char c : h.name) lower += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower != "content-length") continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
    if (ec == std::errc() && end == h.value.data() + h.value.size()) return n;
  }
  return std::nullopt;
}

asio::awaitable<void> check_task(App app, UpdaterSettings settings, support::SemVer current,
                                 std::string current_text, PageRef page, Responder responder) {
  std::string last_error;
  // Endpoints are tried in order. Each failure only overwrites last_error, so a rejection reports
  // why the last endpoint failed.
  for (const std::string& endpoint : settings.endpoints) {
    support::HttpRequest request;
    request.url = endpoint;
    auto response = co_await support::http_exchange(std::move(request));
    if (!response) {
      last_error = "Update check failed: " + response.error();
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      last_error =
          "Update check failed: HTTP " + std::to_string(response->status) + " from " + endpoint;
      continue;
    }
    // The body can be an error even with a 2xx status, for example when it was cut short.
    if (!response->body) {
      last_error =
          "Update check failed: the update manifest was cut short: " + response->body.error();
      continue;
    }
    auto found = read_update_manifest(*response->body, current);
    if (!found) {
      last_error = found.error();
      continue;
    }
    // No newer version: resolve null and stop; later endpoints are not tried.
    if (!*found) {
      responder.resolve(nullptr);
      co_return;
    }
    auto update = std::make_shared<UpdateResource>();
    update->manifest = std::move(**found);
    update->key = settings.key;
    Json answer = {
        {"currentVersion", current_text},
        {"version", update->manifest.version},
        {"notes", update->manifest.notes ? Json(*update->manifest.notes) : Json()},
        {"pubDate", update->manifest.pub_date ? Json(*update->manifest.pub_date) : Json()}};
    // Added under the requesting page; download and install find the update by this rid.
    answer["rid"] = app.resources().add(page, update);
    responder.resolve(answer);
    co_return;
  }
  responder.reject(last_error);
}

// Fetches the package into a private file, reporting progress; the package or
// why not.
asio::awaitable<Result<std::shared_ptr<const PackageFile>>> fetch_package(std::string url,
                                                                          Progress progress) {
  auto file = PackageFile::create();
  if (!file) co_return make_error("Download failed: " + file.error());
  auto package = std::make_shared<PackageFile>(std::move(file).value());
  // The chunk callback can only answer true or false, so it leaves the reason for a failed write
  // here.
  auto write_error = std::make_shared<std::string>();

  support::HttpRequest request;
  request.url = url;
  // The header callback sends Started with contentLength, or null when unknown; the chunk callback
  // appends each chunk and sends Progress with its size.
  request.stream = support::HttpBodyStream{
      [progress](int, const std::vector<support::HttpHeader>& headers) {
        auto length = content_length(headers);
        progress(
            {{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json()}}}});
        return true;
      },
      [package, write_error, progress](std::string_view bytes) {
        if (auto written = package->append(bytes); !written) {
          *write_error = written.error();
          return false;
        }
        progress({{"event", "Progress"}, {"data", {{"chunkLength", bytes.size()}}}});
        return true;
      }};
  auto response = co_await support::http_exchange(std::move(request));
  if (!response) co_return make_error("Download failed: " + response.error());
  if (response->status < 200 || response->status > 299) {
    co_return make_error("Download failed: HTTP " + std::to_string(response->status) + " from " +
                         url);
  }
  // A write error is checked before the body result so that its own reason is reported.
  if (!write_error->empty()) co_return make_error("Download failed: " + *write_error);
  if (!response->body) co_return make_error("Download failed: " + response->body.error());
  // Finished is sent only after every check above has passed.
  progress({{"event", "Finished"}});
  co_return std::shared_ptr<const PackageFile>(package);
}

// Verifies and starts the installer, then ends the program; returns only on
// failure.
Result<void> install_package(const App& app, const UpdateResource& update,
                             const PackageFile& package) {
  // The installer is written and verified, then started; app.exit follows only when both steps
  // succeed.
  auto path = write_verified_installer(package, update.key, update.manifest.signature);
  if (!path) return make_error("Install failed: " + path.error());
  if (auto started = start_detached(*path); !started) {
    return make_error("Install failed: " + started.error());
  }
  app.exit(0);
}

// Marks the update busy for one operation; false when another one runs.
bool claim(UpdateResource& update) {
  std::lock_guard lock(update.mutex);
  if (update.busy) return false;
  update.busy = true;
  return true;
}

// An empty package argument keeps any earlier package, so a failed download does not drop one that
// succeeded before.
void release(UpdateResource& update, std::shared_ptr<const PackageFile> package = nullptr) {
  std::lock_guard lock(update.mutex);
  if (package) update.package = std::move(package);
  update.busy = false;
}

// The download's outcome goes to the channel: "Finished" (with then_install the
// program then ends) or "Error" with the reason.
asio::awaitable<void> download_task(App app, std::shared_ptr<UpdateResource> update,
                                    Progress progress, bool then_install) {
  auto package = co_await fetch_package(update->manifest.url, progress);
  if (!package) {
    release(*update);
    progress({{"event", "Error"}, {"data", {{"message", package.error()}}}});
    co_return;
  }
  // On success the program exits inside install_package, so reaching the next lines means the
  // install failed.
  if (then_install) {
    auto installed = install_package(app, *update, **package);
    // The package is kept even after a failed install, so a later "install" command can retry
    // without downloading again.
    release(*update, *package);
    progress({{"event", "Error"}, {"data", {{"message", installed.error()}}}});
    co_return;
  }
  // Download only: the package is stored and busy cleared; fetch_package has already sent
  // Finished.
  release(*update, *package);
}

class UpdaterService final : public Service {
 public:
  std::string_view name() const override { return "updater"; }

  // Returns false only for commands that are not this service's; every other path answers the
  // request and returns true.
  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    const bool download = command == "download";
    const bool install = command == "install";
    const bool both = command == "download_and_install";
    if (command != "check" && !download && !install && !both) return false;
    if (command == "check") {
      auto settings = settings_of(app);
      if (!settings) return reject(request, settings.error());
      const manifest::AppManifest* m = app.manifest();
      // The version text comes from the configuration when set, otherwise from the package
      // version; settings_of has already made sure m is not null.
      app.spawn(check_task(app, std::move(settings).value(), m->package.version,
                           m->config.version_text.value_or(m->package.version.to_string()),
                           request.page, std::move(request.responder)));
      return true;
    }

    ServiceArgs args(request, command);
    auto rid = args.u64("rid");
    if (!rid) return reject(request, rid.error());
    auto update = app.resources().get<UpdateResource>(request.page, *rid);
    if (!update) return reject(request, no_update(*rid));

    if (install) {
      std::shared_ptr<const PackageFile> package;
      {
        // Busy, the package check and marking busy all happen under one lock, so two installs
        // cannot both start.
        std::lock_guard lock(update->mutex);
        if (update->busy)
          return reject(request, "a download or install of this update runs already");
        if (!update->package) return reject(request, "the update has not been downloaded");
        update->busy = true;
        package = update->package;
      }
      // The responder is only ever rejected here, because a successful install ends the program.
      app.spawn([app, update, package, responder = std::move(request.responder)]() mutable {
        auto installed = install_package(app, *update, *package);
        release(*update);
        responder.reject(installed.error());
      });
      return true;
    }

    // The progress goes to a channel the page made (its `channel()` object).
    auto on_event = args.optional("onEvent");
    if (!on_event) return reject(request, on_event.error());
    // onEvent is required, and null counts as missing.
    if (*on_event == nullptr) {
      return reject(request, args.invalid("onEvent", "missing required key onEvent").message);
    }
    auto channel = app.channel(request, "onEvent");
    if (!channel) {
      return reject(request, args.wrong_type("onEvent", **on_event, "a channel").message);
    }
    // Claimed only after all validation, so a rejected request never leaves the update busy.
    if (!claim(*update)) {
      return reject(request, "a download or install of this update runs already");
    }
    app.spawn(download_task(app, update, channel_sender(*channel), both));
    // Resolves at once; the download's outcome arrives over the channel.
    request.responder.resolve(nullptr);
    return true;
  }

 private:
  // Returns true because the request counts as handled even though it was rejected.
  static bool reject(InvokeRequest& request, const std::string& why) {
    request.responder.reject(why);
    return true;
  }
};

}  // namespace

std::unique_ptr<Service> make_updater_service() { return std::make_unique<UpdaterService>(); }

}  // namespace tavro::shell
