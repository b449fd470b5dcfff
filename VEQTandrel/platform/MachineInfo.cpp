/*
 * Finds a display name for the machine in firmware files and a short kernel version in what uname
 * reports. Neither function reports an error: the name falls back to a fixed text, and the version
 * to an empty string.
 */
#include "VEQTandrel/platform/MachineInfo.h"

#include "VEQTandrel/platform/FileSystem.h"

#include <sys/utsname.h>

#include <cctype>

namespace veq {

namespace platform {
namespace {

// The files are a few dozen bytes; anything longer is not a name.
constexpr std::uint64_t kMaxDmiNameBytes = 4096;
constexpr const char* kFallbackMachineName = "Linux";

// Strips whitespace and NUL bytes from both ends; text made only of these becomes empty, which
// machineName treats as no name.
std::string trimmed(std::string text) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '\0'; };
    while (!text.empty() && isSpace(text.back()))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && isSpace(text[start]))
        ++start;
    return text.substr(start);
}

} // namespace

std::string machineName(const std::filesystem::path& dmiDirectory) {
    for (const char* file : {"product_name", "board_name"}) {
        // A file that is missing, unreadable, too long or blank just passes the turn to the next
        // one.
        auto content = readRegularFile(dmiDirectory / file, kMaxDmiNameBytes);
        if (!content) continue;
        auto name = trimmed(std::move(*content));
        if (!name.empty()) return name;
    }
    return kFallbackMachineName;
}

std::string kernelMajorMinor() {
    struct utsname names {};
    if (::uname(&names) != 0) return {};
    const std::string release = names.release;
    // "6.1.0-18-amd64" -> "6.1": the first two dot-separated runs of digits.
    std::string out;
    int parts = 0;
    for (std::size_t i = 0; i < release.size() && parts < 2;) {
        std::size_t j = i;
        while (j < release.size() && std::isdigit(static_cast<unsigned char>(release[j])))
            ++j;
        if (j == i) break;
        // The dot is added only once a second run of digits is found, so "6.x" gives "6" and not
        // "6.".
        if (parts == 1) out += '.';
        out.append(release, i, j - i);
        ++parts;
        if (j >= release.size() || release[j] != '.') break;
        i = j + 1;
    }
    return out;
}

} // namespace platform

} // namespace veq
