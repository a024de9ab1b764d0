/*
 * Implements the non-inline string helpers on top of the header's character tests. The trimming
 * functions only narrow the view they are given, so the result is valid as long as the caller's
 * bytes are; the case functions return new strings.
 */
#include "text/ascii.h"

namespace text {

bool IsMimeToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsMimeTokenChar(c)) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The char argument selects the single-character overload, so this does not recurse.
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = ToLower(s[0]);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding never changes a length, so unequal sizes settle it and the loop can index both.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimWhitespace(std::string_view s) {
  return TrimTrailingWhitespace(TrimLeadingWhitespace(s));
}

std::string_view TrimLeadingWhitespace(std::string_view s) {
  while (!s.empty() && IsWhitespace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimTrailingWhitespace(std::string_view s) {
  while (!s.empty() && IsWhitespace(s.back())) s.remove_suffix(1);
  return s;
}

// Blanks and CRs are removed from the back in any mixture, but a CR at the front stays.
std::string_view TrimLineBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace text
