// The process log: one time-stamped line per entry on standard error.
//
// Each entry is "yyyy/mm/dd hh:mm:ss " (local time) followed by the entry and a line feed,
// unless the entry already ends in one. The whole line goes out in one write(2), so entries
// written by concurrent requests never interleave. Thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace logging {

// Writes one entry.
void Print(std::string_view entry);

// Writes one entry made of several values separated by one blank.
void Print(std::initializer_list<std::string_view> values);

// The line that Print writes for `entry`, stamped with the current local time.
std::string FormatLine(std::string_view entry);

// Writes `bytes` to standard error in one write(2), with no stamp (for output that must not
// pass through the log's format). Retries on partial writes.
void WriteRaw(std::string_view bytes);

}  // namespace logging
