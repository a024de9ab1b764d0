// The version and commit this binary was built from, as CMake read them from git at configure
// time ("unknown" when it could not). Reported by the shortener_build_info metric.
#pragma once

#include <string_view>

namespace shortener::operations {

std::string_view BuildVersion();
std::string_view BuildCommit();

}  // namespace shortener::operations
