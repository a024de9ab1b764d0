// Token buckets per key (an account, a client address), for failed logins and sign-ups. Each
// bucket holds up to `burst` tokens and gains one per `interval`; a bucket is kept as the time
// it is full again, so a key whose time has passed is a fresh key and may be dropped.
//
// Bounded: at most kMaxKeys keys; a full table first drops the keys that are full again, and
// if none is, starts over (a flood of distinct keys then costs each of them its history, never
// memory). Thread-safe (one mutex, held for a map lookup).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace shortener::accounts {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxKeys = 100'000;

  Limiter(std::int64_t burst, std::chrono::seconds interval);

  // When `key`'s bucket is empty at `now`, the seconds until it has a token again (at least 1).
  std::optional<std::int64_t> Empty(std::string_view key, Clock::time_point now) const;
  // Takes a token: nullopt when there was one, else as Empty (nothing taken).
  std::optional<std::int64_t> Take(std::string_view key, Clock::time_point now);
  std::size_t size() const;

 private:
  std::int64_t Wait(std::int64_t full_at, std::int64_t now) const;

  const std::int64_t interval_;   // nanoseconds per token
  const std::int64_t tolerance_;  // (burst - 1) intervals
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> full_at_;
};

// The client's address without its port ("203.0.113.5", "2001:db8::1"), the key a client's
// bucket is kept under.
std::string ClientKey(std::string_view remote_addr);

}  // namespace shortener::accounts
