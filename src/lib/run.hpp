#pragma once

#include <memory>

#include "shell/backend.hpp"
#include "shell/builder.hpp"

namespace tavro::app {

// Steps 1 to 6 of start-up: the six services in order, an empty TrayState, the
// command dispatch, the setup step and the window-event handler.
shell::Builder make_builder(std::unique_ptr<shell::Backend> backend, shell::SetupStep setup);

}  // namespace tavro::app
