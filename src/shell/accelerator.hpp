#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tavro::shell {

// Turns a key combination as pages write it ("CmdOrCtrl+Shift+K", "Alt+F4",
// "Ctrl+,") into GTK's accelerator syntax ("<Control><Shift>k"). Modifiers:
// CmdOrCtrl / CommandOrControl / CmdOrControl / CommandOrCtrl / Ctrl / Control
// (Control), Shift, Alt / Option, Super / Cmd / Command / Meta (Super); any case.
// Exactly one key, last: a letter, a digit, F1-F24, a named key or one
// punctuation character. The error names what is wrong.
support::Result<std::string> gtk_accelerator(std::string_view accelerator);

}  // namespace tavro::shell
