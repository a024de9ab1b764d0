// The visits chart: bar geometry from the counts, the chain of records the template walks, and
// the page template sites/link.html rendered with it (bars, totals, escaping, and nothing of the
// visits section when visits are not counted).
#include "visits/chart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "html/template.h"
#include "visits/history.h"

namespace shortener::visits {
namespace {

using namespace std::chrono;

sys_days Day(int y, unsigned m, unsigned d) { return sys_days{year{y} / month{m} / day{d}}; }

// The history covers 30 days, with index kDays - 1 on last_day and index 0 on the day 29 days
// earlier, 2024-02-02 because 2024 is a leap year. Each pair is people, then bots. The totals 100
// and 7 are deliberately not the sums of the days (13 and 3), so a total can't be mistaken for a
// sum over the bars.
History Sample() {
  History h;
  h.last_day = Day(2024, 3, 2);
  h.days[kDays - 1] = {8, 2};  // the tallest: 10
  h.days[kDays - 2] = {5, 0};
  h.days[0] = {0, 1};
  h.people = 100;
  h.bots = 7;
  return h;
}

// Heights are a day's count over the tallest day's total, times kChartHeight: 8 of 10 gives 80, 2
// of 10 gives 20, and the day before's 5 gives 50. y is measured from the top down, so the
// people's part starts at 100 - 80 = 20 and the bots' part at 20 - 20 = 0.
TEST(Chart, TheTallestDayFillsTheHeightAndTheOthersScale) {
  Chart c = MakeChart(Sample());
  ASSERT_EQ(c.bars.size(), static_cast<size_t>(kDays));
  EXPECT_EQ(c.max, 10u);
  const Bar& last = c.bars.back();
  EXPECT_EQ(last.day, "2024-03-02");
  EXPECT_DOUBLE_EQ(last.people_height + last.bots_height, kChartHeight);
  EXPECT_DOUBLE_EQ(last.people_height, 80);
  EXPECT_DOUBLE_EQ(last.people_y, 20);
  EXPECT_DOUBLE_EQ(last.bots_y, 0);  // bots stacked on the people's part
  const Bar& before = c.bars[kDays - 2];
  EXPECT_EQ(before.day, "2024-03-01");
  EXPECT_DOUBLE_EQ(before.people_height, 50);
  EXPECT_DOUBLE_EQ(before.bots_height, 0);
  // Across a month's end, thirty days in all.
  EXPECT_EQ(c.bars.front().day, "2024-02-02");
  // One visit among many still shows.
  EXPECT_GE(c.bars.front().bots_height, 1);
  // Days without visits have no height; bars never overlap and stay inside the width.
  for (int i = 1; i < kDays - 2; ++i) {
    // The loop bounds leave out index 0 and the last two days, the ones Sample gives visits.
    EXPECT_EQ(c.bars[i].people_height + c.bars[i].bots_height, 0) << i;
  }
  for (int i = 0; i < kDays; ++i) {
    const Bar& b = c.bars[i];
    EXPECT_GE(b.x, 0);
    EXPECT_LE(b.x + b.width, kChartWidth);
    if (i > 0) {
      // Strictly less, so neighbouring bars have a gap and don't even touch.
      EXPECT_LT(c.bars[i - 1].x + c.bars[i - 1].width, b.x);
    }
    EXPECT_GE(b.bots_y, 0);
  }
}

TEST(Chart, AStackThatReachesTheTopStartsAtZeroNotBelow) {
  History h;
  h.last_day = Day(2024, 1, 30);
  h.days[kDays - 1] = {60, 25};
  html::Value v = ChartValue(MakeChart(h));
  // The bar pointers point into v, so v has to outlive the walk. The loop stops on the last
  // record, whose Next is false.
  const html::Value* bar = v.Find("Bars");
  while (bar->Find("Next")->Truth()) bar = bar->Find("Next");
  EXPECT_EQ(bar->Find("PeopleY")->AsText(), "29.4");
  EXPECT_EQ(bar->Find("PeopleH")->AsText(), "70.6");
  EXPECT_EQ(bar->Find("BotsY")->AsText(), "0");
  EXPECT_EQ(bar->Find("BotsH")->AsText(), "29.4");
}

// With a maximum of 0 a plain division would give NaN, which equals nothing and would fail these
// checks. Empty bars sit on the baseline, at y = kChartHeight.
TEST(Chart, NoVisitsAtAllDrawsNothingAndDividesByNothing) {
  History h;
  h.last_day = Day(2024, 1, 30);
  Chart c = MakeChart(h);
  EXPECT_EQ(c.max, 0u);
  for (const Bar& b : c.bars) {
    EXPECT_EQ(b.people_height, 0);
    EXPECT_EQ(b.bots_height, 0);
    EXPECT_EQ(b.people_y, kChartHeight);
  }
}

TEST(Chart, ValueIsAChainOfThirtyBarsEndingInFalse) {
  html::Value v = ChartValue(MakeChart(Sample()));
  EXPECT_EQ(v.Find("First")->AsText(), "2024-02-02");
  EXPECT_EQ(v.Find("Last")->AsText(), "2024-03-02");
  EXPECT_EQ(v.Find("Max")->AsText(), "10");
  const html::Value* bar = v.Find("Bars");
  int n = 0;
  std::string last_label;
  // Stopping on the kind rather than on Truth leaves bar at the terminator, so its own kind and
  // value can be checked afterwards.
  while (bar->kind() == html::Value::Kind::kRecord) {
    ++n;
    last_label = bar->Find("Label")->AsText();
    bar = bar->Find("Next");
  }
  EXPECT_EQ(n, kDays);
  EXPECT_EQ(bar->kind(), html::Value::Kind::kBool);
  EXPECT_FALSE(bar->Truth());
  EXPECT_EQ(last_label, "2024-03-02: 10 visits, 2 by bots");
}

// The value is the two totals, people then bots, followed by a pair per day from the newest back:
// "107 7 1 0 2 1 ... 30 29". Parsing reverses the days, so the first pair lands at kDays - 1 and
// the last, with 30 people, at index 0.
TEST(History, ParsesTheStatementsValueNewestDayFirst) {
  std::string value = "107 7";
  for (int d = 0; d < kDays; ++d) value += " " + std::to_string(d + 1) + " " + std::to_string(d);
  auto h = ParseHistory(value, Day(2024, 3, 2));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->people, 107u);
  EXPECT_EQ(h->bots, 7u);
  EXPECT_EQ(h->days[kDays - 1].people, 1u);  // today: d = 0
  EXPECT_EQ(h->days[kDays - 1].bots, 0u);
  EXPECT_EQ(h->days[0].people, static_cast<uint64_t>(kDays));
  for (std::string bad : {std::string(""), std::string("1 2"), value + " 9", value + " ",
                          "x" + value, value.substr(0, value.size() - 1) + "-"}) {
    // Refused in turn: empty text, too few numbers, one number too many, a trailing space, a
    // leading letter, and a last number that ends in a dash.
    EXPECT_FALSE(ParseHistory(bad, Day(2024, 3, 2))) << bad;
  }
}

TEST(History, TheStatementTakesTheDayThenTheToken) {
  const std::string& sql = HistoryStatement();
  EXPECT_EQ(std::count(sql.begin(), sql.end(), '?'), 2);
  // Placeholders are bound by position, so swapping them in the SQL without swapping the arguments
  // would compare the token with a day.
  EXPECT_LT(sql.find("DATEDIFF(?"), sql.find("BINARY ?"));
  EXPECT_EQ(DayText(Day(2024, 2, 29)), "2024-02-29");
}

// The page template as shipped.
std::shared_ptr<html::Template> LinkTemplate() {
  // The path starts from this source file and climbs three directories, so it doesn't depend on
  // the working directory but needs the source tree in place at run time.
  std::filesystem::path path =
      std::filesystem::path(__FILE__).parent_path() / "../../../sites/link.html";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto t = html::Template::Parse("link.html", text.str());
  // ASSERT_TRUE can't be used in a function that returns a value, so a parse error is recorded
  // here and null returned; callers must check the pointer before using it.
  EXPECT_TRUE(t) << (t ? "" : t.error());
  return t ? *t : nullptr;
}

html::Value PageData(html::Value visits, bool counted) {
  using html::Value;
  // The long link carries <, > and & so that a missing escape shows up in the rendered page.
  return Value::Record({{"LongLink", Value::Text("https://example.com/<script>&x")},
                        {"ShortLink", Value::Text("sho.rt/AbCd")},
                        {"ShortUrl", Value::Text("https://sho.rt/AbCd")},
                        {"QrSvg", Value::Text("/AbCd.svg")},
                        {"QrPng", Value::Text("/AbCd.png")},
                        {"Counted", Value::Bool(counted)},
                        {"Visits", std::move(visits)},
                        {"VisitsUnavailable", Value::Bool(false)}});
}

TEST(LinkTemplate, DrawsEveryBarAndTheTotals) {
  auto t = LinkTemplate();
  ASSERT_TRUE(t);
  History h = Sample();
  html::Value visits = html::Value::Record({{"Total", html::Value::Text("107")},
                                            {"People", html::Value::Text("100")},
                                            {"Bots", html::Value::Text("7")},
                                            {"Chart", ChartValue(MakeChart(h))}});
  std::string out;
  auto done = t->Execute(out, PageData(visits, true));
  ASSERT_TRUE(done) << done.error();
  std::regex people(
      R"re(<rect class="people" x="([0-9.]+)" y="([0-9.]+)" width="([0-9.]+)" height="([0-9.]+)">)re");
  auto begin = std::sregex_iterator(out.begin(), out.end(), people);
  // Each match holds iterators into out, so out must stay unchanged while bars is in use. Group 2
  // is y and group 4 is the height.
  std::vector<std::smatch> bars(begin, std::sregex_iterator());
  ASSERT_EQ(bars.size(), static_cast<size_t>(kDays)) << out;
  EXPECT_EQ(bars.back()[2], "20");
  EXPECT_EQ(bars.back()[4], "80");
  EXPECT_NE(out.find("<title>2024-03-02: 10 visits, 2 by bots</title>"), std::string::npos);
  EXPECT_NE(out.find("<dd id=\"visits-total\">107</dd>"), std::string::npos);
  EXPECT_NE(out.find("<dd id=\"visits-bots\">7</dd>"), std::string::npos);
  EXPECT_NE(out.find("viewBox=\"0 0 300 100\""), std::string::npos);
  // The day-by-day table has a row per day as well.
  EXPECT_NE(out.find("<tr><th scope=\"row\">2024-03-02</th><td>8</td><td>2</td></tr>"),
            std::string::npos);
  // The long link is text, never markup; the short link has its scheme in the link.
  EXPECT_NE(out.find("https://example.com/&lt;script&gt;&amp;x"), std::string::npos);
  EXPECT_EQ(out.find("<script>"), std::string::npos);
  EXPECT_NE(out.find("href=\"https://sho.rt/AbCd\""), std::string::npos);
  EXPECT_NE(out.find("src=\"/AbCd.svg\""), std::string::npos);
}

// Visits is a plain false here instead of a record, so the template has to test Counted before it
// reaches for totals or bars.
TEST(LinkTemplate, WithoutCountingThereIsNoVisitsSection) {
  auto t = LinkTemplate();
  ASSERT_TRUE(t);
  std::string out;
  auto done = t->Execute(out, PageData(html::Value::Bool(false), false));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(out.find("Visits"), std::string::npos);
  EXPECT_EQ(out.find("<rect"), std::string::npos);
  // The closing tag shows that rendering ran to the end, so the missing section isn't just output
  // cut short.
  EXPECT_NE(out.find("</html>"), std::string::npos);
}

}  // namespace
}  // namespace shortener::visits
