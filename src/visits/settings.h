// The optional settings of visit counting, read from the environment at start-up:
//
//   SHORTENER_VISITS                 "on" counts visits of short links, "off" or absent does
//                                    not (nothing is counted, written or asked of the database)
//   SHORTENER_VISITS_FLUSH_SECONDS   how often the counts are written, 1 to 3600; default 5
//
// An empty variable counts as absent. A bad value gives one line naming the variable and what
// is wrong with it, e.g. `SHORTENER_VISITS: "yes" is neither on nor off`.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace shortener::visits {

struct VisitsSettings {
  bool enabled = false;
  std::chrono::seconds flush_interval{5};
};

// Looks a variable up; nullptr when it is not set (std::getenv's contract).
using Environment = std::function<const char*(const char* name)>;

std::expected<VisitsSettings, std::string> LoadVisitsSettings();
std::expected<VisitsSettings, std::string> LoadVisitsSettings(const Environment& env);

}  // namespace shortener::visits
