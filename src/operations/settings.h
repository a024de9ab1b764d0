// The optional settings of the operations features, parsed at start-up with the service's
// other settings (service_settings.h):
//
//   SHORTENER_ADMIN_LISTEN      host:port of the operator listener, the host an IPv4 address or
//                               an IPv6 address in brackets ("127.0.0.1:9090", "[::1]:9090");
//                               absent: no operator listener
//   SHORTENER_ADMIN_TOKEN       the bearer token the operator endpoints require; required, of
//                               at least 16 bytes, when the listener's address is not a
//                               loopback address (on loopback any length will do)
//   SHORTENER_ADMIN_TOKEN_FILE  instead: a file holding it (one trailing line feed is ignored)
//   SHORTENER_DRAIN_SECONDS     the longest an orderly shutdown waits for work in progress,
//                               1 to 3600; absent: no drain
//
// An empty variable counts as absent. A bad value gives one line naming the variable and what
// is wrong with it, e.g. `SHORTENER_ADMIN_LISTEN: "x" is not host:port`; the token never
// appears in any error text.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "config/fields.h"

namespace shortener::operations {

struct AdminListen {
  asio::ip::address address;
  std::uint16_t port = 0;
  bool Loopback() const;
  asio::ip::tcp::endpoint Endpoint() const { return {address, port}; }
};

struct OperationsSettings {
  std::optional<AdminListen> admin_listen;
  std::string admin_token;  // empty: none; a secret, never logged
  std::optional<std::chrono::seconds> drain;
};

std::expected<OperationsSettings, std::string> ParseOperationsSettings(const Environment& env);

}  // namespace shortener::operations
