#pragma once

#include <memory>

#include "shell/service.hpp"

namespace tavro::shell {

// The core service "path": base folders by name and POSIX path texts.
std::unique_ptr<Service> make_path_service();

}  // namespace tavro::shell
