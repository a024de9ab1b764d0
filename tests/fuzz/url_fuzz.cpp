// The URL acceptance rule and the normalised form on arbitrary bytes: every text the parser
// accepts must rebuild (Url::String) into a text that the parser accepts too, that parses to the
// same parts and rebuilds to itself. Percent-escaping must round-trip through decoding for every
// mode whose decoder takes any byte, and the query splitter must take any text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_util.h"
#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text = fuzz::AsView(bytes, size);

  auto parsed = url::ParseRequestUri(text);
  if (parsed) {
    const std::string normal = parsed->String();
    auto again = url::ParseRequestUri(normal);
    if (!again) {
      std::fprintf(stderr, "check failed: the normal form of an accepted text is refused: %s\n",
                   again.error().c_str());
      std::abort();
    }
    // The normal form names the same link, and is its own normal form.
    FUZZ_CHECK(again->scheme == parsed->scheme);
    FUZZ_CHECK(again->host == parsed->host);
    FUZZ_CHECK(again->path == parsed->path);
    FUZZ_CHECK(again->has_user == parsed->has_user);
    FUZZ_CHECK(again->username == parsed->username);
    FUZZ_CHECK(again->password == parsed->password);
    FUZZ_CHECK(again->opaque == parsed->opaque);
    FUZZ_CHECK(again->has_query == parsed->has_query);
    FUZZ_CHECK(again->raw_query == parsed->raw_query);
    FUZZ_CHECK(again->String() == normal);
  } else {
    FUZZ_CHECK(parsed.error().starts_with("parse \""));
  }

  for (url::Mode mode : {url::Mode::kPath, url::Mode::kUserinfo, url::Mode::kQueryComponent}) {
    const std::string escaped = url::Escape(text, mode);
    for (unsigned char c : escaped) FUZZ_CHECK(c > 0x20 && c < 0x7f);
    auto back = url::Unescape(escaped, mode);
    FUZZ_CHECK(back.has_value() && *back == text);
  }
  auto path_back = url::Unescape(url::EscapePath(text), url::Mode::kPath);
  FUZZ_CHECK(path_back.has_value() && *path_back == text);
  // Decoding arbitrary text never fails in any way but an error value.
  for (url::Mode mode : {url::Mode::kPath, url::Mode::kHost, url::Mode::kZone}) {
    (void)url::Unescape(text, mode);
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  url::ParseQuery(text, pairs);
  std::size_t total = 0;
  for (const auto& [k, v] : pairs) total += k.size() + v.size();
  // Decoding only shrinks text, and the separators are not part of any pair.
  FUZZ_CHECK(total <= text.size());
  return 0;
}
