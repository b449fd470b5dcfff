#pragma once

#include <boost/system/error_code.hpp>

namespace veq {

// Errors that end a connection in the ordinary way (the peer left, or we closed it) and are not
// worth a log line.
bool isUnexpectedTransportError(const boost::system::error_code& ec);

} // namespace veq
