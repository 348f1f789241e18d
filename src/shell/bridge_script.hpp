#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"

namespace tavro::shell {

// Precedes the invoke key's string literal in the bridge script, so that an
// in-process test driver can play the page.
inline constexpr std::string_view kInvokeKeyMarker = "/*invoke-key*/";

// The bridge, in two halves. `page` runs with the page's own scripts: it
// installs window[global_name] = {invoke(cmd, args) -> Promise, listen(event,
// handler) -> Promise<unlisten>} and runs each service page script with that
// object; it holds no key. `isolated` is a function expression of the backend's
// transport ({post(text) -> Promise, listen(callback)}) for a script world page
// script cannot reach: it holds the invoke key and posts each request as
// {"key", "cmd", "args" | "bytes", "url": its document's URL, "main": whether that
// document is the top frame}. The halves talk over DOM events with JSON texts.
BridgeScripts build_bridge_scripts(std::string_view global_name, std::string_view invoke_key,
                                   const std::vector<std::string>& service_scripts);

// The key in an isolated half made by build_bridge_scripts; empty when there is none.
std::string invoke_key_of(std::string_view script);

// A fresh random invoke key (64 hexadecimal digits); empty if no randomness is available.
std::string make_invoke_key();

}  // namespace tavro::shell
