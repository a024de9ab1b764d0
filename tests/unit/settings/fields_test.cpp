// The shared field parsers and the settings tree: every accepted form, absent and empty values,
// and the exact line each kind of bad value gives, in each quoting the modules use.
#include "config/fields.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "service_settings.h"

namespace shortener::settings {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Stands in for the process environment. The result keeps a reference to `env` and hands out
// pointers into its strings, so the map must outlive the result and stay unchanged while a pointer
// is in use. A missing key gives nullptr and an empty value gives "", so the tables can tell the
// two apart.
Environment Lookup(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

// A file in the test's temporary directory.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& content) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fields-test-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
    // so the content can be read by path once the constructor returns. Binary mode keeps the line
    // ends as given.
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

TEST(Fields, OnOffAndChoice) {
  struct Case {
    const char* value;  // nullptr: not set
    bool fallback;
    // Decides how the refused value appears in the error line: for a"b and a newline, kEscaped
    // writes backslash forms, while kVerbatim puts the raw quote and line break into the message.
    Quoting quoting;
    // The word that means true. It replaces "on" and is no addition to it, so with "web" the value
    // "on" is refused.
    const char* on_word;
    std::string want;  // "1", "0" or the error line
  } cases[] = {
      {nullptr, false, Quoting::kEscaped, "on", "0"},
      {nullptr, true, Quoting::kEscaped, "on", "1"},
      {"", true, Quoting::kEscaped, "on", "1"},
      {"on", false, Quoting::kEscaped, "on", "1"},
      {"off", true, Quoting::kEscaped, "on", "0"},
      {"web", false, Quoting::kEscaped, "web", "1"},
      {"on", false, Quoting::kEscaped, "web", R"(V: "on" is neither web nor off)"},
      {"ON", false, Quoting::kEscaped, "on", R"(V: "ON" is neither on nor off)"},
      {"a\"b\n", false, Quoting::kEscaped, "on", R"(V: "a\"b\n" is neither on nor off)"},
      {"a\"b\n", false, Quoting::kVerbatim, "on", "V: \"a\"b\n\" is neither on nor off"},
  };
  for (const Case& c : cases) {
    Env env;
    if (c.value != nullptr) env["V"] = c.value;
    auto r = OnOff(Lookup(env), "V", c.fallback, c.quoting, c.on_word);
    // Result and error are flattened into one string, so a single column of the table states
    // either outcome.
    EXPECT_EQ(r ? (*r ? "1" : "0") : r.error(), c.want) << (c.value ? c.value : "(unset)");
  }
  Env env;
  EXPECT_EQ(*Choice(Lookup(env), "S", "http", "https", "http"), "http");
  env["S"] = "https";
  EXPECT_EQ(*Choice(Lookup(env), "S", "http", "https", "http"), "https");
  env["S"] = "HTTPS";
  EXPECT_EQ(Choice(Lookup(env), "S", "http", "https", "http").error(),
            R"(S: "HTTPS" is neither http nor https)");
}

TEST(Fields, NumbersAndSeconds) {
  struct Case {
    const char* value;
    Quoting quoting;
    std::string want;  // the number, "none" or the error line
  } numbers[] = {
      {nullptr, Quoting::kEscaped, "none"},
      {"", Quoting::kEscaped, "none"},
      {"0", Quoting::kEscaped, "0"},
      {"10", Quoting::kEscaped, "10"},
      {"11", Quoting::kEscaped, R"(N: "11" is not a whole number from 0 to 10)"},
      {"-1", Quoting::kEscaped, R"(N: "-1" is not a whole number from 0 to 10)"},
      {"5s", Quoting::kEscaped, R"(N: "5s" is not a whole number from 0 to 10)"},
      {"\t1", Quoting::kEscaped, R"(N: "\t1" is not a whole number from 0 to 10)"},
      {"\t1", Quoting::kVerbatim, "N: \"\t1\" is not a whole number from 0 to 10"},
  };
  for (const Case& c : numbers) {
    Env env;
    if (c.value != nullptr) env["N"] = c.value;
    // Both ends of the range are accepted: 0 and 10 pass, 11 and -1 do not. The whole value must
    // be digits, so a leading tab or a trailing unit is an error and is not skipped.
    auto r = Number(Lookup(env), "N", 0, 10, c.quoting);
    // Two layers are opened here: the outer one holds a value or an error, the inner one is empty
    // when the variable is unset or empty.
    EXPECT_EQ(r ? (*r ? std::to_string(**r) : "none") : r.error(), c.want);
  }
  const std::pair<const char*, std::string> seconds[] = {
      {"1", "1"},
      {"3600", "3600"},
      {"0", R"(T: "0" is not a whole number of seconds from 1 to 3600)"},
      {"1m", R"(T: "1m" is not a whole number of seconds from 1 to 3600)"},
  };
  for (const auto& [value, want] : seconds) {
    Env env{{"T", value}};
    auto r = Seconds(Lookup(env), "T", 1, 3600);
    EXPECT_EQ(r ? std::to_string((*r)->count()) : r.error(), want);
  }
  // The star opens only the outer result, so this expects "not set" and not an error. The
  // temporary map lives until the end of the full expression, long enough for the lookup that
  // refers to it.
  EXPECT_FALSE(*Seconds(Lookup({}), "T", 1, 3600));
}

TEST(Fields, RateReadsCountUnitAndBurst) {
  struct Case {
    std::string_view text;
    // Count, period and burst. Without a burst part the burst equals the count, so "20/min" gives
    // 20 and 20; a given burst may be above the count or below it, as in "100/h, burst=5".
    Rate want;
  } ok[] = {
      {"20/min", {20, 1min, 20}},
      {"20/min,burst=40", {20, 1min, 40}},
      {"5/s", {5, 1s, 5}},
      {"100/h, burst=5", {100, 1h, 5}},
  };
  for (const Case& c : ok) {
    auto r = ParseRate(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  for (std::string_view bad : {"20", "20/day", "0/min", "-1/min", "x/min", "20/min,burst=0",
                               "20/min,bust=4", "20/min,burst=", "2000000/s", "/min", "20/"}) {
    EXPECT_FALSE(ParseRate(bad)) << bad;
  }
  const std::pair<const char*, std::string> field[] = {
      {"off", "none"},
      {"", "none"},
      {"3/s", "3"},
      {"20/day", R"(L: "20/day": the unit is not s, min or h)"},
      {"0/min", R"(L: "0/min": the count is not a whole number from 1 to 1000000)"},
      {"2/min,x", R"(L: "2/min,x": after the comma only burst=N may follow)"},
      {"2/min,burst=0", R"(L: "2/min,burst=0": the burst is not a whole number from 1 to 1000000)"},
  };
  // A field, unlike ParseRate, may be switched off: "off" and the empty value both give no rate.
  // Its errors put the variable's name and the quoted value before the reason.
  for (const auto& [value, want] : field) {
    Env env{{"L", value}};
    auto r = RateField(Lookup(env), "L");
    EXPECT_EQ(r ? (*r ? std::to_string((*r)->count) : "none") : r.error(), want) << value;
  }
}

TEST(Fields, SecretDirectOrFromAFileNeverInAnError) {
  const SecretRules lenient{.both_is_error = false, .path = Quoting::kBare};
  const SecretRules strict{
      .both_is_error = true, .path = Quoting::kEscaped, .empty_file_is_error = true};
  TempFile crlf("s3cret\r\n");
  // Only one line end is taken off the file's content: this one keeps its first newline, while the
  // "\r\n" above goes as a whole. A file holding a single newline therefore counts as empty.
  TempFile two_lines("s3cret\n\n");
  TempFile empty("\n");
  const std::string missing = "/nonexistent/secret";
  struct Case {
    Env env;
    // A reference, so both rule sets must be declared before the table and outlive it.
    const SecretRules& rules;
    std::string want;  // "value<from>", "none" or the error line
  } cases[] = {
      {{}, strict, "none"},
      {{{"S", ""}, {"S_FILE", ""}}, strict, "none"},
      {{{"S", "s3cret"}}, strict, "s3cret<S>"},
      {{{"S_FILE", crlf.path}}, strict, "s3cret<S_FILE>"},
      {{{"S_FILE", two_lines.path}}, strict, "s3cret\n<S_FILE>"},
      {{{"S", "direct"}, {"S_FILE", crlf.path}}, lenient, "direct<S>"},
      {{{"S", "direct"}, {"S_FILE", crlf.path}}, strict, "S and S_FILE are both set; set only one"},
      {{{"S_FILE", empty.path}}, lenient, "<S_FILE>"},
      {{{"S_FILE", empty.path}}, strict, "S_FILE: \"" + empty.path + "\" is empty"},
      {{{"S_FILE", missing}},
       lenient,
       "S_FILE: cannot read " + missing + ": No such file or directory"},
      {{{"S_FILE", missing}},
       strict,
       "S_FILE: cannot read \"" + missing + "\": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = SecretField(Lookup(c.env), "S", "S_FILE", c.rules);
    // The name in angle brackets shows which variable supplied the value. An empty file under the
    // lenient rules thus gives "<S_FILE>", a secret that is set but empty, which differs from
    // "none".
    std::string got = r ? (*r ? (*r)->value + "<" + (*r)->from + ">" : "none") : r.error();
    EXPECT_EQ(got, c.want);
    if (!r) {
      // This matters most where both variables are set under the strict rules: the named file does
      // hold this text, and the error may name the variables but not show it.
      EXPECT_EQ(r.error().find("s3cret"), std::string::npos);
    }
  }
}

// The first bad value stops parsing, in the order the parts are parsed; the scheme of the link
// page's setting is the short links' scheme.
TEST(LoadSettings, FirstBadPartInOrderAndOnePublicBase) {
  const Env base = {{"SHORTENER_DB_PASSWORD", "pw"}, {"SHORTENER_PUBLIC_HOST", "sho.rt"}};
  auto ok = LoadSettings(Lookup(base));
  ASSERT_TRUE(ok) << ok.error();
  // The full URL carries the scheme, which is http when none is set; the link text leaves it out.
  EXPECT_EQ(ok->core.public_base.ShortUrl("AbCd"), "http://sho.rt/AbCd");
  EXPECT_EQ(ok->core.public_base.ShortLinkText("AbCd"), "sho.rt/AbCd");
  Env https = base;
  https["SHORTENER_PUBLIC_SCHEME"] = "https";
  EXPECT_EQ(LoadSettings(Lookup(https))->core.public_base.ShortUrl("x"), "https://sho.rt/x");

  // One bad value for each part, in the order the parts are parsed: with the bad values of a
  // part and of every part after it, the line is that part's.
  struct Bad {
    const char* var;
    const char* value;
    // The whole expected error, compared exactly, so a changed range or wording in a part's parser
    // has to be changed here too.
    const char* line;
  } order[] = {
      // The service's own settings show a bad value as it is, control bytes and all.
      {"SHORTENER_DB_MAX_IDLE", "\t1",
       "SHORTENER_DB_MAX_IDLE: \"\t1\" is not a whole number from 0 to 10000"},
      {"SHORTENER_DB_PIPELINE", "1", R"(SHORTENER_DB_PIPELINE: "1" is neither on nor off)"},
      {"SHORTENER_DRAIN_SECONDS", "0",
       R"(SHORTENER_DRAIN_SECONDS: "0" is not a whole number of seconds from 1 to 3600)"},
      {"SHORTENER_VISITS", "1", R"(SHORTENER_VISITS: "1" is neither on nor off)"},
      {"SHORTENER_CACHE_ENTRIES", "x",
       R"(SHORTENER_CACHE_ENTRIES: "x" is not a whole number from 0 to 10000000)"},
      {"SHORTENER_LINK_PAGE", "1", R"(SHORTENER_LINK_PAGE: "1" is neither on nor off)"},
      {"SHORTENER_TAKEDOWNS", "1", R"(SHORTENER_TAKEDOWNS: "1" is neither on nor off)"},
      {"SHORTENER_API", "1", R"(SHORTENER_API: "1" is neither on nor off)"},
  };
  // With `first` at 2, the two database settings stay unset and everything from
  // SHORTENER_DRAIN_SECONDS on is bad, so the drain line must come back. A part parsed too early
  // would report its own line instead. A new part's row therefore belongs at its place in the
  // parsing order.
  for (std::size_t first = 0; first < std::size(order); ++first) {
    // Starts afresh from the good settings each round, so that no bad value from an earlier round
    // remains to be reported first.
    Env env = base;
    for (std::size_t i = first; i < std::size(order); ++i) env[order[i].var] = order[i].value;
    auto r = LoadSettings(Lookup(env));
    ASSERT_FALSE(r) << order[first].var;
    EXPECT_EQ(r.error(), order[first].line);
  }
}

}  // namespace
}  // namespace shortener::settings
