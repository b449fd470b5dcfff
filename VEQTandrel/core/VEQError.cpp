/*
 * Builds the protocol's error values. Each factory passes its kind and whatever extra it needs, a
 * detail or a length, to the private constructor, which composes the description there and then.
 * code() maps the kind to its wire name and also supplies the start of most descriptions.
 */
#include "VEQTandrel/core/VEQError.h"

namespace veq {

// The text is stored rather than built on demand because what() is noexcept and returns a pointer
// into it.
VEQError::VEQError(Kind kind, std::string detail, std::int64_t length)
    : kind_(kind), detail_(std::move(detail)), length_(length) {
    switch (kind_) {
    // A length of 2000000 gives FRAME_TOO_LARGE(2000000).
    case Kind::frameTooLarge: description_ = "FRAME_TOO_LARGE(" + std::to_string(length_) + ")"; break;
    case Kind::badFrame:
    case Kind::notPaired: description_ = code(); break;
    default: description_ = code() + ": " + detail_; break;
    }
}

VEQError VEQError::frameTooLarge(std::int64_t length) { return {Kind::frameTooLarge, {}, length}; }
VEQError VEQError::handshakeFailed(std::string detail) { return {Kind::handshakeFailed, std::move(detail), 0}; }
VEQError VEQError::cryptoFailed(std::string detail) { return {Kind::cryptoFailed, std::move(detail), 0}; }
VEQError VEQError::ioFailed(std::string detail) { return {Kind::ioFailed, std::move(detail), 0}; }
VEQError VEQError::unknownMethod(std::string method) { return {Kind::unknownMethod, std::move(method), 0}; }
VEQError VEQError::badParams(std::string detail) { return {Kind::badParams, std::move(detail), 0}; }
VEQError VEQError::badFrame() { return {Kind::badFrame, {}, 0}; }
VEQError VEQError::notPaired() { return {Kind::notPaired, {}, 0}; }

std::string VEQError::code() const {
    switch (kind_) {
    case Kind::frameTooLarge: return "FRAME_TOO_LARGE";
    case Kind::handshakeFailed: return "HANDSHAKE_FAILED";
    case Kind::cryptoFailed: return "CRYPTO_FAILED";
    case Kind::ioFailed: return "IO_FAILED";
    case Kind::unknownMethod: return "UNKNOWN_METHOD";
    case Kind::badParams: return "BAD_PARAMS";
    case Kind::badFrame: return "BAD_FRAME";
    case Kind::notPaired: return "NOT_PAIRED";
    }
    // Reached only if kind_ holds a value outside the enumerators.
    return "INTERNAL";
}

std::string VEQError::description() const { return description_; }

} // namespace veq
