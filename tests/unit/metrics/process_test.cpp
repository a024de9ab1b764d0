// The /proc parsers on fixed texts, and the process families read live.
#include "metrics/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>

namespace metrics {
namespace {

// The value of the sample line `name value`.
double Sample(const std::string& text, const std::string& name) {
  // The newline in front and the blank behind keep the name from matching inside a longer name or
  // in a "# TYPE" line.
  std::size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no sample " << name << " in\n" << text;
    return -1;
  }
  // The match starts at the newline, so the value lies the name's length plus two further on: 16 +
  // 2 = 18 characters for process_open_fds.
  at += name.size() + 2;
  double v = -1;
  // When no number follows, from_chars leaves v as it was and the caller gets -1.
  std::from_chars(text.data() + at, text.data() + text.size(), v);
  return v;
}

TEST(ParseProcStat, CountsFieldsFromTheLastParenthesis) {
  // A command name with blanks and parentheses of its own.
  const std::string text =
      "4242 (a) b (c) S 1 4242 4242 0 -1 4194560 1500 0 3 0 "
      "731 219 0 0 20 0 9 0 123456 104857600 2560 18446744073709551615 1 1 0 0 0 0 0 "
      "4096 0 0 0 0 17 1 0 0 0 0 0\n";
  // The name here is "a) b (c", so counting from the first ")" would be off. Counted from the last
  // one, S is field 1, which puts 731 at field 12, 219 at 13, and 123456, 104857600 and 2560 at 20
  // to 22.
  auto st = ParseProcStat(text);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->utime_ticks, 731u);
  EXPECT_EQ(st->stime_ticks, 219u);
  EXPECT_EQ(st->start_ticks, 123456u);
  EXPECT_EQ(st->vsize_bytes, 104857600u);
  EXPECT_EQ(st->rss_pages, 2560u);
}

TEST(ParseProcStat, RefusesTruncatedOrMalformedTexts) {
  // In order: no text, no closing parenthesis, too few fields, and enough fields but a letter
  // where the user ticks belong.
  for (const char* text : {"", "4242 (x", "4242 (x) S 1 2 3",
                           "4242 (x) S 1 4242 4242 0 -1 0 0 0 0 0 "
                           "x 219 0 0 20 0 9 0 123456 104857600 2560"}) {
    EXPECT_FALSE(ParseProcStat(text)) << text;
  }
}

TEST(ParseBootTime, FindsTheBtimeLine) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1712345678\nprocesses 9\n"), 1712345678u);
  // The line may be the first one and may lack its final newline.
  EXPECT_EQ(ParseBootTime("btime 7"), 7u);
  EXPECT_FALSE(ParseBootTime("cpu 1\nprocesses 9\n"));
  EXPECT_FALSE(ParseBootTime("btime x\n"));
}

TEST(ProcessMetrics, ReadThisProcess) {
  Registry r;
  AddProcessMetrics(r);
  const std::string before = r.Render();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    EXPECT_NE(before.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
  }
  EXPECT_NE(before.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  EXPECT_GT(Sample(before, "process_resident_memory_bytes"), 0);
  // Resident pages are part of the virtual size, so this order holds whatever the process has
  // mapped.
  EXPECT_GE(Sample(before, "process_virtual_memory_bytes"),
            Sample(before, "process_resident_memory_bytes"));
  EXPECT_GE(Sample(before, "process_max_fds"), Sample(before, "process_open_fds"));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = Sample(before, "process_start_time_seconds");
  EXPECT_GT(start, 0);
  EXPECT_LE(start, now + 1);  // whole ticks: the boot time is rounded down to a second

  // Three more descriptors are three more in the count.
  int fds[3];
  // Opened after the first render and closed after the second, so a descriptor that the scrape
  // itself needs counts in both and cancels out.
  for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::string during = r.Render();
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(Sample(during, "process_open_fds"), Sample(before, "process_open_fds") + 3);
}

}  // namespace
}  // namespace metrics
