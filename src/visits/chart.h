// The per-link page's bar chart of the last kDays days: the geometry of each bar, computed
// here, and the data the page template draws it from. The template language has no loop, so
// the bars reach it as a chain of records, each with a field Next (the following bar, or false
// after the last one), which the template walks with a template that calls itself:
//
//   {{define "bar"}}<rect x="{{.X}}" y="{{.PeopleY}}" ...>{{with .Next}}{{template "bar"
//   .}}{{end}}{{end}}
//
// The chart record (ChartValue):
//   Width, Height   the drawing area in user units (viewBox "0 0 Width Height")
//   Max             the tallest day's visits, people and bots together (the scale's top)
//   First, Last     the first and the last day, "YYYY-MM-DD"
//   Bars            the first bar; each bar has X, W (its width), PeopleY, PeopleH, BotsY,
//                   BotsH (people's part at the bottom, bots' stacked on it), Day, People,
//                   Bots, Label ("YYYY-MM-DD: 3 visits, 1 by bots") and Next
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "html/value.h"
#include "visits/history.h"

namespace shortener::visits {

struct Bar {
  std::string day;  // YYYY-MM-DD
  std::uint64_t people = 0;
  std::uint64_t bots = 0;
  double x = 0, width = 0;
  double people_y = 0, people_height = 0;
  double bots_y = 0, bots_height = 0;
};

struct Chart {
  double width = 0, height = 0;
  std::uint64_t max = 0;
  std::vector<Bar> bars;  // oldest first, kDays of them
};

inline constexpr double kChartWidth = 300;
inline constexpr double kChartHeight = 100;

// Bars fill the width in equal steps with a gap between them; the day with the most visits
// reaches the full height, and a day with any visit is at least a sliver high, so it shows.
Chart MakeChart(const History& history);

html::Value ChartValue(const Chart& chart);

}  // namespace shortener::visits
