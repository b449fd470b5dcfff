#include "VEQTandrel/core/VEQPaths.h"

#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/platform/FileSystem.h"

#include <cstdlib>
#include <system_error>

namespace veq {

namespace VEQPaths {

std::filesystem::path dataDirectory() {
    std::filesystem::path dir;
    if (const char* custom = std::getenv("VEQ_TANDREL_DATA_DIR"); custom && *custom) {
        dir = custom;
    } else if (const char* xdg = std::getenv("XDG_DATA_HOME");
               xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
        dir = std::filesystem::path(xdg) / "VEQTandrel";
    } else if (auto home = platform::homeDirectory()) {
        dir = *home / ".local" / "share" / "VEQTandrel";
    } else {
        // Without any home there is no private place to keep secrets; a relative path keeps them out
        // of shared temporary directories.
        dir = std::filesystem::path(".veq-tandrel-data");
    }
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

std::filesystem::path file(std::string_view name) { return dataDirectory() / std::string(name); }

bool writePrivate(veq::ByteView bytes, const std::filesystem::path& to) {
    if (auto ec = platform::writeFileAtomically(to, bytes)) {
        VEQDebug::log("写入失败 " + to.filename().string() + ": " + ec.message());
        return false;
    }
    return true;
}

} // namespace VEQPaths

} // namespace veq
