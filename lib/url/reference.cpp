/*
 * Reads a URL reference by scanning its bytes, with nothing decoded. IsLocalReference rejects
 * control bytes first, then uses SchemeOf to rule out a scheme, then an authority, and last runs
 * ValidEscapes over the fragment and the path.
 */
#include "url/reference.h"

#include "text/ascii.h"

namespace url {

SchemeStart SchemeOf(std::string_view ref, std::string_view* name) {
  for (std::size_t i = 0; i < ref.size(); ++i) {
    char c = ref[i];
    if (text::IsAlpha(c)) continue;
    if (text::IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or sign cannot begin a scheme: "1a:b" gives kNone, while "a1:b" gives kPresent
      // with the name "a1".
      if (i == 0) return SchemeStart::kNone;
      continue;
    }
    if (c == ':') {
      if (i == 0) return SchemeStart::kInvalid;
      if (name) *name = ref.substr(0, i);
      return SchemeStart::kPresent;
    }
    return SchemeStart::kNone;
  }
  return SchemeStart::kNone;
}

bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: "%4" fails here (0 + 2 >= 2), "%41" goes on.
    if (i + 2 >= s.size()) return false;
    if (!text::IsHexDigit(s[i + 1]) || !text::IsHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool IsLocalReference(std::string_view ref) {
  for (unsigned char c : ref) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (SchemeOf(ref) != SchemeStart::kNone) return false;
  if (ref.starts_with("//") && !ref.starts_with("///")) return false;
  std::string_view rest = ref;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!ValidEscapes(rest.substr(hash + 1))) return false;
    rest = rest.substr(0, hash);
  }
  // Without a "?" find gives npos, and substr then takes all of `rest`.
  std::string_view path = rest.substr(0, rest.find('?'));
  if (!ValidEscapes(path)) return false;
  if (!path.starts_with('/')) {
    // A colon in the first segment of a relative path would read as a scheme.
    std::string_view first = path.substr(0, path.find('/'));
    if (first.find(':') != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace url
