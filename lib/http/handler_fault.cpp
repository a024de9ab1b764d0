/*
 * Joins a heading line and the caller's stack frames into one string.
 */
#include "http/handler_fault.h"

#include <execinfo.h>

#include <cstdlib>

namespace http {
namespace {

// A listing of the calling thread's frames, at most kMaxTrace bytes.
std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names != nullptr; ++i) {
    std::string_view line = names[i];
    // The 1 is the line feed; a frame that does not fit ends the listing and is never cut short.
    if (out.size() + line.size() + 1 > kMaxTrace) break;
    out.append(line);
    out.push_back('\n');
  }
  // The names share this one block, and freeing null does nothing.
  std::free(names);
  return out;
}

}  // namespace

std::string HandlerFaultEntry(std::string_view remote_addr, std::string_view what) {
  std::string entry = "http: panic serving ";
  entry.append(remote_addr);
  entry.append(": ");
  entry.append(what);
  entry.push_back('\n');
  entry.append(StackTrace());
  return entry;
}

}  // namespace http
