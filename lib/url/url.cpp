// The request-target parser and the normalised form.
#include "url/url.h"

#include <string>

#include "text/ascii.h"
#include "text/quote.h"
#include "url/chars.h"
#include "url/reference.h"

namespace url {
namespace {

using Result = std::expected<Url, std::string>;

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Splits off the scheme. Sets `scheme` (possibly empty) and `rest`; fails only on a text
// that begins with ":".
std::expected<void, std::string> SplitScheme(std::string_view text, std::string_view& scheme,
                                             std::string_view& rest) {
  scheme = {};
  rest = text;
  switch (SchemeOf(text, &scheme)) {
    case SchemeStart::kInvalid:
      return std::unexpected("missing protocol scheme");
    case SchemeStart::kPresent:
      rest = text.substr(scheme.size() + 1);
      break;
    case SchemeStart::kNone:
      break;
  }
  return {};
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!text::IsDigit(c)) return false;
  }
  return true;
}

std::string InvalidPort(std::string_view port) {
  return "invalid port " + text::Quote(port) + " after host";
}

std::expected<std::string, std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return std::unexpected(InvalidPort(port));
    // "%25" inside the brackets starts a zone identifier, which has escaping rules of its own.
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto before = Unescape(host.substr(0, zone), Mode::kHost);
      if (!before) return before;
      auto zone_id = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!zone_id) return zone_id;
      auto after = Unescape(host.substr(close), Mode::kHost);
      if (!after) return after;
      return *before + *zone_id + *after;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return std::unexpected(InvalidPort(port));
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (text::IsAlnum(c) || IsSubDelim(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Fills the user information and host of `u` from `authority`. The host is checked first, so a
// text with both faults reports the host's.
std::expected<void, std::string> ParseAuthority(std::string_view authority, Url& u) {
  auto at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return std::unexpected("url: invalid userinfo");
  std::string_view name = info, password;
  auto colon = info.find(':');
  if (colon != std::string_view::npos) {
    name = info.substr(0, colon);
    password = info.substr(colon + 1);
  }
  auto n = Unescape(name, Mode::kUserinfo);
  if (!n) return std::unexpected(n.error());
  auto p = Unescape(password, Mode::kUserinfo);
  if (!p) return std::unexpected(p.error());
  u.has_user = true;
  u.user = std::string(info);
  u.username = std::move(*n);
  u.has_password = colon != std::string_view::npos;
  u.password = std::move(*p);
  return {};
}

// An origin-form target without escapes, a query or a control byte: the usual request target
// ("/about"), which is its own decoded path.
bool IsPlainPath(std::string_view text) {
  if (text.empty() || text[0] != '/') return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '%' || c == '?') return false;
  }
  return true;
}

Result Parse(std::string_view text) {
  // Built in place in what is returned: a Url is nine strings.
  Result result(std::in_place);
  Url& u = *result;
  if (IsPlainPath(text)) {
    u.path.assign(text);
    u.raw_path.assign(text);
    return result;
  }
  if (HasControlByte(text)) return std::unexpected("url: invalid control character in URL");
  if (text.empty()) return std::unexpected("empty url");
  if (text == "*") {
    u.path = u.raw_path = "*";
    return result;
  }
  std::string_view scheme, rest;
  if (auto ok = SplitScheme(text, scheme, rest); !ok) return std::unexpected(ok.error());
  u.scheme = text::ToLower(scheme);

  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    u.has_query = true;
    if (q + 1 == rest.size()) u.force_query = true;
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return result;
    }
    return std::unexpected("invalid URI for request");
  }

  // Only a link with a scheme has an authority; a request target "//x" is a path.
  if (!u.scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    u.has_host_part = true;
    if (auto ok = ParseAuthority(authority, u); !ok) return std::unexpected(ok.error());
  }

  auto path = Unescape(rest, Mode::kPath);
  if (!path) return std::unexpected(path.error());
  u.path = std::move(*path);
  u.raw_path = std::string(rest);
  return result;
}

// Whether every byte of a submitted path may stand in the normalised form as it is.
bool ValidEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    if (IsSubDelim(c) || c == ':' || c == '@' || c == '[' || c == ']' || c == '%') continue;
    if (ShouldEscape(c, Mode::kPath)) return false;
  }
  return true;
}

}  // namespace

std::expected<Url, std::string> ParseRequestUri(std::string_view text) {
  auto u = Parse(text);
  if (!u) return std::unexpected("parse " + text::Quote(text) + ": " + u.error());
  return u;
}

std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto decoded = Unescape(raw_path, Mode::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return EscapePath(path);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // "scheme:/path" (no authority) keeps its single slash.
    bool omit_authority = !scheme.empty() && !has_host_part && host.empty() && !has_user;
    bool authority_written = false;
    if ((!scheme.empty() || !host.empty() || has_user) && !omit_authority) {
      if (!host.empty() || !path.empty() || has_user) {
        out += "//";
        authority_written = true;
      }
      if (has_user) {
        out += Escape(username, Mode::kUserinfo);
        if (has_password) {
          out += ':';
          out += Escape(password, Mode::kUserinfo);
        }
        out += '@';
      }
      out += Escape(host, Mode::kHost);
    }
    std::string escaped = EscapedPath();
    // After "scheme:" a path that begins "//" would read back as an authority: such a path
    // ("http:/%2Fh/" decoded and escaped again) keeps its second slash escaped.
    if (!scheme.empty() && !authority_written && escaped.starts_with("//")) {
      escaped.replace(1, 1, "%2F");
    }
    out += escaped;
  }
  if (has_query) {
    out += '?';
    out += raw_query;
  }
  return out;
}

}  // namespace url
