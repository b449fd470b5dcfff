#pragma once

#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/core/VEQHandshake.h"
#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/platform/ThreadAffinity.h"
#include "VEQTandrel/server/ConnectionAdmission.h"
#include "VEQTandrel/server/LinePool.h"
#include "VEQTandrel/server/PeerRefusalLog.h"
#include "VEQTandrel/server/VEQConnection.h"
#include "VEQTandrel/server/WorkerPool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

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

// What a server lets its peers have. Tests shrink the time-out, and raise the per-address limits
// where every test peer shares the one loopback address.
struct VEQServerLimits {
    // Simultaneous connections, and of those the ones that have not completed auth. At either cap a
    // newcomer takes the place of the oldest unauthenticated connection; it is refused only when
    // every place is held by an authenticated phone or a pair request waiting for the user.
    static constexpr std::size_t kMaxConnections = 1024;
    static constexpr std::size_t kMaxUnauthenticated = 256;
    // Unauthenticated connections one peer address may hold; its newcomer replaces its oldest.
    static constexpr std::size_t kMaxUnauthenticatedPerAddress = 8;
    // New connections one peer address may open: a burst, then this many each second. Beyond it a
    // connection is closed as soon as it is accepted.
    static constexpr double kNewConnectionsPerSecondPerAddress = 10;
    static constexpr double kNewConnectionBurstPerAddress = 20;
    // Peer addresses whose connection rate is remembered at once.
    static constexpr std::size_t kMaxTrackedAddresses = 4096;

    std::size_t maxConnections = kMaxConnections;
    std::size_t maxUnauthenticated = kMaxUnauthenticated;
    std::size_t maxUnauthenticatedPerAddress = kMaxUnauthenticatedPerAddress;
    double newConnectionsPerSecondPerAddress = kNewConnectionsPerSecondPerAddress;
    double newConnectionBurstPerAddress = kNewConnectionBurstPerAddress;
    std::chrono::milliseconds handshakeTimeout = VEQConnection::kHandshakeTimeout;
    // Listen on 127.0.0.1 only, so that no other machine can reach the server (the built-in tests).
    bool loopbackOnly = false;
};

// The network endpoint for phones: a TCP listener and a WebSocket listener on all interfaces, one
// io thread that runs every listener and connection callback, the framing, the handshake and the
// sealing, worker threads that run the requests that may take long, and the table of live
// connections. start() and stop() are called from the owner's thread.
class VEQServer {
public:
    using PairedLookup = VEQHandshake::Lookup;
    using MessageHandler = VEQConnection::MessageHandler;

    // Threads that run pair requests while they wait for the user.
    static constexpr std::size_t kPairWorkers = 4;
    // Threads that answer the sealed requests that read files, so that a slow one (a huge log, a
    // decompressor running to its time limit) holds up only the phone that asked.
    static constexpr std::size_t kRequestWorkers = 4;
    // At most one log line per interval of each kind about refused, displaced or failing peers.
    static constexpr std::chrono::seconds kRefusalLogInterval{10};
    // How long after the crowd has gone its memory is given back, so that its last buffers are freed first.
    static constexpr std::chrono::milliseconds kHeapTrimDelay{500};
    // A crowd worth giving memory back after: this many connections at once, of which three in four have gone.
    static constexpr std::size_t kTrimAfterCrowdOf = 64;

    using Limits = VEQServerLimits;

    using ConnectionCountCallback = std::function<void(int count)>;

    // Port 0 listens on a free port (see boundPort()); an absent wsPort means VEQ::wsPort.
    // `pairRouter` answers plaintext pair requests (each connection keeps a weak reference; without
    // one they are answered PAIRING_DISABLED); `onConnectionChanged` is told the connection count
    // after every change. `clock` times the admission of newcomers, the handshake deadlines and the
    // throttled log lines.
    VEQServer(std::uint16_t port, std::optional<std::uint16_t> wsPort, PairedLookup pairedLookup,
              MessageHandler messageHandler, VEQKeyStore& keyStore, std::shared_ptr<MessageRouter> pairRouter = nullptr,
              ConnectionCountCallback onConnectionChanged = {}, Limits limits = {}, platform::Clock clock = {});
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
    using ConnectionId = ConnectionAdmission::Id;

    veq::Result<void> openListeners();
    std::shared_ptr<Acceptor> openAcceptor(std::uint16_t port, boost::system::error_code& ec);
    void doAccept(std::shared_ptr<Acceptor> acceptor, VEQTransportKind kind);
    void accept(boost::asio::ip::tcp::socket socket, VEQTransportKind kind);
    void closeAcceptors();
    // Runs `work` on `pool`, then `done` with its reply on the io thread.
    void runOffLoop(WorkerPool& pool, std::function<std::string()> work, std::function<void(std::string)> done);
    // Finds the newcomer a place, closing an older unauthenticated connection to make one where the
    // admission says so; absent when the newcomer is refused (its socket is then closed).
    std::optional<ConnectionId> admit(boost::asio::ip::tcp::socket& socket);
    void connectionAuthenticated(ConnectionId id);
    void connectionClosed(ConnectionId id);
    // After a crowd of connections has gone, gives their memory back to the system (io thread).
    void scheduleHeapTrim();
    // True on the thread that runs io_.
    bool onIoThread() { return io_.get_executor().running_in_this_thread(); }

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
    const platform::Clock clock_;
    const platform::ThreadAffinity ownerThread_; // the thread that made the server

    std::mutex lifecycle_; // serialises start() and stop()
    bool running_ = false;
    std::shared_ptr<Acceptor> tcpAcceptor_; // io thread only
    std::shared_ptr<Acceptor> wsAcceptor_;  // io thread only
    std::atomic<std::uint16_t> boundPort_{0};
    std::atomic<std::uint16_t> boundWsPort_{0};

    mutable std::mutex connLock_; // guards the four fields below
    std::unordered_map<ConnectionId, std::shared_ptr<VEQConnection>> connections_;
    ConnectionAdmission admission_;
    bool accepting_ = false;
    // The most connections held since memory was last given back.
    std::size_t peakSinceTrim_ = 0;

    const std::shared_ptr<PeerRefusalLog> refusals_ = std::make_shared<PeerRefusalLog>(kRefusalLogInterval);
    boost::asio::steady_timer trimTimer_{io_}; // io thread only
    bool trimPending_ = false;                 // io thread only

    WorkerPool pairWorkers_{kPairWorkers};
    WorkerPool requestWorkers_{kRequestWorkers};
    // Written lines kept for the next large replies, shared by every connection.
    const std::shared_ptr<LinePool> linePool_ = std::make_shared<LinePool>();
};

} // namespace veq
