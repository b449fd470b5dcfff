#pragma once

namespace veq {

// Advertises this machine on the local network. The service owner starts it once the server
// listens and stops it when the service stops; tests and the application can put their own behind it.
class BonjourPublisher {
public:
    virtual ~BonjourPublisher() = default;

    // Publishes (reporting failures through the log only); never blocks on the network.
    virtual void start() = 0;
    // Withdraws the advertisement; harmless before start() and when repeated.
    virtual void stop() = 0;
    // The advertisement is actually on the network right now.
    virtual bool isPublished() const = 0;
};

} // namespace veq
