#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace shortener {

namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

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
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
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
  return s;
}

}  // namespace shortener
