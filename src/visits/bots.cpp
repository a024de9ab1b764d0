#include "visits/bots.h"

#include <string.h>

#include <algorithm>
#include <array>

namespace shortener::visits {

namespace {
// Longer User-Agents are cut here before the search: every marker sits near the start of the
// fetchers' own texts, and the search stays cheap whatever a client sends.
constexpr std::size_t kMaxLength = 512;
}  // namespace

bool IsBot(std::string_view user_agent) {
  std::array<char, kMaxLength> lower;
  std::size_t n = std::min(user_agent.size(), lower.size());
  for (std::size_t i = 0; i < n; ++i) {
    char c = user_agent[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  for (std::string_view marker : kBotMarkers) {
    if (marker.size() <= n && memmem(lower.data(), n, marker.data(), marker.size()) != nullptr) {
      return true;
    }
  }
  return false;
}

}  // namespace shortener::visits
