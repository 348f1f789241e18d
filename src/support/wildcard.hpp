#pragma once

#include <string_view>

namespace tavro::support {

// Shell-style wildcard match over the whole text, case-sensitive: "*" (any run, also empty),
// "?" (one character), bracket classes ("[abc]", "[a-z]", "[!x]" or "[^x]") and backslash
// escapes. An unclosed "[" is a literal. Runs in O(pattern x text) at worst.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace tavro::support
