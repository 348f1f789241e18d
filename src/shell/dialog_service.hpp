#pragma once

#include <memory>

#include "shell/service.hpp"

namespace tavro::shell {

// The dialog service ("dialog"): `message` and `save`, shown by the backend on the
// calling window and answered when the user has closed them.
std::unique_ptr<Service> make_dialog_service();

}  // namespace tavro::shell
