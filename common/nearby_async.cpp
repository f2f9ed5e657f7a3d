#include "common/nearby_async.h"

#include <asio/ssl/error.hpp>

namespace tarnvex {

bool is_end_of_stream(const std::error_code& ec) {
    // Asio reports a TCP close without close_notify as a truncated stream; viewers close that way.
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

Error asio_error(const std::error_code& ec) {
    if (is_end_of_stream(ec)) return make_error("End of file");
    Error e = make_error(ec.message());
    if (ec.category() == asio::system_category()) e.os_code = ec.value();
    return e;
}

}  // namespace tarnvex
