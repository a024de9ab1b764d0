/*
 * Splits a header value at its first ";", checks the text before it as one token or two joined by
 * a slash, then takes the parameters one by one. The two Consume helpers act as a cursor, moving
 * the view they are given past what they took. The parser hands them copies, so its own position
 * moves only once a parameter has been read in full.
 */
#include "http/media_type.h"

#include <optional>

#include "text/ascii.h"

namespace http {
namespace {

std::string_view ConsumeToken(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && text::IsMimeTokenChar(v[n])) ++n;
  std::string_view token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

// A token or a quoted-string.
std::optional<std::string> ConsumeValue(std::string_view& v) {
  // `a=` has no value and fails, while `a=""` gives an empty string, so test the optional and not
  // the text.
  if (v.empty()) return std::nullopt;
  if (v[0] != '"') {
    std::string_view token = ConsumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    // `\"` adds a quote without closing the string, while in `C:\dir` both the backslash and the
    // `d` are kept. The bound check stops a final backslash from reading past the view.
    if (c == '\\' && i + 1 < v.size() && text::IsMimeSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

const std::string* MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::expected<MediaType, std::string> ParseMediaType(std::string_view value) {
  MediaType mt;
  auto semi = value.find(';');
  std::string_view base = text::TrimWhitespace(value.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : value.substr(semi);
  std::string_view v = base;
  if (ConsumeToken(v).empty()) return std::unexpected(std::string("mime: no media type"));
  if (!v.empty()) {
    if (v[0] != '/') return std::unexpected(std::string("mime: expected slash after first token"));
    v.remove_prefix(1);
    if (ConsumeToken(v).empty()) {
      return std::unexpected(std::string("mime: expected token after slash"));
    }
    if (!v.empty())
      return std::unexpected(std::string("mime: unexpected content after media subtype"));
  }
  mt.type = text::ToLower(base);
  for (;;) {
    rest = text::TrimWhitespace(rest);
    if (rest.empty()) break;
    std::string_view p = rest;
    bool ok = false;
    if (p[0] == ';') {
      p.remove_prefix(1);
      p = text::TrimWhitespace(p);
      std::string_view key = ConsumeToken(p);
      p = text::TrimWhitespace(p);
      if (!key.empty() && !p.empty() && p[0] == '=') {
        p.remove_prefix(1);
        p = text::TrimWhitespace(p);
        if (auto param = ConsumeValue(p)) {
          std::string name = text::ToLower(key);
          // Param compares names exactly, so the lower-cased name is looked up: `A=1; a=2` counts
          // as a duplicate.
          if (mt.Param(name)) return std::unexpected(std::string("mime: duplicate parameter name"));
          mt.params.emplace_back(std::move(name), std::move(*param));
          rest = p;
          ok = true;
        }
      }
    }
    if (!ok) {
      // Only `p` has moved, so `rest` still holds the whole failed parameter. "; " was trimmed to
      // ";" and ends the loop, while ";;" is an error.
      if (rest == ";") break;  // a trailing ";" is tolerated
      return std::unexpected(std::string("mime: invalid media parameter"));
    }
  }
  return mt;
}

std::string MediaTypeEssence(std::string_view value) {
  return text::ToLower(text::TrimBlanks(value.substr(0, value.find(';'))));
}

bool IsTypeSubtype(std::string_view essence) {
  std::size_t slash = essence.find('/');
  return slash != std::string_view::npos && text::IsMimeToken(essence.substr(0, slash)) &&
         text::IsMimeToken(essence.substr(slash + 1));
}

}  // namespace http
