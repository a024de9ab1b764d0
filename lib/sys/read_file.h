// Reading a whole file into memory, with the error texts the start-up and reload messages
// show: "open PATH: no such file or directory", "read PATH: is a directory", or
// "PATH: larger than N MiB" past `max_bytes`. Used for page templates and the blocklist.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>

namespace sys {

std::expected<std::string, std::string> ReadWholeFile(
    const std::string& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace sys
