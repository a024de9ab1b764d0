// The visit counts of the public link page ("/{token}+") with accounts on: a team's link shows
// them only when the team has switched that on for it (its page on the dashboard); every other
// link shows what the visit counter has. The QR codes are not affected.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "core/link_visits.h"
#include "mysql/pool.h"

namespace shortener::accounts {

class TeamVisits final : public LinkVisits {
 public:
  // `counted` is the visit counter's own answer; both must outlive this.
  TeamVisits(mysql::Pool& db, const LinkVisits& counted) : db_(db), counted_(counted) {}

  // NotShown() for a team's link whose counts the team keeps to itself; nullopt when that
  // cannot be told just now (the page says the counts cannot be read).
  asio::awaitable<std::optional<html::Value>> PageValue(std::string_view token) const override;

 private:
  mysql::Pool& db_;
  const LinkVisits& counted_;
};

}  // namespace shortener::accounts
