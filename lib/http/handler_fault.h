// The log entry for a handler's fault, an exception that escaped a handler: what was caught
// and a listing of the frames of the thread that caught it. Written by the connection, which
// then drops the unsent answer and closes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// The most bytes of frame listing an entry carries.
inline constexpr std::size_t kMaxTrace = 64 * 1024;

// "http: panic serving " + remote_addr + ": " + what, a line feed, then the calling thread's
// frames, one per line.
std::string HandlerFaultEntry(std::string_view remote_addr, std::string_view what);

}  // namespace http
