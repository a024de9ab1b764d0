// The canonical form of a request path, as the router's clean-path redirect, the short-link
// redirect and the file server use it. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace http {

// "" becomes "/"; a missing leading "/" is added; runs of "/" become one; "." segments are
// dropped; ".." drops itself and the segment before it (at the root it is only dropped); a
// trailing "/" is kept when the path had one and the result is not the root.
std::string CleanPath(std::string_view p);

}  // namespace http
