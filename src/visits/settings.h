// The optional settings of visit counting, parsed at start-up with the others (service_settings.h):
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
#include <string>

#include "config/fields.h"

namespace shortener::visits {

struct VisitsSettings {
  bool enabled = false;
  std::chrono::seconds flush_interval{5};
};

std::expected<VisitsSettings, std::string> ParseVisitsSettings(const Environment& env);

}  // namespace shortener::visits
