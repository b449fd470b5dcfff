/*
 * Resolves the service's data directory from the environment or the user's home, builds file paths
 * inside it and writes files atomically. Nothing is cached, so a path obtained after an
 * environment change can differ from an earlier one.
 */
#include "VEQTandrel/core/VEQPaths.h"

#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/platform/FileSystem.h"

#include <cstdlib>
#include <system_error>

namespace veq {

namespace VEQPaths {

veq::Result<std::filesystem::path> locateDataDirectory() {
    if (const char* custom = std::getenv(kDataDirVariable); custom && *custom) return std::filesystem::path(custom);
    // A relative XDG_DATA_HOME is passed over, as it would depend on the working directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
        return std::filesystem::path(xdg) / "VEQTandrel";
    if (auto home = platform::homeDirectory()) return *home / ".local" / "share" / "VEQTandrel";
    return VEQError::ioFailed(std::string("找不到数据目录：没有 HOME，用户数据库中也没有当前用户；请用环境变量 ") +
                              kDataDirVariable + " 指定数据目录");
}

std::filesystem::path dataDirectory() {
    auto dir = locateDataDirectory().valueOrThrow();
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

std::filesystem::path file(std::string_view name) { return dataDirectory() / std::string(name); }

bool writePrivate(veq::ByteView bytes, const std::filesystem::path& to) {
    // A set error code means the write failed; the log gets the bare file name, not its directory.
    if (auto ec = platform::writeFileAtomically(to, bytes)) {
        VEQDebug::log("写入失败 " + to.filename().string() + ": " + ec.message());
        return false;
    }
    return true;
}

} // namespace VEQPaths

} // namespace veq
