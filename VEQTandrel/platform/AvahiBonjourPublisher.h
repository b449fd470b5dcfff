#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veq {

namespace platform {

// One DNS-SD service instance to register.
struct BonjourRegistration {
    std::string name; // instance name, at most 63 bytes of UTF-8
    std::string type; // such as "_veq._tcp"
    std::string domain;
    std::uint16_t port = 0;
    std::vector<std::string> txt; // "key=value" entries
};

// Registers one service with the Avahi daemon over its client API, on Avahi's own event thread.
// Without a daemon, start() fails at once (no waiting for one to appear). On a name conflict the
// service is registered again under Avahi's alternative name. The callbacks run on Avahi's thread,
// except a failure found by start() itself, which is reported on the caller's thread.
class AvahiBonjourPublisher {
public:
    struct Callbacks {
        std::function<void(const std::string& name)> published;
        std::function<void(const std::string& error)> failed;
        std::function<void(const std::string& from, const std::string& to)> renamed;
    };

    AvahiBonjourPublisher(BonjourRegistration registration, Callbacks callbacks);
    ~AvahiBonjourPublisher();
    AvahiBonjourPublisher(const AvahiBonjourPublisher&) = delete;
    AvahiBonjourPublisher& operator=(const AvahiBonjourPublisher&) = delete;

    // Connects and registers; never blocks on the network. False when it failed already.
    bool start();
    // Withdraws the service and disconnects. Harmless when not started or repeated.
    void stop();
    // The daemon has confirmed the registration and it has not been withdrawn or lost since.
    bool isPublished() const;
    // The name currently registered (Avahi's alternative after a conflict).
    std::string currentName() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace platform

} // namespace veq
