#include "VEQTandrel/app/LaunchPorts.h"

#include <optional>
#include <string>
#include <string_view>

namespace veq {

namespace {

// Longer text cannot be a port; it is not echoed in full either.
constexpr std::size_t kMaxShownChars = 16;

std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// True when the variable is unset, empty or a port (then stored in `port`).
bool readPort(const LaunchPorts::Environment& environment, const char* name, std::uint16_t& port, std::string& bad) {
    const char* value = environment(name);
    if (!value || !*value) return true;
    if (auto parsed = parsePort(value)) {
        port = *parsed;
        return true;
    }
    std::string shown(value);
    if (shown.size() > kMaxShownChars) shown = shown.substr(0, kMaxShownChars) + "…";
    bad = std::string(name) + " 应为 1 到 65535 的端口号，而不是 \"" + shown + "\"";
    return false;
}

} // namespace

veq::Result<LaunchPorts> LaunchPorts::fromEnvironment(const Environment& environment) {
    LaunchPorts ports;
    std::string bad;
    if (!readPort(environment, "VEQ_TANDREL_PORT", ports.port, bad) ||
        !readPort(environment, "VEQ_TANDREL_WS_PORT", ports.wsPort, bad))
        return VEQError::badParams(bad);
    return ports;
}

} // namespace veq
