#include "operations/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "text/decimal.h"
#include "text/quote.h"

namespace shortener::operations {
namespace {

constexpr const char* kListen = "SHORTENER_ADMIN_LISTEN";
constexpr const char* kToken = "SHORTENER_ADMIN_TOKEN";
constexpr const char* kTokenFile = "SHORTENER_ADMIN_TOKEN_FILE";
constexpr const char* kDrain = "SHORTENER_DRAIN_SECONDS";
constexpr int kMaxDrainSeconds = 3600;
// The shortest token accepted off loopback, where anyone who can reach the port may guess it.
constexpr std::size_t kMinExposedTokenBytes = 16;

std::string Problem(const char* var, std::string_view what) {
  std::string out(var);
  out.append(": ");
  out.append(what);
  return out;
}

std::expected<AdminListen, std::string> ParseListen(std::string_view v) {
  const std::string quoted = text::Quote(v);
  const std::string not_host_port = Problem(kListen, quoted + " is not host:port");
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (v.starts_with('[')) {
    std::size_t close = v.find(']');
    if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':') {
      return std::unexpected(not_host_port);
    }
    host = v.substr(1, close - 1);
    port = v.substr(close + 2);
    v6 = true;
  } else {
    std::size_t colon = v.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(not_host_port);
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(not_host_port + " (an IPv6 address goes in brackets: [::1]:9090)");
    }
  }
  AdminListen out;
  asio::error_code ec;
  if (v6) {
    out.address = asio::ip::make_address_v6(std::string(host), ec);
  } else {
    out.address = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec || host.empty()) {
    return std::unexpected(Problem(
        kListen, quoted + ": the host is not an IPv4 address or an IPv6 address in brackets"));
  }
  auto p = text::ParseDecimal(port, 1, 65535);
  if (!p) {
    return std::unexpected(Problem(kListen, quoted + ": the port is not a number from 1 to 65535"));
  }
  out.port = static_cast<std::uint16_t>(*p);
  return out;
}

// RFC 6750's token characters, so the token can be sent as it is in an Authorization header.
bool TokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~+/=").find(c) != std::string_view::npos;
}

struct Token {
  std::string value;
  const char* var = kToken;  // where it came from
};

std::expected<Token, std::string> ReadToken(const char* token, const char* file) {
  if (token != nullptr && file != nullptr) {
    return std::unexpected(std::string(kToken) + " and " + kTokenFile +
                           " are both set; set only one");
  }
  std::string value;
  const char* var = kToken;
  if (token != nullptr) {
    value = token;
  } else if (file != nullptr) {
    var = kTokenFile;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      return std::unexpected(
          Problem(kTokenFile, "cannot read " + text::Quote(file) + ": " + std::strerror(errno)));
    }
    std::ostringstream content;
    content << in.rdbuf();
    value = content.str();
    // A file written by an editor or `echo` ends in a line feed that is not part of the secret.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (!value.empty() && value.back() == '\r') value.pop_back();
    if (value.empty()) return std::unexpected(Problem(kTokenFile, text::Quote(file) + " is empty"));
  } else {
    return Token{};
  }
  for (char c : value) {
    if (!TokenByte(c)) {
      return std::unexpected(
          Problem(var, "the token may hold only letters, digits and - . _ ~ + / ="));
    }
  }
  return Token{std::move(value), var};
}

}  // namespace

bool AdminListen::Loopback() const {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto a6 = address.to_v6();
  if (a6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a6).is_loopback();
  return a6.is_loopback();
}

std::expected<OperationsSettings, std::string> LoadOperationsSettings(const Environment& env) {
  auto get = [&](const char* name) -> const char* {
    const char* v = env(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
  };
  OperationsSettings s;
  if (const char* v = get(kListen)) {
    auto listen = ParseListen(v);
    if (!listen) return std::unexpected(listen.error());
    s.admin_listen = *listen;
  }
  auto token = ReadToken(get(kToken), get(kTokenFile));
  if (!token) return std::unexpected(token.error());
  s.admin_token = std::move(token->value);
  if (const char* v = get(kDrain)) {
    auto n = text::ParseDecimal(v, 1, kMaxDrainSeconds);
    if (!n) {
      return std::unexpected(
          Problem(kDrain, text::Quote(v) + " is not a whole number of seconds from 1 to 3600"));
    }
    s.drain = std::chrono::seconds(*n);
  }
  if (s.admin_listen && !s.admin_listen->Loopback()) {
    if (s.admin_token.empty()) {
      return std::unexpected(Problem(kListen, text::Quote(get(kListen)) +
                                                  " is not a loopback address, so " + kToken +
                                                  " or " + kTokenFile + " must be set"));
    }
    if (s.admin_token.size() < kMinExposedTokenBytes) {
      return std::unexpected(Problem(
          token->var, "the token must have at least " + std::to_string(kMinExposedTokenBytes) +
                          " bytes, since " + kListen + " " + text::Quote(get(kListen)) +
                          " is not a loopback address"));
    }
  }
  return s;
}

std::expected<OperationsSettings, std::string> LoadOperationsSettings() {
  return LoadOperationsSettings([](const char* name) { return std::getenv(name); });
}

}  // namespace shortener::operations
