/*
 * Sets the kernel's keepalive options on a socket through a small adapter class, because Asio
 * itself offers only the on/off switch and not the timings.
 */
#include "VEQTandrel/server/TcpKeepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace veq {

namespace {

// A whole-number TCP option in the form Asio's set_option takes.
template <int Name> class TcpIntOption {
public:
    explicit TcpIntOption(int value) : value_(value) {}
    template <class Protocol> int level(const Protocol&) const { return IPPROTO_TCP; }
    template <class Protocol> int name(const Protocol&) const { return Name; }
    // Points into this object, so it must live until set_option returns, as the temporaries below
    // do.
    template <class Protocol> const int* data(const Protocol&) const { return &value_; }
    template <class Protocol> std::size_t size(const Protocol&) const { return sizeof value_; }

private:
    int value_;
};

} // namespace

namespace TcpKeepalive {

// Stops at the first failure; options set before it stay set, so an error can leave keepalive on
// with the system's timings.
boost::system::error_code enable(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
    if (!ec) socket.set_option(TcpIntOption<TCP_KEEPIDLE>(static_cast<int>(kIdle.count())), ec);
    if (!ec) socket.set_option(TcpIntOption<TCP_KEEPINTVL>(static_cast<int>(kInterval.count())), ec);
    if (!ec) socket.set_option(TcpIntOption<TCP_KEEPCNT>(kProbes), ec);
    return ec;
}

} // namespace TcpKeepalive

} // namespace veq
