/*
 * Converts a page's "+"-joined key combination into a GTK accelerator string. gtk_accelerator
 * splits the text at "+", maps every part but the last through modifier and the last part through
 * key_name, then joins the modifier tags followed by the key name. kNamedKeys supplies the names
 * that no rule derives. Each rejection returns an error that quotes the input and names the
 * problem.
 */
#include "shell/accelerator.hpp"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace tavro::shell {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 127 valid arguments for std::tolower.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Named keys and punctuation, by their lower-case names, to GDK key names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 52> kNamedKeys = {{
    {"space", "space"},
    {"tab", "Tab"},
    {"enter", "Return"},
    {"return", "Return"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {"plus", "plus"},
    {"minus", "minus"},
    {"equal", "equal"},
    {"comma", "comma"},
    {"period", "period"},
    {"slash", "slash"},
    {"backslash", "backslash"},
    {"semicolon", "semicolon"},
    {"quote", "apostrophe"},
    {"backquote", "grave"},
    {"bracketleft", "bracketleft"},
    {"bracketright", "bracketright"},
    {"printscreen", "Print"},
    {"capslock", "Caps_Lock"},
    {"numlock", "Num_Lock"},
    {"scrolllock", "Scroll_Lock"},
    {"pause", "Pause"},
    {"-", "minus"},
    {"=", "equal"},
    {",", "comma"},
    {".", "period"},
    {"/", "slash"},
    {"\\", "backslash"},
    {";", "semicolon"},
    {"'", "apostrophe"},
    {"`", "grave"},
    {"[", "bracketleft"},
    {"]", "bracketright"},
    {"*", "asterisk"},
    {"#", "numbersign"},
}};

// Returns the GDK modifier tag for a modifier name in any case, or an empty view for any other
// name; the tags are string literals, so the view stays valid.
std::string_view modifier(std::string_view name) {
  const std::string n = lower(name);
  if (n == "cmdorctrl" || n == "commandorcontrol" || n == "cmdorcontrol" || n == "commandorctrl" ||
      n == "ctrl" || n == "control")
    return "<Control>";
  if (n == "shift") return "<Shift>";
  if (n == "alt" || n == "option") return "<Alt>";
  if (n == "super" || n == "cmd" || n == "command" || n == "meta") return "<Super>";
  return {};
}

// Returns the GDK key name, or empty for an unknown key: "K" gives "k", "Digit7" gives "7", "KeyQ"
// gives "q", function keys become F1 to F24, and other names go through kNamedKeys.
std::string key_name(std::string_view name) {
  const std::string n = lower(name);
  if (n.size() == 1 && std::isalnum(static_cast<unsigned char>(n[0]))) return n;
  if (n.size() == 6 && n.starts_with("digit") && std::isdigit(static_cast<unsigned char>(n[5])))
    return n.substr(5);
  if (n.size() == 4 && n.starts_with("key") && std::isalpha(static_cast<unsigned char>(n[3])))
    return n.substr(3);
  // A lone "f" never reaches here because the one-character case above takes it. "F4" gives 4 and
  // "F24" gives 24, while "F0", "F25", "F07" and "Fx" all return empty.
  if (n.size() >= 2 && n.size() <= 3 && n[0] == 'f') {
    int number = 0;
    for (std::size_t i = 1; i < n.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(n[i]))) return {};
      number = number * 10 + (n[i] - '0');
    }
    if (number >= 1 && number <= 24 && n[1] != '0') {
      std::string key(1, 'F');  // not "F" + ...: GCC 12 -O3 warns falsely (restrict)
      key += std::to_string(number);
      return key;
    }
    return {};
  }
  for (const auto& [from, to] : kNamedKeys)
    if (from == n) return std::string(to);
  return {};
}

}  // namespace

support::Result<std::string> gtk_accelerator(std::string_view accelerator) {
  // The prefix of every error, which quotes the input exactly as given.
  const std::string shown = "invalid accelerator \"" + std::string(accelerator) + "\": ";
  if (accelerator.empty()) return support::make_error(shown + "it is empty");
  // Split at "+", keeping a "+" that is itself the key ("Ctrl++").
  std::vector<std::string_view> parts;
  // Trace of "Ctrl++": the "+" at 4 ends the part "Ctrl" and sets start to 5; the "+" at 5 is at
  // start and is the last character, so "+" itself becomes the key part. A "+" at start anywhere
  // else, as in "Ctrl++K" or "+K", is an empty part.
  std::size_t start = 0;
  for (std::size_t i = 0; i < accelerator.size(); ++i) {
    if (accelerator[i] != '+') continue;
    if (i == start) {
      if (i + 1 == accelerator.size()) {
        parts.push_back(accelerator.substr(i, 1));
        start = i + 1;
        break;
      }
      return support::make_error(shown + "an empty part between \"+\"");
    }
    parts.push_back(accelerator.substr(start, i - start));
    start = i + 1;
  }
  if (start < accelerator.size()) parts.push_back(accelerator.substr(start));
  // An input ending in a "+" that was not taken as the key, such as "Ctrl+", leaves start at the
  // end with "Ctrl" as the last part.
  if (start == accelerator.size() && (parts.empty() || parts.back() != "+"))
    return support::make_error(shown + "no key after the last \"+\"");

  std::string out;
  // Every part but the last must be a modifier; a key in that position counts as a second key, so
  // "A+B" fails with "more than one key (A)".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string_view m = modifier(parts[i]);
    if (m.empty()) {
      if (!key_name(parts[i]).empty())
        return support::make_error(shown + "more than one key (" + std::string(parts[i]) + ")");
      return support::make_error(shown + "unknown modifier " + std::string(parts[i]));
    }
    // Duplicates are found by tag, so aliases clash too: "Ctrl+CmdOrCtrl+K" fails because both
    // give <Control>.
    if (out.find(m) != std::string::npos)
      return support::make_error(shown + "modifier " + std::string(parts[i]) + " given twice");
    out += m;
  }
  std::string_view last = parts.back();
  // A literal "+" key maps straight to GDK's "plus", because kNamedKeys lists only the spelled
  // name "plus".
  if (last == "+") {
    out += "plus";
    return out;
  }
  std::string key = key_name(last);
  if (key.empty()) {
    // "Ctrl+Shift" is reported as having only modifiers, not as having an unknown key.
    if (!modifier(last).empty()) return support::make_error(shown + "no key, only modifiers");
    return support::make_error(shown + "unknown key " + std::string(last));
  }
  out += key;
  return out;
}

}  // namespace tavro::shell
