// The system's text for an error, in the form this system's error texts and logs use: its
// first letter lower-cased ("connection refused", "no such file or directory"), so that it
// reads on after a colon ("open x: no such file or directory"). Used by the HTTP server's
// listen and accept errors and by the MySQL client's connection errors.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <system_error>

namespace text {

// strerror(err), lower-cased as above.
std::string ErrorMessage(int err);
// ec.message(), lower-cased as above (asio::error_code is a std::error_code).
std::string ErrorMessage(const std::error_code& ec);

}  // namespace text
