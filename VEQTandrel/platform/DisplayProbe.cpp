/*
 * Tests whether a display server can be reached by making a real connection and dropping it on
 * return. The X11 test goes through xcb, which completes the connection setup, while the Wayland
 * test only connects to the socket and exchanges no protocol messages.
 */
#include "VEQTandrel/platform/DisplayProbe.h"

#include "VEQTandrel/platform/UniqueFd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace veq {

namespace platform {

namespace DisplayProbe {

namespace {

struct XcbDisconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

} // namespace

bool x11Opens(const std::string& display) {
    if (display.empty()) return false;
    // xcb hands back a connection object in an error state rather than null; it is released all the same.
    const XcbConnection connection(xcb_connect(display.c_str(), nullptr));
    return connection && xcb_connection_has_error(connection.get()) == 0;
}

bool waylandAccepts(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = socket.native();
    // The path must leave room for its terminating NUL byte: with the 108-byte sun_path of Linux,
    // 107 bytes fit and 108 are refused rather than cut short.
    if (text.empty() || text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    int connected = -1;
    do {
        connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    return connected == 0;
}

} // namespace DisplayProbe

} // namespace platform

} // namespace veq
