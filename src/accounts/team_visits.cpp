#include "accounts/team_visits.h"

#include "store/links.h"

namespace shortener::accounts {

namespace {

constexpr std::string_view kShown = "SELECT visits_shown FROM link_owners WHERE token = BINARY ?";

}  // namespace

asio::awaitable<std::optional<html::Value>> TeamVisits::PageValue(std::string_view token) const {
  auto shown = co_await db_.QueryRow(kShown, {token});
  if (!shown && !store::IsMissing(shown.error())) co_return std::nullopt;
  // No row: a link no team owns, whose counts anyone may see as before.
  if (shown && *shown != "1") co_return NotShown();
  co_return co_await counted_.PageValue(token);
}

}  // namespace shortener::accounts
