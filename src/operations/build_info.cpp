#include "operations/build_info.h"

// CMake defines both for this file alone, so a new commit rebuilds only it.
#ifndef SHORTENER_VERSION
#define SHORTENER_VERSION "unknown"
#endif
#ifndef SHORTENER_COMMIT
#define SHORTENER_COMMIT "unknown"
#endif

namespace shortener::operations {

std::string_view BuildVersion() { return SHORTENER_VERSION; }
std::string_view BuildCommit() { return SHORTENER_COMMIT; }

}  // namespace shortener::operations
