#pragma once

#include "VEQTandrel/VEQExport.h"

#include <cstdint>
#include <exception>
#include <string>

namespace veq {

// The one error type of the protocol stack. Each case has an upper-case wire code and a
// description; the two become the `code` and `msg` of an error response.
class VEQ_EXPORT VEQError : public std::exception {
public:
    enum class Kind {
        frameTooLarge,
        handshakeFailed,
        cryptoFailed,
        ioFailed,
        unknownMethod,
        badParams,
        badFrame,
        notPaired
    };

    static VEQError frameTooLarge(std::int64_t length);
    static VEQError handshakeFailed(std::string detail);
    static VEQError cryptoFailed(std::string detail);
    static VEQError ioFailed(std::string detail);
    static VEQError unknownMethod(std::string method);
    static VEQError badParams(std::string detail);
    static VEQError badFrame();
    static VEQError notPaired();

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::int64_t length() const { return length_; }

    std::string code() const;
    std::string description() const;
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const VEQError& a, const VEQError& b) {
        return a.kind_ == b.kind_ && a.detail_ == b.detail_ && a.length_ == b.length_;
    }

private:
    VEQError(Kind kind, std::string detail, std::int64_t length);

    Kind kind_;
    std::string detail_;
    std::int64_t length_ = 0;
    std::string description_;
};

} // namespace veq
