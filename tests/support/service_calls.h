// Requests to the service under test on 127.0.0.1:5252, for tests of the real binary: the
// request texts, one exchange per connection, and links unique to a test run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/raw_http.h"

namespace testing_support {

inline constexpr std::uint16_t kServicePort = 5252;
// The operator listener the tests configure.
inline constexpr std::uint16_t kOperatorPort = 5253;

// One request on a connection of its own; nullopt when no whole answer came within 10 s.
std::optional<Answer> Exchange(std::string_view request, bool head = false);

std::string Post(std::string_view path, std::string_view body, std::string_view content_type = "");
std::string Get(std::string_view path, std::string_view method = "GET");
// A home-page form submission of `link` (url-encoded).
std::string PostForm(std::string_view link);

// A call to the operator listener on 127.0.0.1:5253 with `body` (may be empty), on a connection
// of its own; nullopt when no whole answer came within 10 s.
std::optional<Answer> Admin(std::string_view method, std::string_view path,
                            std::string_view body = "");

// "https://example.com/STEM/..." unique to this process and call.
std::string UniqueLink(std::string_view stem);

}  // namespace testing_support
