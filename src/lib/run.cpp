/*
 * Assembles and runs the application shell. make_builder registers the services, the managed
 * TrayState, the invoke dispatch, the setup step and the window-event handler. run_with then
 * builds the manifest on its own thread with a chosen stack size and hands it to the builder. Any
 * failure to create that thread, to build the manifest or to run ends the process through
 * startup_failure.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "lib/dispatch.hpp"
#include "lib/fatal.hpp"
#include "lib/setup.hpp"
#include "lib/tray_events.hpp"
#include "lib/tray_state.hpp"
#include "shell/dialog_service.hpp"
#include "shell/fs_service.hpp"
#include "shell/http_service.hpp"
#include "shell/services.hpp"
#include "shell/sql_service.hpp"
#include "shell/updater.hpp"

namespace tavro::app {

shell::Builder make_builder(std::unique_ptr<shell::Backend> backend, shell::SetupStep setup) {
  shell::Builder builder(std::move(backend));
  builder.shell_name("tavro");
  builder.service(shell::make_link_opener_service())
      .service(shell::make_sql_service())
      .service(shell::make_http_service())
      .service(shell::make_dialog_service())
      .service(shell::make_fs_service())
      .service(shell::make_updater_service());
  builder.manage_emplace<TrayState>();
  builder.invoke_handler(invoke_dispatch);
  builder.setup(std::move(setup));
  builder.on_window_event(on_main_window_event);
  return builder;
}

namespace {

struct StartupJob {
  const manifest::AssetIndex* index;
  const ManifestFactory* factory;
  std::optional<manifest::AppManifest> manifest;
};

// Every exception is caught here so that none leaves the thread function. A failure simply leaves
// the manifest empty, and the caller reports it.
void* startup_thread_main(void* arg) {
  auto* job = static_cast<StartupJob*>(arg);
  pthread_setname_np(pthread_self(), "gen-config-init");
  try {
    job->manifest.emplace((*job->factory)(*job->index));
  } catch (const manifest::BuildPanic&) {
    // The builder has already reported what did not parse.
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

manifest::AppManifest build_manifest_on_startup_thread(const manifest::AssetIndex& index,
                                                       const ManifestFactory& factory,
                                                       std::size_t stack_bytes) {
  StartupJob job{&index, &factory, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // The thread is created only if the stack size was accepted; rc then carries whichever call
  // failed.
  if (rc == 0) rc = pthread_create(&thread, &attr, startup_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    startup_failure(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  }
  // The join must come before job is read, because the thread writes into job, which lives on this
  // stack.
  pthread_join(thread, nullptr);
  if (!job.manifest) startup_failure("the generated configuration failed during its creation");
  return std::move(*job.manifest);
}

void run_with(std::unique_ptr<shell::Backend> backend, const ManifestFactory& factory,
              shell::SetupStep setup) {
  // A closed pipe must never end the program.
  std::signal(SIGPIPE, SIG_IGN);
  shell::Builder builder = make_builder(std::move(backend), std::move(setup));
  // Lent to the start-up thread; the manifest keeps its own copy.
  const manifest::AssetIndex index = manifest::AssetIndex::embedded();
  manifest::AppManifest manifest = build_manifest_on_startup_thread(index, factory);
  support::Result<void> ran = builder.run(std::move(manifest));
  if (!ran) startup_failure("error while running application: " + ran.error());
  // Only a backend that can be stopped gets here.
  std::fflush(stdout);
  // Exits without running static destructors or atexit handlers.
  std::_Exit(0);
}

void run(std::unique_ptr<shell::Backend> backend) {
  run_with(std::move(backend), manifest::create_app_manifest, setup_app);
}

}  // namespace tavro::app
