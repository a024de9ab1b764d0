/*
 * Fills a Settings value, which starts from its built-in defaults, with what the process
 * environment supplies. Small typed readers turn the text of a variable into a password, a number
 * or a switch, and report a bad value as a message naming the variable. LoadSettings runs them in
 * a fixed order and returns the first error, so its caller gets either a complete value or one
 * message.
 */
#include "settings.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "text/decimal.h"

namespace shortener {

namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so an empty SHORTENER_DB_PASSWORD falls through to the
  // password file.
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// The variable wins when both are set; the file is then not opened.
std::expected<std::string, std::string> ReadPassword() {
  if (const char* v = Env("SHORTENER_DB_PASSWORD")) return std::string(v);
  const char* file = Env("SHORTENER_DB_PASSWORD_FILE");
  if (file == nullptr) {
    return std::unexpected(
        std::string("SHORTENER_DB_PASSWORD or SHORTENER_DB_PASSWORD_FILE must be set"));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::unexpected("SHORTENER_DB_PASSWORD_FILE: cannot read " + std::string(file) + ": " +
                           std::strerror(errno));
  }
  std::ostringstream content;
  content << in.rdbuf();
  std::string password = content.str();
  // A file written by an editor or `echo` ends in a line feed that is not part of the secret.
  if (!password.empty() && password.back() == '\n') password.pop_back();
  // Runs after the line feed is gone, so "secret\r\n" becomes "secret". Just one line ending is
  // removed: "a\n\n" keeps its first line feed.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// An optional whole number in [min, max]; nullopt when the variable is not set.
std::expected<std::optional<long long>, std::string> Number(const char* name, long long min,
                                                            long long max) {
  const char* v = Env(name);
  // Unset is a success holding nullopt, distinct from a bad value, so callers test twice: the
  // expected for an error, then the optional for a number.
  if (v == nullptr) return std::nullopt;
  std::string_view value(v);
  auto n = text::ParseDecimal(value, min, max);
  if (!n) {
    return std::unexpected(std::string(name) + ": \"" + std::string(value) +
                           "\" is not a whole number from " + std::to_string(min) + " to " +
                           std::to_string(max));
  }
  return *n;
}

// An on/off switch; `fallback` when the variable is not set.
std::expected<bool, std::string> OnOff(const char* name, bool fallback) {
  const char* v = Env(name);
  if (v == nullptr) return fallback;
  std::string_view value(v);
  if (value == "on") return true;
  if (value == "off") return false;
  return std::unexpected(std::string(name) + ": \"" + std::string(value) +
                         "\" is neither on nor off");
}

std::expected<void, std::string> ReadPoolLimits(mysql::PoolLimits& limits) {
  auto idle = Number("SHORTENER_DB_MAX_IDLE", 0, 10000);
  if (!idle) return std::unexpected(idle.error());
  // The first * opens the expected, the second the optional. An unset variable leaves the field at
  // the PoolLimits default.
  if (*idle) limits.max_idle = static_cast<size_t>(**idle);
  auto open = Number("SHORTENER_DB_MAX_OPEN", 1, 100000);
  if (!open) return std::unexpected(open.error());
  if (*open) limits.max_open = static_cast<size_t>(**open);
  auto wait = Number("SHORTENER_DB_MAX_WAIT_MS", 1, 600000);
  if (!wait) return std::unexpected(wait.error());
  if (*wait) limits.max_wait = std::chrono::milliseconds(**wait);
  auto hand_off = OnOff("SHORTENER_DB_HAND_OFF", true);
  if (!hand_off) return std::unexpected(hand_off.error());
  // Assigned even when the variable is unset, so the default that counts is the `true` passed
  // above, not the one in PoolLimits.
  limits.hand_off = *hand_off;
  return {};
}

}  // namespace

std::expected<Settings, std::string> LoadSettings() {
  Settings s;
  auto password = ReadPassword();
  if (!password) return std::unexpected(password.error());
  s.db.password = std::move(*password);
  const char* host = Env("SHORTENER_PUBLIC_HOST");
  if (host == nullptr) return std::unexpected(std::string("SHORTENER_PUBLIC_HOST must be set"));
  s.public_host = host;
  // A failure can leave `s.pool` partly changed, which does no harm because `s` is dropped with
  // the return.
  if (auto limits = ReadPoolLimits(s.pool); !limits) return std::unexpected(limits.error());
  auto pipeline = OnOff("SHORTENER_DB_PIPELINE", true);
  if (!pipeline) return std::unexpected(pipeline.error());
  s.db.pipeline = *pipeline;
  return s;
}

}  // namespace shortener
