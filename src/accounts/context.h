// What the account pages share, made once by Accounts::Make (accounts_module.h).
#pragma once

#include <memory>
#include <string>

#include "accounts/accounts_module.h"

namespace shortener::accounts {

// Failed logins: per account 10 at once, then one more per minute; per client 30 at once,
// then one per 10 s. Sign-ups: 5 per client, then one per 10 minutes.
inline constexpr std::int64_t kAccountFailures = 10;
inline constexpr std::chrono::seconds kAccountRefill{60};
inline constexpr std::int64_t kClientFailures = 30;
inline constexpr std::chrono::seconds kClientRefill{10};
inline constexpr std::int64_t kSignups = 5;
inline constexpr std::chrono::seconds kSignupRefill{600};
// Hashing jobs that may wait per hashing thread (about a second of work each).
inline constexpr std::size_t kHashQueuePerThread = 16;

struct Accounts::Context {
  const App& app;
  AccountsSettings settings;
  AccountStore store;
  Cookies cookies;
  Templates pages;
  mutable HashPool hashing;
  // Verified when the email is unknown or has no password, so that it takes as long as a
  // wrong password.
  std::string dummy_hash;
  std::function<void(std::string_view)> on_disabled;
  bool qr_codes = false;
  const LinkVisits* visits = nullptr;
  bool link_limits = false;
  mutable Limiter account_failures{kAccountFailures, kAccountRefill};
  mutable Limiter client_failures{kClientFailures, kClientRefill};
  mutable Limiter signups{kSignups, kSignupRefill};
};

}  // namespace shortener::accounts
