/*
 * Assembles the record to advertise: ports, TXT entries and an instance name that fits the label
 * limit. When space is short the name is cut first, since the device id's tail is what tells
 * machines with equal names apart.
 */
#include "VEQTandrel/discovery/BonjourService.h"

#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/platform/Graphemes.h"

namespace veq {

namespace {

constexpr std::size_t kDeviceIdSuffixChars = 6;

// The longest prefix of whole characters that fits `maxBytes`.
std::string_view fitting(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t low = 0;
    std::size_t high = platform::Graphemes::count(text);
    // Binary search over character counts: a prefix of low characters fits, and one longer than
    // high does not.
    while (low < high) {
        // Rounding up makes mid exceed low, so the loop still advances when high is low + 1.
        const std::size_t mid = (low + high + 1) / 2;
        if (platform::Graphemes::prefix(text, mid).size() <= maxBytes)
            low = mid;
        else
            high = mid - 1;
    }
    return platform::Graphemes::prefix(text, low);
}

} // namespace

std::string BonjourService::instanceNameFor(std::string_view name, std::string_view deviceId) {
    const std::string tail = "-" + std::string(platform::Graphemes::suffix(deviceId, kDeviceIdSuffixChars));
    if (tail.size() >= kMaxInstanceNameBytes) return std::string(fitting(tail, kMaxInstanceNameBytes));
    // A 7-byte tail leaves 56 bytes, so a name of 3-byte characters keeps 18 of them (54 bytes).
    return std::string(fitting(name, kMaxInstanceNameBytes - tail.size())) + tail;
}

BonjourService BonjourService::make(std::string_view deviceId, std::string_view fingerprint, std::int32_t port,
                                    std::int32_t wsPort, std::string_view name) {
    BonjourService service;
    service.instanceName = instanceNameFor(name, deviceId);
    service.port = port;
    service.wsPort = wsPort;
    service.txt = {{std::string(VEQ::txtKeyDeviceId), std::string(deviceId)},
                   {std::string(VEQ::txtKeyFingerprint), std::string(fingerprint)},
                   {std::string(VEQ::txtKeyWsPort), std::to_string(wsPort)}};
    return service;
}

} // namespace veq
