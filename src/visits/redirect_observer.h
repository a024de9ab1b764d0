// Counting visits as an observer of the redirect (resolver::Observer): each GET answered with
// the redirect is one visit of its token, by a bot when IsBot says so; a link with a visit cap
// is counted within the counter's bound for capped links (Counter::CountCapped), which visits of
// other links cannot fill, since the cap rests on that count.
#pragma once

#include "resolver/resolver.h"
#include "visits/counter.h"

namespace shortener::visits {

class RedirectObserver final : public resolver::Observer {
 public:
  explicit RedirectObserver(Counter& counter) : counter_(counter) {}
  void Redirected(std::string_view token, const resolver::Outcome& found,
                  std::string_view user_agent) const override;

 private:
  Counter& counter_;
};

}  // namespace shortener::visits
