/*
 * Listens for phones over TCP and WebSocket on one io thread and keeps a VEQConnection for each
 * peer it admits. An accepted socket passes through doAccept(), accept() and admit(), is wrapped
 * in a transport, entered in connections_ and started; it leaves through connectionClosed(), an
 * eviction in admit(), or stop(). Acceptors and the trim timer are touched on the io thread only,
 * while connLock_ guards connections_, admission_, accepting_ and peakSinceTrim_, because closes
 * and stop() may come from other threads. Connections are started and closed outside that lock,
 * since connectionClosed() takes it. Slow requests run on two worker pools and post their replies
 * back to the io thread.
 */
#include "VEQTandrel/server/VEQServer.h"

#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/platform/HeapTrim.h"
#include "VEQTandrel/server/PeerHost.h"
#include "VEQTandrel/server/TcpKeepalive.h"
#include "VEQTandrel/server/VEQTcpTransport.h"
#include "VEQTandrel/server/VEQWebSocketTransport.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>

namespace veq {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// A listener that fails to accept (out of descriptors, say) tries again after this pause.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// The host the peer is counted as (see peerHostKey).
std::string peerAddressOf(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto address = socket.remote_endpoint(ec).address();
    // A peer that has already gone has no remote endpoint; such peers all share the key "?" and so
    // count as one host.
    if (ec) return "?";
    return peerHostKey(address);
}

ConnectionAdmission::Limits admissionLimits(const VEQServerLimits& limits) {
    return {limits.maxConnections,
            limits.maxUnauthenticated,
            limits.maxUnauthenticatedPerAddress,
            limits.newConnectionsPerSecondPerAddress,
            limits.newConnectionBurstPerAddress,
            VEQServerLimits::kMaxTrackedAddresses};
}

} // namespace

// Opens nothing: ports are bound in start(). Without a wsPort the default VEQ::wsPort is used.
VEQServer::VEQServer(std::uint16_t port, std::optional<std::uint16_t> wsPort, PairedLookup pairedLookup,
                     MessageHandler messageHandler, VEQKeyStore& keyStore, std::shared_ptr<MessageRouter> pairRouter,
                     ConnectionCountCallback onConnectionChanged, Limits limits, platform::Clock clock)
    : port_(port), wsPort_(wsPort.value_or(VEQ::wsPort)), pairedLookup_(std::move(pairedLookup)),
      messageHandler_(std::move(messageHandler)), keyStore_(keyStore), pairRouter_(std::move(pairRouter)),
      onConnectionChanged_(std::move(onConnectionChanged)), limits_(limits), clock_(std::move(clock)),
      admission_(admissionLimits(limits)) {}

// Must not run on the io thread, which would then join itself. The pools shut down while the io
// thread still runs, because their jobs post replies to io_.
VEQServer::~VEQServer() {
    VEQ_ASSERT_THREAD(!onIoThread(), "VEQServer: never destroyed on the io thread");
    stop();
    pairWorkers_.shutdown();
    requestWorkers_.shutdown();
    if (ioThread_.joinable()) {
        // The work guard is still held, so run() returns only when stopped. Posting the stop lets
        // handlers queued earlier, such as closeAcceptors(), run first.
        asio::post(io_, [this] { io_.stop(); });
        ioThread_.join();
    }
}

// Blocks until the listeners are open or have failed. A second call while running succeeds without
// doing anything. After a failure running_ stays false and the io thread remains, ready for
// another attempt.
veq::Result<void> VEQServer::start() {
    VEQ_ASSERT_THREAD(ownerThread_.onOwnerThread(), "VEQServer: start() and stop() on the owner's thread only");
    std::lock_guard guard(lifecycle_);
    if (running_) return {};
    if (!ioThread_.joinable()) {
        // Without the guard run() would return as soon as no handler was pending, and later posts
        // would never be run.
        work_.emplace(asio::make_work_guard(io_));
        ioThread_ = std::thread([this] { io_.run(); });
    }
    std::promise<veq::Result<void>> opened;
    auto result = opened.get_future();
    // Capturing the promise by reference is sound because get() below keeps this frame alive until
    // it is set. After an earlier stop(), this runs behind the closeAcceptors() already queued, so
    // the old listeners are closed first.
    asio::post(io_, [this, &opened] { opened.set_value(openListeners()); });
    auto outcome = result.get();
    if (outcome) running_ = true;
    return outcome;
}

void VEQServer::stop() {
    VEQ_ASSERT_THREAD(ownerThread_.onOwnerThread(), "VEQServer: start() and stop() on the owner's thread only");
    std::lock_guard guard(lifecycle_);
    std::vector<std::shared_ptr<VEQConnection>> live;
    {
        std::lock_guard lock(connLock_);
        // Cleared in the same locked step that empties connections_, so an accept still under way
        // on the io thread sees it and drops its socket rather than adding a connection nobody
        // would close.
        accepting_ = false;
        live.reserve(connections_.size());
        for (auto& [id, connection] : connections_) {
            admission_.removed(id);
            live.push_back(std::move(connection));
        }
        connections_.clear();
    }
    if (running_) asio::post(io_, [this] { closeAcceptors(); });
    running_ = false;
    // Each close reaches connectionClosed(), which locks connLock_, hence the loop outside the
    // lock. It finds no entry there and so asks for no heap trim; the post below does that
    // instead.
    for (auto& connection : live)
        connection->close(VEQCloseReason::serverStopping);
    if (!live.empty()) asio::post(io_, [this] { scheduleHeapTrim(); });
}

// Counts connections that have not authenticated as well.
int VEQServer::activeConnectionCount() const {
    std::lock_guard lock(connLock_);
    return static_cast<int>(connections_.size());
}

// Returns a listening acceptor, or null with the reason in `ec`. Each step runs only if those
// before it succeeded, so `ec` keeps the first error that was not recovered from.
std::shared_ptr<VEQServer::Acceptor> VEQServer::openAcceptor(std::uint16_t port, boost::system::error_code& ec) {
    auto acceptor = std::make_shared<Acceptor>(io_);
    // Both address families on one socket where the host has IPv6, IPv4 alone otherwise.
    tcp::endpoint endpoint(tcp::v6(), port);
    if (limits_.loopbackOnly) endpoint = tcp::endpoint(asio::ip::address_v4::loopback(), port);
    acceptor->open(endpoint.protocol(), ec);
    // Must be set before bind. If it fails, or IPv6 cannot be opened, a fresh acceptor starts over
    // with IPv4. With loopbackOnly the socket is IPv4 from the start and needs neither.
    if (!ec && !limits_.loopbackOnly) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (ec && !limits_.loopbackOnly) {
        ec.clear();
        acceptor = std::make_shared<Acceptor>(io_);
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor->open(endpoint.protocol(), ec);
    }
    // Set before bind, so that a restart can take the port again while old connections linger in
    // TIME_WAIT.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return nullptr;
    return acceptor;
}

// TCP is required and WebSocket optional: if only the second fails to open, the server still
// starts and boundWsPort_ is left unset.
veq::Result<void> VEQServer::openListeners() {
    VEQ_ASSERT_THREAD(onIoThread(), "VEQServer: listeners on the io thread only");
    boost::system::error_code ec;
    tcpAcceptor_ = openAcceptor(port_, ec);
    if (!tcpAcceptor_) return VEQError::ioFailed("LISTEN_FAILED port=" + std::to_string(port_));
    // Read back from the socket, because port 0 lets the system choose one.
    boundPort_ = tcpAcceptor_->local_endpoint(ec).port();
    {
        std::lock_guard lock(connLock_);
        // Set before the first doAccept(), since admit() closes every socket while this is false.
        accepting_ = true;
    }
    VEQDebug::log("TCP 监听就绪 :" + std::to_string(boundPort_.load()));
    doAccept(tcpAcceptor_, VEQTransportKind::tcp);

    wsAcceptor_ = openAcceptor(wsPort_, ec);
    if (!wsAcceptor_) {
        VEQDebug::log("WebSocket 监听失败（端口 " + std::to_string(wsPort_) + "）: " + ec.message() + "。TCP " +
                      std::to_string(boundPort_.load()) + " 仍可用。");
        return {};
    }
    boundWsPort_ = wsAcceptor_->local_endpoint(ec).port();
    VEQDebug::log("WebSocket 监听就绪 :" + std::to_string(boundWsPort_.load()));
    doAccept(wsAcceptor_, VEQTransportKind::webSocket);
    return {};
}

void VEQServer::closeAcceptors() {
    VEQ_ASSERT_THREAD(onIoThread(), "VEQServer: listeners on the io thread only");
    boost::system::error_code ignored;
    if (tcpAcceptor_) tcpAcceptor_->close(ignored);
    if (wsAcceptor_) wsAcceptor_->close(ignored);
    // The pending accept handler holds its own reference, so the acceptor outlives this reset; it
    // then sees the abort and does not rearm.
    tcpAcceptor_.reset();
    wsAcceptor_.reset();
    boundPort_ = 0;
    boundWsPort_ = 0;
}

// Keeps one accept outstanding per listener: each completion handles its socket, then asks for the
// next.
void VEQServer::doAccept(std::shared_ptr<Acceptor> acceptor, VEQTransportKind kind) {
    acceptor->async_accept([this, acceptor, kind](const boost::system::error_code& ec, tcp::socket socket) {
        // The is_open() test catches an accept that completed just before the listener closed; its
        // socket is closed as it goes out of scope.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (ec) {
            VEQDebug::log((kind == VEQTransportKind::tcp ? "TCP 监听失败: " : "WebSocket 监听失败: ") + ec.message());
            // Retrying at once would spin while the cause lasts. The handler holds the timer,
            // which would otherwise be destroyed here and cancel its own wait.
            auto timer = std::make_shared<asio::steady_timer>(io_, kAcceptRetryDelay);
            timer->async_wait([this, acceptor, kind, timer](const boost::system::error_code& waited) {
                if (!waited && acceptor->is_open()) doAccept(acceptor, kind);
            });
            return;
        }
        accept(std::move(socket), kind);
        doAccept(acceptor, kind);
    });
}

// Returns the id under which the newcomer is counted, or nothing once its socket has been closed.
// The decision and the removal of an evicted connection share one lock, so no other thread sees
// the state between them.
std::optional<VEQServer::ConnectionId> VEQServer::admit(tcp::socket& socket) {
    const auto address = peerAddressOf(socket);
    const auto now = clock_.steadyNow();
    ConnectionAdmission::Decision decision;
    std::shared_ptr<VEQConnection> displaced; // closed outside the lock
    {
        std::lock_guard lock(connLock_);
        if (!accepting_) {
            boost::system::error_code ignored;
            socket.close(ignored);
            return std::nullopt;
        }
        // A connection whose pair request is on screen keeps its place: the user is looking at it.
        // Any other that has not authenticated may go, its pending work with it. The first one the
        // admission accepts is the one it evicts, so accepting claims it, in one step with the state
        // that allows it: its question can no longer be shown after.
        const auto evictable = [this](ConnectionId id) {
            // displace() changes the connection's state, so this predicate is not a mere query:
            // answering true commits to the eviction.
            const auto it = connections_.find(id);
            return it != connections_.end() && it->second->displace();
        };
        decision = admission_.admit(address, now, evictable);
        if (decision.evicted) {
            if (auto it = connections_.find(*decision.evicted); it != connections_.end()) {
                displaced = std::move(it->second);
                // Erased here, so the connectionClosed() that follows finds no entry and releases
                // nothing a second time.
                connections_.erase(it);
            }
        }
    }
    switch (decision.verdict) {
    case ConnectionAdmission::Verdict::admitted: break;
    case ConnectionAdmission::Verdict::refusedTooFast:
        refusals_->log(PeerRefusalLog::Kind::tooFast, "拒绝来自 " + address + " 的连接：新连接过于频繁", now);
        break;
    case ConnectionAdmission::Verdict::refusedFull:
        refusals_->log(PeerRefusalLog::Kind::full, "拒绝来自 " + address + " 的连接：连接数已达上限", now);
        break;
    }
    if (decision.verdict != ConnectionAdmission::Verdict::admitted) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return std::nullopt;
    }
    if (displaced) {
        refusals_->log(PeerRefusalLog::Kind::displaced,
                       "未认证连接已满：关闭来自 " + decision.evictedAddress + " 的最早一个，接纳来自 " + address +
                           " 的新连接",
                       now);
        displaced->closeDisplaced(VEQCloseReason::makingRoom);
    }
    return decision.id;
}

void VEQServer::accept(tcp::socket socket, VEQTransportKind kind) {
    VEQ_ASSERT_THREAD(onIoThread(), "VEQServer: accepts on the io thread only");
    const auto admitted = admit(socket);
    if (!admitted) return;
    const ConnectionId id = *admitted;
    if (const auto ec = TcpKeepalive::enable(socket)) VEQDebug::log("无法开启 TCP keepalive: " + ec.message());
    std::shared_ptr<VEQTransport> transport;
    if (kind == VEQTransportKind::tcp) {
        transport = std::make_shared<VEQTcpTransport>(std::move(socket));
    } else {
        transport = VEQWebSocketTransport::make(std::move(socket));
    }
    VEQConnection::Hooks hooks;
    // The hooks carry the id, not a shared pointer: a connection owning hooks that own the
    // connection would never be freed.
    hooks.onClose = [this, id](VEQConnection&) { connectionClosed(id); };
    hooks.onAuthenticated = [this, id](VEQConnection&) { connectionAuthenticated(id); };
    hooks.pairRouter = pairRouter_;
    // Pair requests have their own pool, as they may wait minutes for the user and would otherwise
    // hold up the workers that read files.
    hooks.pairRunner = [this](std::function<std::string()> work, std::function<void(std::string)> done) {
        runOffLoop(pairWorkers_, std::move(work), std::move(done));
    };
    hooks.requestRunner = [this](std::function<std::string()> work, std::function<void(std::string)> done) {
        runOffLoop(requestWorkers_, std::move(work), std::move(done));
    };
    hooks.handshakeTimeout = limits_.handshakeTimeout;
    hooks.clock = clock_;
    hooks.linePool = linePool_;
    hooks.refusals = refusals_;
    auto made = VEQConnection::make(transport, pairedLookup_, messageHandler_, keyStore_, std::move(hooks));
    if (!made) {
        VEQDebug::log("连接初始化失败: " + made.error().description());
        {
            std::lock_guard lock(connLock_);
            // The id was admitted but never entered in connections_, so its place is given back by
            // hand.
            admission_.removed(id);
        }
        transport->close(VEQCloseReason::peerLeft);
        return;
    }
    auto connection = std::move(made).value();

    std::size_t count = 0;
    {
        std::lock_guard lock(connLock_);
        // stop() may have run on the owner's thread since admit(). It closes only what is in
        // connections_, so this newcomer has to be dropped here.
        if (!accepting_) {
            admission_.removed(id);
            transport->close(VEQCloseReason::serverStopping);
            return;
        }
        // Entered before start(), so that a connection closing at once finds its entry to remove.
        connections_[id] = connection;
        count = connections_.size();
        peakSinceTrim_ = std::max(peakSinceTrim_, count);
    }
    connection->start();
    if (onConnectionChanged_) onConnectionChanged_(static_cast<int>(count));
}

// Runs `work` on a thread of `pool` and hands its line to `done` on the io thread, where
// connections may be touched.
void VEQServer::runOffLoop(WorkerPool& pool, std::function<std::string()> work, std::function<void(std::string)> done) {
    pool.submit([this, work = std::move(work), done = std::move(done)]() mutable {
        auto reply = work();
        asio::post(io_, [done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
    });
}

void VEQServer::connectionAuthenticated(ConnectionId id) {
    std::lock_guard lock(connLock_);
    admission_.authenticated(id);
}

// Runs on whichever thread closed the connection. The entry may already have been taken out by
// stop() or admit(); the count is reported even then.
void VEQServer::connectionClosed(ConnectionId id) {
    std::shared_ptr<VEQConnection> removed; // released outside the lock
    std::size_t count = 0;
    bool crowdGone = false;
    {
        std::lock_guard lock(connLock_);
        if (auto it = connections_.find(id); it != connections_.end()) {
            removed = std::move(it->second);
            connections_.erase(it);
        }
        admission_.removed(id);
        count = connections_.size();
        // Memory is worth giving back once the last connection has gone, or most of a crowd.
        crowdGone = removed && (count == 0 || (peakSinceTrim_ >= kTrimAfterCrowdOf && count <= peakSinceTrim_ / 4));
        // Restarting the peak from what is left keeps each further close from asking again. From a
        // peak of 40, if that counts as a crowd, the trim comes at 10 left, and the next is
        // measured from 10.
        if (crowdGone) peakSinceTrim_ = count;
    }
    if (onConnectionChanged_) onConnectionChanged_(static_cast<int>(count));
    if (crowdGone) asio::post(io_, [this] { scheduleHeapTrim(); });
}

// Requests made while a trim is pending are absorbed by it and do not push it back, so a burst of
// closes costs one trim.
void VEQServer::scheduleHeapTrim() {
    VEQ_ASSERT_THREAD(onIoThread(), "VEQServer: heap trim timer on the io thread only");
    if (trimPending_) return;
    trimPending_ = true;
    trimTimer_.expires_after(kHeapTrimDelay);
    trimTimer_.async_wait([this](const boost::system::error_code& ec) {
        // Cleared even when the wait was cancelled, or no later trim could be scheduled.
        trimPending_ = false;
        if (!ec) platform::releaseFreeHeapMemory();
    });
}

} // namespace veq
