#pragma once

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/core/VEQ.h"

#include <optional>
#include <string>

namespace veq {

// One protocol frame: a 4-byte big-endian length (payload + 3), version, type, flags, payload.
struct VEQFrame {
    std::uint8_t version = VEQ::version;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    veq::Bytes payload;

    VEQFrame() = default;
    VEQFrame(std::uint8_t type_, veq::Bytes payload_) : type(type_), payload(std::move(payload_)) {}
    VEQFrame(std::uint8_t version_, std::uint8_t type_, std::uint8_t flags_, veq::Bytes payload_)
        : version(version_), type(type_), flags(flags_), payload(std::move(payload_)) {}

    // The payload as UTF-8 text; absent when it is not valid UTF-8.
    std::optional<std::string> text() const;

    friend bool operator==(const VEQFrame&, const VEQFrame&) = default;
};

} // namespace veq
