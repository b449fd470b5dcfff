#pragma once

#include "VEQTandrel/platform/CredentialStore.h"

#include <chrono>
#include <memory>

namespace veq {

namespace platform {

// The session's Secret Service (gnome-keyring, KWallet, KeePassXC) through libsecret. Every call is
// bounded by `timeout` whatever state the keyring is in; nothing is ever unlocked and no prompt is
// ever shown. Without a session bus, or without a Secret Service on it, calls report unavailable.
// Calls are serialised: one connection and one session are kept and reused between them.
class SecretServiceCredentialStore final : public CredentialStore {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{3000};

    explicit SecretServiceCredentialStore(std::chrono::milliseconds timeout = kDefaultTimeout);
    ~SecretServiceCredentialStore() override;
    SecretServiceCredentialStore(const SecretServiceCredentialStore&) = delete;
    SecretServiceCredentialStore& operator=(const SecretServiceCredentialStore&) = delete;

    Outcome read(std::string_view service, std::string_view account) override;
    Outcome add(std::string_view service, std::string_view account, const std::vector<std::uint8_t>& value) override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace platform

} // namespace veq
