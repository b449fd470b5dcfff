#include "VEQTandrel/core/DeviceIdentity.h"

#include "VEQTandrel/core/IdentityFile.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/core/VEQPaths.h"
#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/platform/FileAside.h"
#include "VEQTandrel/platform/FileSystem.h"
#include "VEQTandrel/platform/SecureRandom.h"

#include <boost/json/object.hpp>

#include <unistd.h>

#include <random>
#include <sstream>
#include <system_error>

namespace veq {

namespace {

// The file holds a few short lines; anything longer is not that file.
constexpr std::uint64_t kMaxMachineInfoBytes = 1 << 20;

std::string newDeviceId() {
    if (auto uuid = platform::randomUUIDString()) return *uuid;
    // Without the secure generator a unique id still matters more than an unpredictable one.
    std::random_device device;
    std::ostringstream out;
    for (int i = 0; i < 4; ++i)
        out << std::hex << std::uppercase << device();
    return out.str();
}

std::string unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// Moves an unusable identity.json out of the way before a new one is written; false when it could
// not be moved, and then nothing may be written over it.
bool setAside(const std::filesystem::path& path, std::int64_t now) {
    const auto name = path.filename().string();
    std::error_code ec;
    const auto moved = platform::moveAside(path, ".bad-" + std::to_string(now), ec);
    if (!moved.empty()) {
        VEQDebug::log(name + " 无法使用，已另存为 " + moved.filename().string() + "，生成新的设备 ID");
        return true;
    }
    if (ec == std::errc::no_such_file_or_directory) return true; // gone meanwhile
    VEQDebug::log(name + " 无法使用，且无法另存（" + ec.message() + "），本次使用临时设备 ID，不覆盖原文件");
    return false;
}

} // namespace

std::string DeviceIdentity::hostDisplayName() {
    if (auto info = platform::readRegularFile("/etc/machine-info", kMaxMachineInfoBytes)) {
        std::istringstream lines(*info);
        std::string line;
        while (std::getline(lines, line)) {
            constexpr std::string_view key = "PRETTY_HOSTNAME=";
            if (line.rfind(key, 0) == 0) {
                auto value = unquote(line.substr(key.size()));
                if (!value.empty()) return value;
            }
        }
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
    return "Linux";
}

DeviceIdentity::DeviceIdentity() { loadOrCreate(VEQPaths::file(kFileName), platform::Clock()); }

DeviceIdentity::DeviceIdentity(const std::filesystem::path& directory, const platform::Clock& clock) {
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    loadOrCreate(directory / kFileName, clock);
}

void DeviceIdentity::loadOrCreate(const std::filesystem::path& path, const platform::Clock& clock) {
    const auto reading = IdentityFile::read(path);
    displayName_ = hostDisplayName();
    if (reading.status == IdentityFile::Reading::Status::found) {
        deviceId_ = reading.deviceId;
        return;
    }

    deviceId_ = newDeviceId();
    const auto now = clock.unixSeconds();
    // What is there may be the only record of the id the paired phones know.
    if (reading.status == IdentityFile::Reading::Status::unusable && !setAside(path, now)) return;
    boost::json::object record{{"device_id", deviceId_}, {"created_at", now}};
    VEQPaths::writePrivate(VEQJson::serializePretty(record), path);
}

} // namespace veq
