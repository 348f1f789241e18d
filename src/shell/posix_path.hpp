#pragma once

#include <span>
#include <string>
#include <string_view>

// Path texts by POSIX rules, with no file-system access. Where the result of an edge
// case is a matter of convention they answer what Node's path.posix answers.
namespace tavro::shell::posix_path {

bool is_absolute(std::string_view path);

// Drops empty and "." parts and resolves ".." against the part before it ("/.." is
// "/"; a relative path keeps the ".." it cannot resolve). Keeps one trailing "/".
// "" is ".".
std::string normalize(std::string_view path);

// The non-empty parts joined by "/" and normalised; "." when all are empty.
std::string join(std::span<const std::string> parts);

// Works from the last part back to the first absolute one, starting from `cwd` (an
// absolute path) when none is; normalised, without a trailing "/". Empty parts are
// skipped.
std::string resolve(std::span<const std::string> parts, std::string_view cwd);

// Everything before the last part, trailing "/" ignored: "/a/b/" -> "/a", "a" -> ".",
// "/" -> "/", "" -> ".".
std::string dirname(std::string_view path);

// The last part, trailing "/" ignored: "/a/b/" -> "b", "/" -> "". A non-empty `ext`
// that ends the part is taken off, unless it is the whole part.
std::string basename(std::string_view path, std::string_view ext = {});

// The last part's text from its last "." on; "" when it has no "." other than a
// leading one (".bashrc") or is "..". "a." -> ".".
std::string extname(std::string_view path);

}  // namespace tavro::shell::posix_path
