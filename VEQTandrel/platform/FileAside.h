#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace veq {

namespace platform {

// Renames `file` to its name followed by `suffix` in the same directory, never replacing anything
// there (a clash adds ".1", ".2", …), and makes a moved file or directory the owner's alone (a link
// is moved as it is, what it points at left untouched). Returns the new path, or an empty path with
// `error` set.
std::filesystem::path moveAside(const std::filesystem::path& file, std::string_view suffix, std::error_code& error);

} // namespace platform

} // namespace veq
