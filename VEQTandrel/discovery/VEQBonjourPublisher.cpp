/*
 * Hands a prepared service record to an Avahi publisher and reports the outcome through the log.
 * Each start builds a new publisher object, and stop destroys it. Holding no publisher therefore
 * means nothing is advertised, which is the state before start, after stop and after a refused
 * port.
 */
#include "VEQTandrel/discovery/VEQBonjourPublisher.h"

#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/platform/AvahiBonjourPublisher.h"

namespace veq {

namespace {

constexpr const char* kDomain = "local";

} // namespace

// The record is built from the members because the parameters are already moved from; this relies
// on service_ being declared after them.
VEQBonjourPublisher::VEQBonjourPublisher(std::string deviceId, std::string fingerprint, std::int32_t port,
                                         std::int32_t wsPort, std::string name)
    : deviceId_(std::move(deviceId)), fingerprint_(std::move(fingerprint)),
      service_(BonjourService::make(deviceId_, fingerprint_, port, wsPort, name)) {}

VEQBonjourPublisher::~VEQBonjourPublisher() { stop(); }

void VEQBonjourPublisher::start() {
    // A second start replaces the advertisement.
    avahi_.reset();
    VEQDebug::log("mDNS 广播: " + service_.instanceName + " " + std::string(VEQ::serviceType) + ":" +
                  std::to_string(service_.port) + " ws=" + std::to_string(service_.wsPort) + " deviceId=" + deviceId_ +
                  " fp=" + fingerprint_);
    // Checked before the narrowing cast below, which would turn 65536 into 0.
    for (const auto port : {service_.port, service_.wsPort}) {
        if (port < 0 || port > 65535) {
            VEQDebug::log("mDNS 发布失败: 端口无效 " + std::to_string(port));
            return;
        }
    }
    platform::BonjourRegistration registration{
        service_.instanceName, std::string(VEQ::serviceType), kDomain, static_cast<std::uint16_t>(service_.port), {}};
    // Each TXT entry travels as one "key=value" string.
    for (const auto& [key, value] : service_.txt)
        registration.txt.push_back(key + "=" + value);
    platform::AvahiBonjourPublisher::Callbacks callbacks{
        [](const std::string& name) { VEQDebug::log("mDNS 已发布: " + name); },
        [](const std::string& error) { VEQDebug::log("mDNS 发布失败: " + error); },
        [](const std::string& from, const std::string& to) {
            // The new name is just logged; service() goes on reporting the name first asked for.
            VEQDebug::log("mDNS 名称冲突: " + from + " 改用 " + to);
        }};
    avahi_ = std::make_unique<platform::AvahiBonjourPublisher>(std::move(registration), std::move(callbacks));
    avahi_->start();
}

void VEQBonjourPublisher::stop() {
    // The null test lets stop() run before start(), repeatedly, and again from the destructor.
    if (avahi_) avahi_->stop();
    avahi_.reset();
}

bool VEQBonjourPublisher::isPublished() const { return avahi_ && avahi_->isPublished(); }

} // namespace veq
