#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace veq {

namespace veqtest {

// A dbus-daemon of the test's own, listening on a socket in `dir`, on which nothing is
// activatable (unlike one started with --session, which could launch the machine's keyring).
// Stopped when the object goes away.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& dir);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The address to connect to, as DBUS_SESSION_BUS_ADDRESS takes it.
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

} // namespace veqtest

} // namespace veq
