/*
 * Limits how often a key may act by storing one number for it: the time its bucket is full again.
 * Take moves that time one interval later, and Wait turns it into the seconds until a token is
 * there. Empty reads without charging, so a caller can ask first and charge only for a failure, as
 * the login does. One mutex guards the map.
 */
#include "accounts/limiter.h"

#include <algorithm>

namespace shortener::accounts {

namespace {

std::int64_t Nanos(Limiter::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// A burst below 1 counts as 1, which gives a tolerance of 0: one take per interval.
Limiter::Limiter(std::int64_t burst, std::chrono::seconds interval)
    : interval_(std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count()),
      tolerance_((std::max<std::int64_t>(burst, 1) - 1) * interval_) {}

// With a burst of 10 and 60 s per token the tolerance is 540 s. Ten takes at time 0 move full_at
// to 600 s, so the next one waits 600 - 540 - 0 = 60 s.
std::int64_t Limiter::Wait(std::int64_t full_at, std::int64_t now) const {
  // A take is allowed while full_at - tolerance <= now.
  std::int64_t wait = full_at - tolerance_ - now;
  if (wait <= 0) return 0;
  // Rounds up, so that one nanosecond left is told as 1 second and not as 0.
  return std::max<std::int64_t>(1, (wait + 999'999'999) / 1'000'000'000);
}

std::optional<std::int64_t> Limiter::Empty(std::string_view key, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = full_at_.find(std::string(key));
  if (it == full_at_.end()) return std::nullopt;
  std::int64_t w = Wait(it->second, Nanos(now));
  if (w == 0) return std::nullopt;
  return w;
}

std::optional<std::int64_t> Limiter::Take(std::string_view key, Clock::time_point now) {
  const std::int64_t t = Nanos(now);
  std::lock_guard lock(mu_);
  auto it = full_at_.find(std::string(key));
  if (it == full_at_.end()) {
    if (full_at_.size() >= kMaxKeys) {
      // A bucket that is full again behaves like a missing one, so dropping it changes no answer.
      std::erase_if(full_at_, [t](const auto& e) { return e.second <= t; });
      if (full_at_.size() >= kMaxKeys) full_at_.clear();
    }
    it = full_at_.emplace(std::string(key), t).first;
  }
  std::int64_t w = Wait(it->second, t);
  if (w != 0) return w;
  // Counting from now when the stored time has passed keeps a long idle key from saving up more
  // than the burst.
  it->second = std::max(it->second, t) + interval_;
  return std::nullopt;
}

std::size_t Limiter::size() const {
  std::lock_guard lock(mu_);
  return full_at_.size();
}

std::string ClientKey(std::string_view remote_addr) {
  // "[2001:db8::1]:443" gives "2001:db8::1". A bracket that is not closed falls through to the
  // rules below.
  if (!remote_addr.empty() && remote_addr.front() == '[') {
    std::size_t end = remote_addr.find(']');
    if (end != std::string_view::npos) return std::string(remote_addr.substr(1, end - 1));
  }
  std::size_t colon = remote_addr.rfind(':');
  // Exactly one colon means host and port. An IPv6 address without brackets has several and is
  // kept whole, since its last group would otherwise be cut off as a port.
  if (colon != std::string_view::npos && remote_addr.find(':') == colon) {
    return std::string(remote_addr.substr(0, colon));
  }
  return std::string(remote_addr);
}

}  // namespace shortener::accounts
