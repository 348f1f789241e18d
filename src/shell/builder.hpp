#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/invoke.hpp"
#include "shell/service.hpp"
#include "support/result.hpp"

namespace tavro::manifest {
struct AppManifest;
}

namespace tavro::shell {

// Called for every request that is not a service command. Returns false when it
// does not know the command; it must then leave the request untouched.
using InvokeHandler = std::function<bool(App&, InvokeRequest&)>;
using SetupStep = std::function<Result<void>(App&)>;
using WindowEventListener = std::function<void(Window&, const WindowEventArgs&)>;

// The capability check that the bridge consults for the requests that need one.
struct AccessControl {
  // Own pages' requests for non-service commands are checked too when true.
  bool lists_own_commands = false;
  // The matching grants, or an error when the request is refused. Unset: every
  // checked request is refused.
  std::function<Result<std::vector<Grant>>(std::string_view command, std::string_view window_label,
                                           std::string_view webview_label, const Origin& origin)>
      authorize;
};

// What the shell needs to start: identity, the main window, the pages and the check.
struct ShellConfig {
  AppInfo app;
  WindowSpec main_window;  // the label defaults to "main"; the URL is the own origin's root
  AssetHandler assets;
  AccessControl access;
  // Pages besides the own ones that may call (the grants' remote patterns, as
  // texts and as a test of a page URL): the bridge goes into them too.
  std::vector<std::string> remote_page_patterns;
  std::function<bool(std::string_view url)> remote_page;
  // The record the configuration came from, kept for the life of the application.
  std::shared_ptr<const manifest::AppManifest> manifest;
};

// The configuration the shell applies for a manifest: the first window to create
// (label "main" unless configured), the asset service with the page policy, the
// capability grants' check, and the identity the core service "app" answers.
ShellConfig shell_config(std::shared_ptr<const manifest::AppManifest> manifest);

// The exit code of a start-up that cannot go on (the setup step failed).
inline constexpr int kStartupFailureExitCode = 101;

// Name of the exempt internal command that hands a page the data of a result channel.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

class Builder {
 public:
  explicit Builder(std::unique_ptr<Backend> backend);
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& service(std::unique_ptr<Service> service);
  template <class T>
  Builder& manage(T value) {
    app().manage(std::move(value));
    return *this;
  }
  template <class T, class... Args>
  Builder& manage_emplace(Args&&... args) {
    app().template manage_emplace<T>(std::forward<Args>(args)...);
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupStep step);
  Builder& on_window_event(WindowEventListener listener);
  // The shell's name as pages and the core service "app" see it ("shell" by default):
  // the page global "__<NAME>__" carries invoke() and listen(), and "<name>_version"
  // is the app command that answers the shell's version.
  Builder& shell_name(std::string name);

  // Applies the configuration, creates the main window, then runs the event loop on
  // the calling thread: its first step is the setup step, whose error is fatal
  // ("Failed to setup app: ..." on standard error, exit code 101). Returns only when
  // the backend's loop ends, or with an error when the shell cannot be created.
  Result<void> run(ShellConfig config);
  // The same with the configuration of the compiled-in manifest, which the shell owns.
  Result<void> run(manifest::AppManifest manifest);

  // Names of the registered services in order (including the core services once run).
  std::vector<std::string> service_names() const;

 private:
  App app() const;
  std::shared_ptr<detail::Core> core_;
};

}  // namespace tavro::shell
