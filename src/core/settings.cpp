/*
 * Turns the environment into CoreSettings, starting from the built-in values and overwriting what
 * the operator set. ParseCoreSettings reads the password, the host, the pool limits, the pipeline
 * switch and the token length in that order, and the first failure ends the parse with its
 * message. The half-filled settings are then dropped, so a caller gets a complete value or an
 * error.
 */
#include "core/settings.h"

namespace shortener {

namespace {

using settings::Quoting;

constexpr const char* kPassword = "SHORTENER_DB_PASSWORD";
constexpr const char* kPasswordFile = "SHORTENER_DB_PASSWORD_FILE";
constexpr const char* kPublicHost = "SHORTENER_PUBLIC_HOST";

std::expected<std::string, std::string> ReadPassword(const Environment& env) {
  // The password may be empty; with both variables set the direct one wins.
  auto secret = settings::SecretField(
      env, kPassword, kPasswordFile,
      {.both_is_error = false, .path = Quoting::kBare, .empty_file_is_error = false});
  if (!secret) return std::unexpected(secret.error());
  // Success with no value means neither variable is set, which differs from a password that is set
  // but empty.
  if (!*secret) {
    return std::unexpected(std::string(kPassword) + " or " + kPasswordFile + " must be set");
  }
  return std::move((*secret)->value);
}

std::expected<void, std::string> ReadPoolLimits(const Environment& env, mysql::PoolLimits& limits) {
  auto idle = settings::Number(env, "SHORTENER_DB_MAX_IDLE", 0, 10000, Quoting::kVerbatim);
  if (!idle) return std::unexpected(idle.error());
  // This tests whether the variable was given, not its value: a given 0 still sets max_idle to 0
  // and turns own_loop_first on.
  if (*idle) {
    limits.max_idle = static_cast<size_t>(**idle);
    // An operator who sizes the idle list has left the default order: a connection of the
    // caller's own event loop goes first.
    limits.own_loop_first = true;
  }
  auto open = settings::Number(env, "SHORTENER_DB_MAX_OPEN", 1, 100000, Quoting::kVerbatim);
  if (!open) return std::unexpected(open.error());
  if (*open) limits.max_open = static_cast<size_t>(**open);
  auto wait = settings::Number(env, "SHORTENER_DB_MAX_WAIT_MS", 1, 600000, Quoting::kVerbatim);
  if (!wait) return std::unexpected(wait.error());
  if (*wait) limits.max_wait = std::chrono::milliseconds(**wait);
  auto hand_off = settings::OnOff(env, "SHORTENER_DB_HAND_OFF", true, Quoting::kVerbatim);
  if (!hand_off) return std::unexpected(hand_off.error());
  // Unlike the numbers above, this is assigned even when the variable is unset; the default passed
  // to OnOff then decides, not the one in PoolLimits.
  limits.hand_off = *hand_off;
  return {};
}

}  // namespace

std::expected<CoreSettings, std::string> ParseCoreSettings(const Environment& env) {
  CoreSettings s;
  auto password = ReadPassword(env);
  if (!password) return std::unexpected(password.error());
  s.db.password = std::move(*password);
  std::string_view host = settings::Get(env, kPublicHost);
  // An unset host and an empty one are treated alike.
  if (host.empty()) return std::unexpected(std::string(kPublicHost) + " must be set");
  s.public_base.host = std::string(host);
  if (auto limits = ReadPoolLimits(env, s.pool); !limits) return std::unexpected(limits.error());
  auto pipeline = settings::OnOff(env, "SHORTENER_DB_PIPELINE", true, Quoting::kVerbatim);
  if (!pipeline) return std::unexpected(pipeline.error());
  s.db.pipeline = *pipeline;
  auto length = settings::Number(env, "SHORTENER_TOKEN_LENGTH", store::kTokenLength,
                                 store::kMaxTokenLength, Quoting::kVerbatim);
  if (!length) return std::unexpected(length.error());
  if (*length) s.token_length = static_cast<int>(**length);
  return s;
}

}  // namespace shortener
