/*
 * Looks a user up in the password database and returns the home directory as an owned path, or
 * nothing.
 */
#include "VEQTandrel/platform/UserDirectory.h"

#include <pwd.h>

#include <string>
#include <vector>

namespace veq {

namespace platform {

std::optional<std::filesystem::path> homeDirectoryOfUser(std::string_view user) {
    const std::string name(user);
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir)
        return std::nullopt;
    // The path copies the text, because pw_dir points into buffer.
    return std::filesystem::path(found->pw_dir);
}

} // namespace platform

} // namespace veq
