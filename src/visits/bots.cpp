#include "visits/bots.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>

namespace shortener::visits {

namespace {

// Longer User-Agents are cut here before the search: every marker sits near the start of the
// fetchers' own texts, and the search stays cheap whatever a client sends.
constexpr std::size_t kMaxLength = 512;

std::uint16_t Pair(char a, char b) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(a) << 8 |
                                    static_cast<unsigned char>(b));
}

// The first two bytes of every marker: one pass over the User-Agent tests each position
// against this set, and only a position that begins some marker is compared with the markers.
// (One search per marker took about forty times as long for a browser's User-Agent.)
struct Starts {
  std::bitset<1 << 16> pairs;
  Starts() {
    for (std::string_view m : kBotMarkers) pairs.set(Pair(m[0], m[1]));
  }
};

}  // namespace

bool IsBot(std::string_view user_agent) {
  if (user_agent.find_first_not_of(" \t") == std::string_view::npos) return true;
  static const Starts starts;
  std::array<char, kMaxLength> lower;
  const std::size_t n = std::min(user_agent.size(), lower.size());
  for (std::size_t i = 0; i < n; ++i) {
    char c = user_agent[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  const std::string_view text(lower.data(), n);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (!starts.pairs.test(Pair(text[i], text[i + 1]))) continue;
    const std::string_view rest = text.substr(i);
    for (std::string_view m : kBotMarkers) {
      if (m[0] == text[i] && m[1] == text[i + 1] && rest.starts_with(m)) return true;
    }
  }
  return false;
}

}  // namespace shortener::visits
