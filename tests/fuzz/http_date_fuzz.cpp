// The HTTP-date parser on arbitrary text. A date it accepts, written back as an IMF-fixdate,
// must parse to the same instant (for the years an IMF-fixdate can spell, 0000 to 9999).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "http/date.h"

namespace {

constexpr std::time_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::time_t kLast = 253402300799;   // 9999-12-31T23:59:59Z

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text = fuzz::AsView(bytes, size);
  auto t = http::ParseHttpDate(text);
  if (!t || *t < kFirst || *t > kLast) return 0;
  const std::string written = http::FormatHttpDate(*t);
  FUZZ_CHECK(written.size() == 29 && written.ends_with(" GMT"));
  auto back = http::ParseHttpDate(written);
  FUZZ_CHECK(back.has_value() && *back == *t);
  return 0;
}
