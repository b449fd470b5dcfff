#include "VEQTandrel/core/DeviceIdentity.h"

#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/core/VEQPaths.h"
#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/platform/FileSystem.h"
#include "VEQTandrel/platform/SecureRandom.h"

#include <boost/json/object.hpp>

#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <system_error>

namespace veq {

namespace {

constexpr std::uint64_t kMaxIdentityFileBytes = 1 << 20;
constexpr const char* kIdentityFileName = "identity.json";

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

} // namespace

std::string DeviceIdentity::hostDisplayName() {
    if (auto info = platform::readRegularFile("/etc/machine-info", kMaxIdentityFileBytes)) {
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

DeviceIdentity::DeviceIdentity() { loadOrCreate(VEQPaths::file(kIdentityFileName)); }

DeviceIdentity::DeviceIdentity(const std::filesystem::path& directory) {
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    loadOrCreate(directory / kIdentityFileName);
}

void DeviceIdentity::loadOrCreate(const std::filesystem::path& path) {
    if (auto content = platform::readRegularFile(path, kMaxIdentityFileBytes)) {
        if (auto object = VEQJson::parseObject(*content)) {
            if (auto id = VEQJson::stringMember(*object, "device_id"); id && !id->empty()) deviceId_ = std::string(*id);
        }
    }
    displayName_ = hostDisplayName();
    if (!deviceId_.empty()) return;

    deviceId_ = newDeviceId();
    boost::json::object record{{"device_id", deviceId_}, {"created_at", UnixTime::nowSeconds()}};
    VEQPaths::writePrivate(VEQJson::serializePretty(record), path);
}

} // namespace veq
