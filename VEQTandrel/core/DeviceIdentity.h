#pragma once

#include "VEQTandrel/platform/Clock.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace veq {

// The machine's stable device id, kept in identity.json in the data directory, and its display name.
class DeviceIdentity {
public:
    static constexpr std::string_view kFileName = "identity.json";

    // Loads identity.json or creates a new id and writes the file; never fails.
    DeviceIdentity();
    // The same on identity.json in `directory` (created when missing, failure ignored); a new file
    // records its creation by `clock`.
    explicit DeviceIdentity(const std::filesystem::path& directory, const platform::Clock& clock = {});

    const std::string& deviceId() const { return deviceId_; }
    const std::string& displayName() const { return displayName_; }

    // PRETTY_HOSTNAME from /etc/machine-info when present, else the host name.
    static std::string hostDisplayName();

private:
    void loadOrCreate(const std::filesystem::path& file, const platform::Clock& clock);

    std::string deviceId_;
    std::string displayName_;
};

} // namespace veq
