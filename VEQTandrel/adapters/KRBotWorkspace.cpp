/*
 * Derives a short display name for a session's workspace. workspaceName first tries the working
 * directory through workspaceFromPath, and falls back to the directory key, which decodeDirKey
 * unescapes before its dash-separated pieces are searched from the end. Names taken from a folder
 * pass through displayName, so the bot's folders read the same by either route.
 */
#include "VEQTandrel/adapters/KRBotWorkspace.h"

#include "VEQTandrel/platform/FileSystem.h"
#include "VEQTandrel/platform/Graphemes.h"
#include "VEQTandrel/platform/UnicodeText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace veq {

namespace KRBotWorkspace {
namespace {

// Entries must be lowercase: only the name looked up is lowercased before the comparison. The same
// holds for kBotFolderNames.
constexpr std::string_view kContainerNames[] = {"output",    "app",       "src",
                                                "lib",       "dist",      "build",
                                                "public",    "workspace", "default-workspace",
                                                "documents", "desktop",   "kestrune-harness",
                                                "tobmerq"};

constexpr std::string_view kBotFolderNames[] = {"bot-workspace", ".krh-bot-workspace", "krh-bot-workspace"};

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    // The pieces are views into `text`, whose characters must outlive them. "a//b/" gives "a" and
    // "b".
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const auto at = text.find(separator);
        const auto piece = text.substr(0, at);
        if (!piece.empty()) pieces.push_back(piece);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return pieces;
}

// The path with the home directory in front removed, but only where a whole component ends.
std::string_view withoutHome(std::string_view path) {
    const auto home = platform::homeDirectory();
    if (!home) return path;
    std::string_view prefix = home->native();
    // Trailing slashes go, but a home of "/" is kept as it is.
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.remove_suffix(1);
    if (prefix.empty() || !path.starts_with(prefix)) return path;
    const auto rest = path.substr(prefix.size());
    // With the home "/home/al", "/home/al/x" gives "/x", but "/home/alice" is left whole. For the
    // home "/" the slash is already part of the prefix, so the test does not apply.
    if (prefix != "/" && !rest.empty() && rest.front() != '/') return path;
    return rest;
}

bool isHexDigit(std::string_view character) {
    // The size test turns away a digit with a combining mark, which takes several bytes; the cast
    // is needed because isxdigit is undefined for negative values.
    return character.size() == 1 && std::isxdigit(static_cast<unsigned char>(character.front()));
}

} // namespace

bool isContainerName(std::string_view name) {
    const auto lower = platform::UnicodeText::lowercase(name);
    return std::find(std::begin(kContainerNames), std::end(kContainerNames), lower) != std::end(kContainerNames);
}

std::string displayName(std::string_view name) {
    const auto lower = platform::UnicodeText::lowercase(name);
    if (std::find(std::begin(kBotFolderNames), std::end(kBotFolderNames), lower) != std::end(kBotFolderNames))
        return std::string(kBotWorkspace);
    return std::string(name);
}

std::optional<std::string> workspaceFromPath(std::string_view path) {
    // Tested before the split, which would name a path such as "/home/al/.krh/bot/x" after its
    // first folder.
    if (path.find("/.krh/bot/") != std::string_view::npos || path.ends_with("/.krh")) return std::string(kBotWorkspace);
    const auto pieces = splitDroppingEmpty(withoutHome(path), '/');
    // Nothing is left of the home directory itself or of "/"; workspaceName then turns to the
    // directory key.
    if (pieces.empty()) return std::nullopt;
    const auto defaultFolder = std::find(pieces.begin(), pieces.end(), "default-workspace");
    if (defaultFolder != pieces.end()) {
        if (defaultFolder + 1 == pieces.end()) return std::string(kDefaultWorkspace);
        return displayName(*(defaultFolder + 1));
    }
    return displayName(pieces.front());
}

std::string decodeDirKey(std::string_view key) {
    if (key.starts_with("--")) key.remove_prefix(2);
    if (key.ends_with("--")) key.remove_suffix(2);
    std::string out;
    // An escape takes five bytes and yields at most three, so the result never outgrows the key.
    out.reserve(key.size());
    // Walks user-perceived characters: a "~" or a digit that carries a combining mark is not one.
    auto next = [&](std::string_view& rest) {
        const auto character = platform::Graphemes::prefix(rest, 1);
        rest.remove_prefix(character.size());
        return character;
    };
    while (!key.empty()) {
        const auto character = next(key);
        if (character == "~") {
            // Reads ahead on a copy, so that a failed escape consumes only the "~". "~002Fx" gives
            // "/x", while "~zz" stays "~zz".
            std::string_view look = key;
            std::string digits;
            while (digits.size() < 4 && !look.empty()) {
                const auto digit = next(look);
                if (!isHexDigit(digit)) break;
                digits += digit;
            }
            unsigned value = 0;
            if (digits.size() == 4) {
                std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
                // Surrogates are not characters and have no UTF-8 form, so "~D800" is kept as
                // written.
                if (value < 0xD800 || value > 0xDFFF) {
                    platform::UnicodeText::appendUtf8(out, value);
                    key = look;
                    continue;
                }
            }
        }
        out += character;
    }
    return out;
}

std::string workspaceName(const std::optional<std::string>& cwd, const std::optional<std::string>& dirKey) {
    if (cwd && !cwd->empty()) {
        if (auto name = workspaceFromPath(*cwd); name && !name->empty()) return std::move(*name);
    }
    if (!dirKey || dirKey->empty()) return {};
    const auto decoded = decodeDirKey(*dirKey);
    // Has to precede the split at "-", which would break this name into "bot" and "workspace".
    if (platform::UnicodeText::lowercase(decoded).find("bot-workspace") != std::string::npos)
        return std::string(kBotWorkspace);
    const auto pieces = splitDroppingEmpty(decoded, '-');
    if (pieces.empty()) return decoded.empty() ? std::string() : displayName(decoded);
    // Searches from the end for the most specific telling name: "home-al-foo-src" skips "src" and
    // gives "foo". If every piece is generic, as in "app-src", the last one is used.
    const auto named = std::find_if(pieces.rbegin(), pieces.rend(), [](auto piece) { return !isContainerName(piece); });
    return displayName(named != pieces.rend() ? *named : pieces.back());
}

} // namespace KRBotWorkspace

} // namespace veq
