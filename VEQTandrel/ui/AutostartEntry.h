#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace veq {

// Launch at login the way freedesktop sessions do it: a desktop entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) that runs this executable.
class AutostartEntry final {
public:
    static constexpr const char* kFileName = "veq-tandrel.desktop";
    // A larger file in that place is not ours and is not read.
    static constexpr std::uint64_t kMaxEntryBytes = 64 * 1024;

    // The entry for the running executable in the current user's autostart folder.
    static AutostartEntry forCurrentUser();

    // `file` empty: there is no autostart folder to use; `executable` empty: unknown.
    AutostartEntry(std::filesystem::path file, std::filesystem::path executable);

    // True when the entry exists and a session would run it (not Hidden=true, not
    // X-GNOME-Autostart-enabled=false).
    bool isEnabled() const;
    // Writes the entry atomically, making the folder when it is missing. Why it failed, or absent.
    std::optional<std::string> enable() const;
    // Removes the entry. Why it failed, or absent.
    std::optional<std::string> disable() const;

    // The desktop entry that enable() writes; absent when the executable's path cannot be written
    // into one.
    std::optional<std::string> desktopEntry() const;
    // The Exec= value that runs `program`: quoted and escaped where the desktop entry rules ask for it.
    static std::optional<std::string> execValue(const std::string& program);

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::filesystem::path executable_;
};

} // namespace veq
