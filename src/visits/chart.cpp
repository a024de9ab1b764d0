/*
 * Turns daily visit counts into rectangles on a fixed drawing area and then into the nested
 * records the page template draws. MakeChart finds the busiest day first, since bar heights are
 * scaled to it, and then lays the days out from oldest to newest. ChartValue formats that geometry
 * as text and links the bars into a chain.
 */
#include "visits/chart.h"

#include <algorithm>
#include <cstdio>

namespace shortener::visits {

namespace {

// Bars are kStep units apart and kStep - kGap wide.
constexpr double kStep = kChartWidth / kDays;
constexpr double kGap = 2;
// The least height of a bar part that stands for at least one visit.
constexpr double kSliver = 1;

// Rounds to one decimal and drops a trailing ".0": 12.34 becomes "12.3" and 5 stays "5".
std::string Number(double v) {
  // Sums of rounded parts may land a hair below zero; "-0" would read oddly.
  if (v < 0.05 && v > -0.05) v = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s = buf;
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

double PartHeight(std::uint64_t n, std::uint64_t max) {
  if (n == 0) return 0;
  double h = kChartHeight * static_cast<double>(n) / static_cast<double>(max);
  return std::max(h, kSliver);
}

std::string Label(const Bar& b) {
  std::string s = b.day + ": " + std::to_string(b.people + b.bots) +
                  (b.people + b.bots == 1 ? " visit" : " visits");
  if (b.bots > 0) s += ", " + std::to_string(b.bots) + " by bots";
  return s;
}

}  // namespace

Chart MakeChart(const History& history) {
  Chart c;
  c.width = kChartWidth;
  c.height = kChartHeight;
  for (const DayCount& d : history.days) c.max = std::max(c.max, d.people + d.bots);
  // Without visits the scale is 1, while c.max stays 0 for the page to show.
  std::uint64_t scale = std::max<std::uint64_t>(c.max, 1);
  for (int i = 0; i < kDays; ++i) {
    const DayCount& d = history.days[static_cast<std::size_t>(i)];
    Bar b;
    // Index 0 is kDays - 1 days before last_day and the last index is last_day itself, matching
    // the order of history.days.
    b.day = DayText(history.last_day - std::chrono::days(kDays - 1 - i));
    b.people = d.people;
    b.bots = d.bots;
    b.x = i * kStep + kGap / 2;
    b.width = kStep - kGap;
    // Slivers may push a stack past the top by a unit or two; the stack is then scaled down.
    double people = PartHeight(d.people, scale);
    double bots = PartHeight(d.bots, scale);
    if (people + bots > kChartHeight) {
      // With 999 people and 1 bot on the busiest day, 99.9 + 1 = 100.9 is too high; both parts
      // shrink by 100 / 100.9, to about 99 and 0.99.
      double k = kChartHeight / (people + bots);
      people *= k;
      bots *= k;
    }
    b.people_height = people;
    // y is measured downwards from the top edge, so a part's y is where its upper edge lies.
    b.people_y = kChartHeight - people;
    b.bots_height = bots;
    b.bots_y = std::max(0.0, b.people_y - bots);
    c.bars.push_back(std::move(b));
  }
  return c;
}

html::Value ChartValue(const Chart& chart) {
  using html::Value;
  Value next = Value::Bool(false);
  // Built from the last bar backwards, because a record needs its finished successor for Next.
  // Without bars, Bars is false.
  for (auto it = chart.bars.rbegin(); it != chart.bars.rend(); ++it) {
    const Bar& b = *it;
    next = Value::Record({{"X", Value::Text(Number(b.x))},
                          {"W", Value::Text(Number(b.width))},
                          {"PeopleY", Value::Text(Number(b.people_y))},
                          {"PeopleH", Value::Text(Number(b.people_height))},
                          {"BotsY", Value::Text(Number(b.bots_y))},
                          {"BotsH", Value::Text(Number(b.bots_height))},
                          {"Day", Value::Text(b.day)},
                          {"People", Value::Text(std::to_string(b.people))},
                          {"Bots", Value::Text(std::to_string(b.bots))},
                          {"Label", Value::Text(Label(b))},
                          {"Next", next}});
  }
  std::string first = chart.bars.empty() ? "" : chart.bars.front().day;
  std::string last = chart.bars.empty() ? "" : chart.bars.back().day;
  return Value::Record({{"Width", Value::Text(Number(chart.width))},
                        {"Height", Value::Text(Number(chart.height))},
                        {"Max", Value::Text(std::to_string(chart.max))},
                        {"First", Value::Text(std::move(first))},
                        {"Last", Value::Text(std::move(last))},
                        {"Bars", next}});
}

}  // namespace shortener::visits
