#pragma once

#include "VEQTandrel/server/VEQTransport.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace veq {

// The WebSocket transport (version 13, pings answered, messages up to twice the largest frame):
// each received message is handed over whole, each line goes out as one text message. The Beast
// machinery lives only in its source file.
namespace VEQWebSocketTransport {

// The largest message accepted from a phone.
inline constexpr std::size_t kMaxMessageBytes = 2097152;
// A read buffer grown past this by one message is given back once the message is handed on.
inline constexpr std::size_t kKeptReadBufferBytes = 65536;

// Takes an accepted socket; the upgrade runs when the transport is started.
std::shared_ptr<VEQTransport> make(boost::asio::ip::tcp::socket socket);

} // namespace VEQWebSocketTransport

} // namespace veq
