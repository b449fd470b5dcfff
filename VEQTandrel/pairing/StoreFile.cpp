#include "VEQTandrel/pairing/StoreFile.h"

#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQPaths.h"
#include "VEQTandrel/platform/FileAside.h"
#include "VEQTandrel/platform/FileSystem.h"

#include <system_error>

namespace veq {

StoreFile::StoreFile(std::filesystem::path path, platform::Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

std::filesystem::path StoreFile::inDirectory(const std::filesystem::path& directory, std::string_view name) {
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    return directory / std::string(name);
}

std::optional<std::string> StoreFile::read() {
    auto content = platform::readRegularFile(path_, kMaxFileBytes);
    if (!content) {
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(path_, ec);
        // Anything at the path that cannot be loaded (too large, unreadable, not a regular file)
        // still holds what may be the only copy of the records.
        if (!ec && status.type() != std::filesystem::file_type::not_found) markDamaged();
    }
    return content;
}

void StoreFile::markDamaged() {
    std::lock_guard lock(writeMutex_);
    damaged_ = true;
}

bool StoreFile::setAsideIfDamaged() {
    if (!damaged_) return true;
    const auto name = path_.filename().string();
    const auto suffix = ".bad-" + std::to_string(clock_.unixSeconds());
    std::error_code ec;
    const auto moved = platform::moveAside(path_, suffix, ec);
    if (moved.empty()) {
        if (ec == std::errc::no_such_file_or_directory) {
            damaged_ = false; // someone removed it meanwhile: nothing left to protect
            return true;
        }
        VEQDebug::log(name + " 无法解析，且无法另存（" + ec.message() + "），本次不写入以免覆盖原记录");
        return false;
    }
    damaged_ = false;
    VEQDebug::log(name + " 无法解析，已另存为 " + moved.filename().string() + "，从空记录开始");
    return true;
}

bool StoreFile::persist(const std::function<Snapshot()>& take) {
    std::lock_guard lock(writeMutex_);
    auto snapshot = take();
    if (snapshot.generation <= writtenGeneration_) return true; // a newer snapshot is already on disk
    if (!setAsideIfDamaged()) return false;
    if (!VEQPaths::writePrivate(snapshot.text, path_)) return false;
    writtenGeneration_ = snapshot.generation;
    return true;
}

} // namespace veq
