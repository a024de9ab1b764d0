/*
 * Reads the operator listener's address, its token and the drain time from an Environment and
 * gives back the settings or the text of the first problem met. ParseListen and ReadToken each
 * judge their own value. The rule joining the two, that an address off loopback needs a token of a
 * minimum length, is checked last because it needs both results. A second bad value therefore
 * shows up once the first is corrected.
 */
#include "operations/settings.h"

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

// Splits host from port by text alone, then lets asio parse the host as a literal address. No name
// is looked up, so "localhost:9090" is refused.
std::expected<AdminListen, std::string> ParseListen(std::string_view v) {
  const std::string quoted = text::Quote(v);
  const std::string not_host_port = Problem(kListen, quoted + " is not host:port");
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (v.starts_with('[')) {
    // For "[::1]:9090" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6. The size test must come before v[close + 1] is read.
    std::size_t close = v.find(']');
    if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':') {
      return std::unexpected(not_host_port);
    }
    host = v.substr(1, close - 1);
    port = v.substr(close + 2);
    v6 = true;
  } else {
    // Splitting at the last colon turns "::1:9090" into host "::1" and port "9090"; the colon left
    // in the host then earns the hint about brackets.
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

// A token with a byte outside TokenByte's set, such as a space, is refused by naming its source
// and the rule, without quoting the value.
std::expected<settings::Secret, std::string> ReadToken(const Environment& env) {
  auto token = settings::SecretField(
      env, kToken, kTokenFile,
      {.both_is_error = true, .path = settings::Quoting::kEscaped, .empty_file_is_error = true});
  if (!token) return std::unexpected(token.error());
  // An absent token is no error here, because whether one is needed depends on the address. The
  // empty value stands for none.
  if (!*token) return settings::Secret{{}, kToken};
  for (char c : (*token)->value) {
    if (!TokenByte(c)) {
      return std::unexpected(
          Problem((*token)->from, "the token may hold only letters, digits and - . _ ~ + / ="));
    }
  }
  return std::move(**token);
}

}  // namespace

bool AdminListen::Loopback() const {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto a6 = address.to_v6();
  if (a6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a6).is_loopback();
  return a6.is_loopback();
}

std::expected<OperationsSettings, std::string> ParseOperationsSettings(const Environment& env) {
  auto get = [&](const char* name) -> std::string { return std::string(settings::Get(env, name)); };
  OperationsSettings s;
  if (std::string v = get(kListen); !v.empty()) {
    auto listen = ParseListen(v);
    if (!listen) return std::unexpected(listen.error());
    s.admin_listen = *listen;
  }
  auto token = ReadToken(env);
  if (!token) return std::unexpected(token.error());
  // Moves the value out but leaves token->from, which the length error below still needs to name
  // the variable at fault.
  s.admin_token = std::move(token->value);
  auto drain = settings::Seconds(env, kDrain, 1, kMaxDrainSeconds);
  if (!drain) return std::unexpected(drain.error());
  s.drain = *drain;
  if (s.admin_listen && !s.admin_listen->Loopback()) {
    if (s.admin_token.empty()) {
      return std::unexpected(Problem(kListen, text::Quote(get(kListen)) +
                                                  " is not a loopback address, so " + kToken +
                                                  " or " + kTokenFile + " must be set"));
    }
    if (s.admin_token.size() < kMinExposedTokenBytes) {
      return std::unexpected(Problem(
          token->from, "the token must have at least " + std::to_string(kMinExposedTokenBytes) +
                           " bytes, since " + kListen + " " + text::Quote(get(kListen)) +
                           " is not a loopback address"));
    }
  }
  return s;
}

}  // namespace shortener::operations
