#pragma once

#include "VEQTandrel/VEQExport.h"
#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/core/VEQHandshake.h"
#include "VEQTandrel/server/PairWorkerPool.h"
#include "VEQTandrel/server/VEQConnection.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace veq {

class MessageRouter;
class VEQKeyStore;

// What a server lets its peers have; tests shrink the time-out.
struct VEQServerLimits {
    // Simultaneous connections, and of those the ones that have not completed auth; a connection
    // beyond either is closed as soon as it is accepted.
    static constexpr std::size_t kMaxConnections = 1024;
    static constexpr std::size_t kMaxUnauthenticated = 256;

    std::size_t maxConnections = kMaxConnections;
    std::size_t maxUnauthenticated = kMaxUnauthenticated;
    std::chrono::milliseconds handshakeTimeout = VEQConnection::kHandshakeTimeout;
};

// The network endpoint for phones: a TCP listener and a WebSocket listener on all interfaces, one
// io thread that runs every listener and connection callback, the handshake and the router, and the
// table of live connections. start() and stop() are called from the owner's thread.
class VEQ_EXPORT VEQServer {
public:
    using PairedLookup = VEQHandshake::Lookup;
    using MessageHandler = VEQConnection::MessageHandler;

    // Threads that run pair requests while they wait for the user.
    static constexpr std::size_t kPairWorkers = 4;

    using Limits = VEQServerLimits;

    using ConnectionCountCallback = std::function<void(int count)>;

    // Port 0 listens on a free port (see boundPort()); an absent wsPort means VEQ::wsPort.
    // `pairRouter` answers plaintext pair requests (each connection keeps a weak reference; without
    // one they are answered PAIRING_DISABLED); `onConnectionChanged` is told the connection count
    // after every change.
    VEQServer(std::uint16_t port, std::optional<std::uint16_t> wsPort, PairedLookup pairedLookup,
              MessageHandler messageHandler, VEQKeyStore& keyStore, std::shared_ptr<MessageRouter> pairRouter = nullptr,
              ConnectionCountCallback onConnectionChanged = {}, Limits limits = {});
    // Stops, then ends the io thread; never call it on the io thread.
    ~VEQServer();
    VEQServer(const VEQServer&) = delete;
    VEQServer& operator=(const VEQServer&) = delete;

    // Opens the TCP listener, then the WebSocket listener. Fails only with ioFailed
    // "LISTEN_FAILED port=N" when the TCP listener cannot be opened; a WebSocket listener that cannot
    // be opened is logged and TCP serves alone. Does nothing while running.
    veq::Result<void> start();
    // Closes both listeners and every connection (each close reports its count on this thread);
    // never waits for the io thread.
    void stop();

    int activeConnectionCount() const;
    // The ports actually listened on; 0 when that listener is not open.
    std::uint16_t boundPort() const { return boundPort_.load(); }
    std::uint16_t boundWsPort() const { return boundWsPort_.load(); }

private:
    using Acceptor = boost::asio::ip::tcp::acceptor;
    struct Entry {
        std::shared_ptr<VEQConnection> connection;
        bool authenticated = false;
    };

    veq::Result<void> openListeners();
    std::shared_ptr<Acceptor> openAcceptor(std::uint16_t port, boost::system::error_code& ec);
    void doAccept(std::shared_ptr<Acceptor> acceptor, VEQTransportKind kind);
    void accept(boost::asio::ip::tcp::socket socket, VEQTransportKind kind);
    void closeAcceptors();
    void runOffLoop(std::function<VEQResponse()> work, std::function<void(VEQResponse)> done);
    void connectionAuthenticated(VEQConnection& connection);
    void connectionClosed(VEQConnection& connection);

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread ioThread_;

    const std::uint16_t port_;
    const std::uint16_t wsPort_;
    PairedLookup pairedLookup_;
    MessageHandler messageHandler_;
    VEQKeyStore& keyStore_;
    const std::shared_ptr<MessageRouter> pairRouter_;
    const ConnectionCountCallback onConnectionChanged_;
    const Limits limits_;

    std::mutex lifecycle_; // serialises start() and stop()
    bool running_ = false;
    std::shared_ptr<Acceptor> tcpAcceptor_; // io thread only
    std::shared_ptr<Acceptor> wsAcceptor_;  // io thread only
    std::atomic<std::uint16_t> boundPort_{0};
    std::atomic<std::uint16_t> boundWsPort_{0};

    mutable std::mutex connLock_; // guards the three fields below
    std::unordered_map<const VEQConnection*, Entry> connections_;
    std::size_t unauthenticated_ = 0;
    bool accepting_ = false;

    PairWorkerPool pairWorkers_{kPairWorkers};
};

} // namespace veq
