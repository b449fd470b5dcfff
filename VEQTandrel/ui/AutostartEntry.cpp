/*
 * Turns launch at login on and off by writing, reading and removing one desktop entry file.
 * forCurrentUser() works out the two paths, and an empty path stands for one that could not be
 * found, which the other methods check before use. enable() builds its text through desktopEntry()
 * and execValue(); isEnabled() reads the file afresh on each call, so changes made by other
 * programs are seen. In enable() and disable() an absent result means success.
 */
#include "VEQTandrel/ui/AutostartEntry.h"

#include "VEQTandrel/platform/FileSystem.h"

#include <cstdlib>
#include <sstream>
#include <string_view>
#include <system_error>

namespace veq {

namespace {

// The result is a view into `text` and lives no longer than it. Stripping "\r" lets files with
// CRLF line ends parse too: "true\r" becomes "true".
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::filesystem::path autostartFolder() {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory rules say.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::filesystem::path(config) / "autostart";
    if (const auto home = platform::homeDirectory()) return *home / ".config" / "autostart";
    return {};
}

std::string failure(const std::filesystem::path& path, const std::error_code& error) {
    return path.string() + ": " + error.message();
}

} // namespace

AutostartEntry AutostartEntry::forCurrentUser() {
    const auto folder = autostartFolder();
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // An empty folder must stay empty: appending the file name to it would give a relative path,
    // and the entry would land in the working directory.
    return AutostartEntry(folder.empty() ? folder : folder / kFileName, error ? std::filesystem::path() : executable);
}

AutostartEntry::AutostartEntry(std::filesystem::path file, std::filesystem::path executable)
    : file_(std::move(file)), executable_(std::move(executable)) {}

bool AutostartEntry::isEnabled() const {
    if (file_.empty()) return false;
    const auto content = platform::readRegularFile(file_, kMaxEntryBytes);
    if (!content) return false;
    std::istringstream lines(*content);
    bool inMainGroup = false;
    for (std::string line; std::getline(lines, line);) {
        const auto text = trimmed(line);
        if (text.empty() || text.front() == '#') continue;
        if (text.front() == '[') {
            // Only keys of the main group count. Any other header, such as that of an action
            // group, switches this off again, so a "Hidden=true" below it is passed over.
            inMainGroup = text == "[Desktop Entry]";
            continue;
        }
        const auto equals = text.find('=');
        if (!inMainGroup || equals == std::string_view::npos) continue;
        const auto key = trimmed(text.substr(0, equals));
        const auto value = trimmed(text.substr(equals + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    // Neither key is required: an entry without them counts as enabled, as does a readable empty
    // file.
    return true;
}

std::optional<std::string> AutostartEntry::execValue(const std::string& program) {
    if (program.empty()) return std::nullopt;
    bool needsQuotes = false;
    std::string escaped;
    for (const char c : program) {
        const auto byte = static_cast<unsigned char>(c);
        // A line break would end the entry's line; no other control character belongs in a path either.
        if (byte < 0x20 || byte == 0x7f) return std::nullopt;
        // Quotes are added only when one of these characters occurs: /opt/my app becomes "/opt/my
        // app", while /opt/app stays bare.
        if (std::string_view(" \t\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) needsQuotes = true;
        // Inside quotes these four take a backslash; the string escape rule then doubles every backslash.
        if (c == '"' || c == '`' || c == '$') escaped += R"(\\)";
        // With the character itself added below, one backslash in the path becomes four in the
        // file. A dollar sign gets two backslashes before it, so a$b is written as "a\\$b", quotes
        // included. Reading the file undoes the string escape first and the quoting second.
        if (c == '\\') escaped += R"(\\\)";
        escaped += c;
        // "%" starts a field code.
        if (c == '%') escaped += '%';
    }
    if (!needsQuotes) return escaped;
    return "\"" + escaped + "\"";
}

std::optional<std::string> AutostartEntry::desktopEntry() const {
    const auto exec = execValue(executable_.string());
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Morvane\n"
           "Exec=" +
           *exec +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> AutostartEntry::enable() const {
    if (file_.empty()) return "找不到用户配置目录（HOME 与 XDG_CONFIG_HOME 均不可用）";
    const auto entry = desktopEntry();
    // An executable path that is unknown or holds a control character stops here, before any
    // folder is made or an existing entry is replaced.
    if (!entry) return "无法确定可执行文件路径: " + executable_.string();
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    if (error) return failure(file_.parent_path(), error);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry->data());
    // The call returns an error code, so a true value here means failure.
    if (const auto written = platform::writeFileAtomically(file_, {bytes, entry->size()}))
        return failure(file_, written);
    return std::nullopt;
}

std::optional<std::string> AutostartEntry::disable() const {
    // Without a folder there can be no entry, so there is nothing to undo; enable() reports the
    // same state as an error.
    if (file_.empty()) return std::nullopt;
    std::error_code error;
    // Removing a file that does not exist sets no error, so disabling twice succeeds both times.
    std::filesystem::remove(file_, error);
    if (error) return failure(file_, error);
    return std::nullopt;
}

} // namespace veq
