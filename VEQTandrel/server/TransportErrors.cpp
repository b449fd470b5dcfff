/*
 * Separates ordinary endings of a connection from errors worth logging; a code that holds no error
 * also gives false.
 */
#include "VEQTandrel/server/TransportErrors.h"

#include <boost/asio/error.hpp>

namespace veq {

bool isUnexpectedTransportError(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    return ec && ec != error::eof && ec != error::operation_aborted && ec != error::connection_reset &&
           ec != error::broken_pipe && ec != error::connection_aborted && ec != error::bad_descriptor;
}

} // namespace veq
