#pragma once

#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/discovery/BonjourPublisher.h"
#include "VEQTandrel/discovery/BonjourService.h"

#include <cstdint>
#include <memory>
#include <string>

namespace veq {

namespace platform {
class AvahiBonjourPublisher;
}

// The advertisement through the Avahi daemon. Without a daemon, start() logs the failure and
// returns at once; nothing retries. On a name conflict the service takes Avahi's alternative name.
// `port` and `wsPort` are the ports the server's listeners hold, so that a phone finds both.
class VEQBonjourPublisher final : public BonjourPublisher {
public:
    VEQBonjourPublisher(std::string deviceId, std::string fingerprint, std::int32_t port = VEQ::port,
                        std::int32_t wsPort = VEQ::wsPort, std::string name = {});
    ~VEQBonjourPublisher() override;

    void start() override;
    void stop() override;
    bool isPublished() const override;

    const BonjourService& service() const { return service_; }

private:
    std::string deviceId_;
    std::string fingerprint_;
    BonjourService service_;
    std::unique_ptr<platform::AvahiBonjourPublisher> avahi_;
};

} // namespace veq
