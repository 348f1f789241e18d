#include "lib/run.hpp"

#include "lib/dispatch.hpp"
#include "lib/tray_events.hpp"
#include "lib/tray_state.hpp"
#include "shell/services.hpp"

namespace tavro::app {

shell::Builder make_builder(std::unique_ptr<shell::Backend> backend, shell::SetupStep setup) {
  shell::Builder builder(std::move(backend));
  builder.shell_name("tavro");
  builder.service(shell::make_link_opener_service())
      .service(shell::make_unavailable_service("sql"))
      .service(shell::make_unavailable_service("http"))
      .service(shell::make_unavailable_service("dialog"))
      .service(shell::make_unavailable_service("fs"))
      .service(shell::make_unavailable_service("updater"));
  builder.manage_emplace<TrayState>();
  builder.invoke_handler(invoke_dispatch);
  builder.setup(std::move(setup));
  builder.on_window_event(on_main_window_event);
  return builder;
}

}  // namespace tavro::app
