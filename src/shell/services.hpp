#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/service.hpp"

namespace tavro::shell {

// The link opener ("shell"): its page script hands a click on a "_blank" link with
// an http, https, mailto or tel address to "plugin:shell|open".
std::unique_ptr<Service> make_link_opener_service();

// A service registered under its name whose commands are not available in this
// build: every call answers an error that names the command.
std::unique_ptr<Service> make_unavailable_service(std::string name);

// The shell's own core services: "app", "event", and the remaining ones by name.
std::vector<std::unique_ptr<Service>> make_core_services();

// The page script of the link opener (a function of the bridge API object).
std::string link_opener_page_script();

}  // namespace tavro::shell
