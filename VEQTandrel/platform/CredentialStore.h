#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

namespace platform {

// One secret per (service, account) pair in a credential store such as the Secret Service.
// Implementations never block for long, never ask the user anything and never unlock a keyring.
class CredentialStore {
public:
    enum class Status {
        ok,          // read: the item's value; add: stored
        notFound,    // read only: the store answered and holds no such item
        unavailable, // no store can be reached at all (no session bus, no service on it)
        failed,      // the store is there but the call failed (locked, timed out, refused)
    };

    struct Outcome {
        Status status = Status::failed;
        std::vector<std::uint8_t> value; // read with ok: the item's bytes
        std::string reason;              // unavailable or failed: a short cause for the log and errors
    };

    virtual ~CredentialStore() = default;

    virtual Outcome read(std::string_view service, std::string_view account) = 0;
    // Stores a new item; never replaces one that exists (that is reported as failed).
    virtual Outcome add(std::string_view service, std::string_view account, const std::vector<std::uint8_t>& value) = 0;
};

} // namespace platform

} // namespace veq
