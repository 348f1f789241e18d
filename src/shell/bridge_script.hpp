#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro::shell {

// Precedes the invoke key's string literal in the bridge script, so that an
// in-process test driver can play the page.
inline constexpr std::string_view kInvokeKeyMarker = "/*invoke-key*/";

// The script injected into own pages: a JavaScript function expression of the
// backend's transport. It installs window[global_name] = {invoke(cmd, args) ->
// Promise, listen(event, handler) -> Promise<unlisten>}, with the invoke key kept
// in its closure, then runs each service page script with that object.
std::string build_bridge_script(std::string_view global_name, std::string_view invoke_key,
                                const std::vector<std::string>& service_scripts);

// The key in a script made by build_bridge_script; empty when there is none.
std::string invoke_key_of(std::string_view script);

// A fresh random invoke key (64 hexadecimal digits); empty if no randomness is available.
std::string make_invoke_key();

}  // namespace tavro::shell
