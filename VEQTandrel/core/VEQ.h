/*
 * Holds the protocol's fixed numbers and strings as inline constexpr values, so several sources
 * can include them without clashing definitions. The frame codec takes its size arithmetic from
 * here, and a new VEQFrame its default version.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace veq {

// Compiled-in constants of the VEQ/1 protocol. Nothing overrides them.
namespace VEQ {

inline constexpr std::uint8_t version = 1;
inline constexpr std::uint16_t port = 6769;
inline constexpr std::uint16_t wsPort = 6770;
inline constexpr std::string_view serviceType = "_veq._tcp";
inline constexpr std::uint8_t frameHandshake = 1;
inline constexpr std::uint8_t frameBinary = 3;
// Compared with the length field, not the payload, so the largest payload encode accepts is
// 1048573 bytes.
inline constexpr std::int64_t maxFrameBytes = 1048576;
// The 4 length bytes plus the 3 that frameLengthExtra counts.
inline constexpr std::int64_t frameHeaderBytes = 7;
inline constexpr std::int64_t frameLengthExtra = 3;
inline constexpr std::string_view hkdfInfoC2S = "VEQ/1 c2s";
inline constexpr std::string_view hkdfInfoS2C = "VEQ/1 s2c";
inline constexpr std::int64_t sessionKeyBytes = 32;
inline constexpr std::int64_t gcmNonceBytes = 12;
inline constexpr std::string_view txtKeyDeviceId = "deviceId";
inline constexpr std::string_view txtKeyFingerprint = "fp";
inline constexpr std::string_view txtKeyWsPort = "wsPort";
inline constexpr std::string_view pairScheme = "veq";
inline constexpr std::string_view pairHost = "pair";
inline constexpr double pairTtlSeconds = 300.0;
inline constexpr std::int64_t pairNonceBytes = 16;

} // namespace VEQ

} // namespace veq
