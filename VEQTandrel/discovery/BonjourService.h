#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veq {

// What this machine advertises: "<name>-<last 6 characters of the device id>" of type "_veq._tcp"
// in "local.", on the server's TCP port, with the TXT entries deviceId, fp and wsPort (the server's
// WebSocket port).
struct BonjourService {
    // DNS-SD's limit for one label, in bytes.
    static constexpr std::size_t kMaxInstanceNameBytes = 63;

    std::string instanceName;
    std::int32_t port = 0;
    std::int32_t wsPort = 0;
    std::vector<std::pair<std::string, std::string>> txt;

    static BonjourService make(std::string_view deviceId, std::string_view fingerprint, std::int32_t port,
                               std::int32_t wsPort, std::string_view name);
    // The name cut at a character boundary so that the whole fits kMaxInstanceNameBytes.
    static std::string instanceNameFor(std::string_view name, std::string_view deviceId);
};

} // namespace veq
