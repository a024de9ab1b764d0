/*
 * Turns one redirect into one call on the counter: the user agent decides bot or person, has_cap
 * the method.
 */
#include "visits/redirect_observer.h"

#include "visits/bots.h"

namespace shortener::visits {

void RedirectObserver::Redirected(std::string_view token, const resolver::Outcome& found,
                                  std::string_view user_agent) const {
  if (found.has_cap) {
    counter_.CountCapped(token, IsBot(user_agent));
  } else {
    counter_.Count(token, IsBot(user_agent));
  }
}

}  // namespace shortener::visits
