#pragma once

#include "VEQTandrel/platform/CredentialStore.h"

#include <map>
#include <mutex>
#include <utility>

namespace veq {

namespace platform {

// A credential store held in memory, for tests and the built-in self-tests: behaves like a working
// Secret Service, or can be told to be unreachable or to fail its calls.
class InMemoryCredentialStore final : public CredentialStore {
public:
    enum class Mode { working, unavailable, failing };

    Outcome read(std::string_view service, std::string_view account) override;
    Outcome add(std::string_view service, std::string_view account, const std::vector<std::uint8_t>& value) override;

    // Applies to reads and adds alike; `reason` is what failing or unavailable calls report.
    void setMode(Mode mode, std::string reason = {});
    // Only adds behave this way; reads keep the mode above.
    void setAddMode(Mode mode, std::string reason = {});

    std::optional<std::vector<std::uint8_t>> item(std::string_view service, std::string_view account) const;
    void putItem(std::string_view service, std::string_view account, std::vector<std::uint8_t> value);
    int readCount() const;
    int addCount() const;

private:
    Outcome refusal(Mode mode, const std::string& reason) const;

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> items_;
    Mode readMode_ = Mode::working;
    Mode addMode_ = Mode::working;
    std::string readReason_;
    std::string addReason_;
    int reads_ = 0;
    int adds_ = 0;
};

} // namespace platform

} // namespace veq
