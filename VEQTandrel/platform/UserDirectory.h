#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace veq {

namespace platform {

// The home directory of the named user from the password database; absent when there is no such
// user.
std::optional<std::filesystem::path> homeDirectoryOfUser(std::string_view user);

} // namespace platform

} // namespace veq
