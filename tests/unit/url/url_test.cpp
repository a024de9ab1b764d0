#include "url/url.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace std::string_literals;

// --- Accepted texts and their normalised forms -----------------------------------------------

struct AcceptCase {
  const char* name;
  std::string in;
  std::string normalised;
};

class AcceptTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptTest, NormalisesAndReparses) {
  const AcceptCase& c = GetParam();
  auto u = url::ParseRequestUri(c.in);
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(u->String(), c.normalised);
  // The normalised form is itself a link, and normalising it again changes nothing.
  auto again = url::ParseRequestUri(u->String());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->String(), c.normalised);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptTest,
    ::testing::Values(
        // The documented examples.
        AcceptCase{"SchemeLoweredHostCaseKept", "HTTP://Host/Path", "http://Host/Path"},
        AcceptCase{"BlankInPath", "http://host/x y", "http://host/x%20y"},
        AcceptCase{"HashInPath", "http://host/p#top", "http://host/p%23top"},
        AcceptCase{"QueryCopied", "http://host/s?q=a b#x", "http://host/s?q=a b#x"},
        AcceptCase{"EscapeKept", "http://host/%41", "http://host/%41"},
        AcceptCase{"LoneQuestionMark", "https://host?", "https://host?"},
        AcceptCase{"SingleSlashAfterScheme", "http:/x", "http:/x"},
        AcceptCase{"EmptyAuthority", "http://", "http:"},
        AcceptCase{"MailLink", "mailto:someone@example.com", "mailto:someone@example.com"},
        AcceptCase{"HostPortCountsAsScheme", "example.com:8080/path", "example.com:8080/path"},
        AcceptCase{"AbsolutePath", "/just/a/path", "/just/a/path"},
        AcceptCase{"Asterisk", "*", "*"},
        // Scheme.
        AcceptCase{"SchemeWithDigitsAndSigns", "A1+.-b://h/", "a1+.-b://h/"},
        AcceptCase{"ColonAfterSlashIsNoScheme", "/x:y", "/x:y"},
        AcceptCase{"OpaqueKeepsBlanks", "http:x y", "http:x y"},
        AcceptCase{"OpaqueWithQuery", "mailto:a?subject=x y", "mailto:a?subject=x y"},
        AcceptCase{"OpaqueEmpty", "mailto:", "mailto:"},
        AcceptCase{"OpaqueHash", "news:a#b", "news:a#b"},
        // Query.
        AcceptCase{"SecondQuestionMarkInQuery", "/a?b?c", "/a?b?c"},
        AcceptCase{"TwoTrailingQuestionMarks", "/a??", "/a??"},
        AcceptCase{"EmptyQueryOnPath", "/a?", "/a?"},
        AcceptCase{"QueryNotExamined", "/a?%zz\x80", "/a?%zz\x80"},
        // Path.
        AcceptCase{"DoubleSlashWithoutSchemeIsPath", "//x?y=1", "//x?y=1"},
        AcceptCase{"EscapedSlashKept", "/x%2F%2Fy", "/x%2F%2Fy"},
        AcceptCase{"SubDelimsAndBracketsKept", "/a!$&'()*+,;=:@[]~", "/a!$&'()*+,;=:@[]~"},
        AcceptCase{"NonAsciiPathEscaped", "/\xc3\xa9t\xc3\xa9", "/%C3%A9t%C3%A9"},
        AcceptCase{"ReencodeDecodesEscapes", "/a%41 b", "/aA%20b"},
        AcceptCase{"ReencodeEscapesSubDelims", "/a!b c", "/a%21b%20c"},
        AcceptCase{"HighByteNotUtf8", "/\x80", "/%80"},
        AcceptCase{"EmptyPathWithHost", "http://host", "http://host"},
        AcceptCase{"TripleSlash", "http:///x", "http:///x"},
        // User information.
        AcceptCase{"UserAndPassword", "http://user:pa%20ss@host/", "http://user:pa%20ss@host/"},
        AcceptCase{"UserReencoded", "http://a!b@host/", "http://a%21b@host/"},
        AcceptCase{"AtInUserinfo", "http://a@b@host/", "http://a%40b@host/"},
        AcceptCase{"ColonInPassword", "http://u:p:q@host/", "http://u:p%3Aq@host/"},
        AcceptCase{"EmptyUser", "http://@host/", "http://@host/"},
        // Host and port.
        AcceptCase{"EmptyPort", "http://host:/", "http://host:/"},
        AcceptCase{"PortWithoutLimit", "http://host:99999999/", "http://host:99999999/"},
        AcceptCase{"Ipv6WithPort", "http://[::1]:8080/x", "http://[::1]:8080/x"},
        AcceptCase{"Ipv6Zone", "http://[fe80::1%25en0]:80/", "http://[fe80::1%25en0]:80/"},
        AcceptCase{"ZoneEscapeOfHostByte", "http://[fe80::1%25%3Ai]/", "http://[fe80::1%25:i]/"},
        AcceptCase{"ZoneEscapedBlank", "http://[fe80::1%25a%20b]/", "http://[fe80::1%25a%20b]/"},
        // Found by fuzzing: a raw high byte in a zone comes back escaped, and that escaped
        // form must be accepted in turn.
        AcceptCase{"ZoneRawHighByte", "h://[%25\xd6]", "h://[%25%D6]"},
        AcceptCase{"ZoneEscapedHighByte", "h://[%25%D6]", "h://[%25%D6]"},
        AcceptCase{"HostEscapedNonAscii", "http://%C3%A9t%C3%A9.fr/", "http://%C3%A9t%C3%A9.fr/"},
        AcceptCase{"HostRawNonAscii", "http://\xc3\xa9t\xc3\xa9.fr/", "http://%C3%A9t%C3%A9.fr/"},
        AcceptCase{"HostEscapedPercent", "http://a%25b/", "http://a%25b/"},
        AcceptCase{"HostOddButAllowedBytes", "http://a\"<>!$&'()*+,;=~_b/",
                   "http://a\"<>!$&'()*+,;=~_b/"},
        AcceptCase{"BlankAndHighBytesPass", "http://h/\xff x", "http://h/%FF%20x"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Normal forms that must read back as the same link ---------------------------------------

// After "scheme:" and a single "/", a path that decodes to "//..." and must be escaped again
// once rebuilt as "scheme://...", which then read back with an authority: another host, another
// path, or a refused text (found by fuzzing). The second slash stays escaped instead.
struct StableCase {
  const char* name;
  std::string in;
  std::string normalised;
};

class StableNormalFormTest : public ::testing::TestWithParam<StableCase> {};

TEST_P(StableNormalFormTest, ReadsBackAsTheSameLink) {
  const StableCase& c = GetParam();
  auto u = url::ParseRequestUri(c.in);
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(u->String(), c.normalised);
  auto again = url::ParseRequestUri(u->String());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->scheme, u->scheme);
  EXPECT_EQ(again->has_host_part, u->has_host_part);
  EXPECT_EQ(again->host, u->host);
  EXPECT_EQ(again->has_user, u->has_user);
  EXPECT_EQ(again->path, u->path);
  EXPECT_EQ(again->raw_query, u->raw_query);
  EXPECT_EQ(again->String(), c.normalised);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StableNormalFormTest,
    ::testing::Values(
        // Read back, these had the host "y.rt", or an authority "er:pa ss@h:8080..." with a
        // bad port, or one holding "%3F", refused in a host; or the path "/:\xff".
        StableCase{"OtherHost", "HTTP:/%2Fy.rt/\xe2\x80\xa6", "http:/%2Fy.rt/%E2%80%A6"},
        StableCase{"BadPortInAuthority", "http:/%2Fer:pa%20ss@h:8080\xd1\x8f x",
                   "http:/%2Fer:pa%20ss@h:8080%D1%8F%20x"},
        StableCase{"RefusedEscapeInHost",
                   "hh:/%2f%3F'/:\xc6"
                   "9\xf9++\xf9",
                   "hh:/%2F%3F%27/:%C69%F9++%F9"},
        StableCase{"OtherPath", "hh+++:/%2f/:\xff", "hh+++:/%2F/:%FF"},
        StableCase{"ThreeSlashes", "http:/%2F%2Fh x", "http:/%2F/h%20x"},
        StableCase{"WithQuery", "http:/%2Fh x?q=1", "http:/%2Fh%20x?q=1"},
        // A path that needs no escaping is kept as submitted, so it was stable already.
        StableCase{"KeptAsSubmitted", "http:/%2Fh/x", "http:/%2Fh/x"},
        // Only a scheme makes "//" an authority: without one the path stays as it is.
        StableCase{"NoScheme", "/%2Fh x", "//h%20x"},
        StableCase{"WithAuthority", "http://h/%2Fx y", "http://h//x%20y"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Rejected texts and their messages --------------------------------------------------------

struct RejectCase {
  const char* name;
  std::string in;
  std::string error;  // the whole error text
};

class RejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, Rejects) {
  const RejectCase& c = GetParam();
  auto u = url::ParseRequestUri(c.in);
  ASSERT_FALSE(u.has_value()) << "accepted as " << u->String();
  EXPECT_EQ(u.error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RejectTest,
    ::testing::Values(
        // The documented examples.
        RejectCase{"Empty", "", R"(parse "": empty url)"},
        RejectCase{"BareHostAndPath", "host/path", R"(parse "host/path": invalid URI for request)"},
        RejectCase{"SchemeWithoutColon", "ftp//x", R"(parse "ftp//x": invalid URI for request)"},
        RejectCase{"LeadingColon", ":x", R"(parse ":x": missing protocol scheme)"},
        RejectCase{"TrailingLineFeed", "http://host/\n",
                   R"(parse "http://host/\n": url: invalid control character in URL)"},
        RejectCase{"HashInHost", "http://host#top",
                   R"(parse "http://host#top": invalid character "#" in host name)"},
        RejectCase{"BadPort", "http://host:8o/",
                   R"(parse "http://host:8o/": invalid port ":8o" after host)"},
        RejectCase{"MissingBracket", "http://[::1/",
                   R"(parse "http://[::1/": missing ']' in host)"},
        RejectCase{"BadPathEscape", "http://host/%zz",
                   R"(parse "http://host/%zz": invalid URL escape "%zz")"},
        RejectCase{"EscapedAsciiInHost", "http://ho%41st/",
                   R"(parse "http://ho%41st/": invalid URL escape "%41")"},
        // Rule 1 comes first, whatever else is wrong.
        RejectCase{"DeleteByte", "/a\x7f",
                   R"(parse "/a\x7f": url: invalid control character in URL)"},
        RejectCase{"Tab", "/a\tb", R"(parse "/a\tb": url: invalid control character in URL)"},
        RejectCase{"NulByte", "/a"s + '\0',
                   R"(parse "/a\x00": url: invalid control character in URL)"},
        RejectCase{"ControlBeforeScheme", ":\r",
                   R"(parse ":\r": url: invalid control character in URL)"},
        RejectCase{"ControlAndBadHost", "http://h#\n",
                   R"(parse "http://h#\n": url: invalid control character in URL)"},
        // Scheme.
        RejectCase{"LoneColon", ":", R"(parse ":": missing protocol scheme)"},
        RejectCase{"DigitFirst", "1http://x", R"(parse "1http://x": invalid URI for request)"},
        RejectCase{"NonAsciiBeforeColon", "\xc3\xa9:x", R"(parse "é:x": invalid URI for request)"},
        RejectCase{"QueryOnly", "?a", R"(parse "?a": invalid URI for request)"},
        RejectCase{"DotFirst", ".a:b", R"(parse ".a:b": invalid URI for request)"},
        // User information.
        RejectCase{"BlankInUserinfo", "http://us er@host/",
                   R"(parse "http://us er@host/": url: invalid userinfo)"},
        RejectCase{"NonAsciiUserinfo", "http://\xc3\xa9@host/",
                   R"(parse "http://é@host/": url: invalid userinfo)"},
        RejectCase{"BadUserEscape", "http://u%zz@host/",
                   R"(parse "http://u%zz@host/": invalid URL escape "%zz")"},
        RejectCase{"BadPasswordEscape", "http://u:p%4@host/",
                   R"(parse "http://u:p%4@host/": invalid URL escape "%4")"},
        RejectCase{"HostFaultBeforeUserFault", "http://a b@h st/",
                   R"(parse "http://a b@h st/": invalid character " " in host name)"},
        // Host.
        RejectCase{"BlankInHost", "http://a b/",
                   R"(parse "http://a b/": invalid character " " in host name)"},
        RejectCase{"BraceInHost", "http://a{b/",
                   R"(parse "http://a{b/": invalid character "{" in host name)"},
        RejectCase{"BackslashInHost", "http://a\\b/",
                   R"(parse "http://a\\b/": invalid character "\\" in host name)"},
        RejectCase{"CaretInHost", "http://a^b/",
                   R"(parse "http://a^b/": invalid character "^" in host name)"},
        RejectCase{"PipeInHost", "http://a|b/",
                   R"(parse "http://a|b/": invalid character "|" in host name)"},
        RejectCase{"EscapedLowByteInHost", "http://a%7Fb/",
                   R"(parse "http://a%7Fb/": invalid URL escape "%7F")"},
        RejectCase{"BadHostEscape", "http://a%g0/",
                   R"(parse "http://a%g0/": invalid URL escape "%g0")"},
        RejectCase{"PortNotLast", "http://a:1:b/",
                   R"(parse "http://a:1:b/": invalid port ":b" after host)"},
        RejectCase{"TextAfterBracket", "http://[::1]x/",
                   R"(parse "http://[::1]x/": invalid port "x" after host)"},
        RejectCase{"BadIpv6Port", "http://[::1]:8a/",
                   R"(parse "http://[::1]:8a/": invalid port ":8a" after host)"},
        RejectCase{"ZoneEscapeOfSlash", "http://[fe80::1%25%2Fx]/",
                   R"(parse "http://[fe80::1%25%2Fx]/": invalid URL escape "%2F")"},
        RejectCase{"ZoneBadByte", "http://[fe80::1%25a#b]/",
                   R"(parse "http://[fe80::1%25a#b]/": invalid character "#" in host name)"},
        RejectCase{"HostFaultBeforePathFault", "http://h st/%zz",
                   R"(parse "http://h st/%zz": invalid character " " in host name)"},
        // Escapes: the "%" and at most two characters after it, quoted.
        RejectCase{"EscapeAtEnd", "/a%", R"(parse "/a%": invalid URL escape "%")"},
        RejectCase{"EscapeOneDigit", "/a%4", R"(parse "/a%4": invalid URL escape "%4")"},
        RejectCase{"EscapeOfHighByte", "/a%\xff", R"(parse "/a%\xff": invalid URL escape "%\xff")"},
        RejectCase{"FirstBadEscapeWins", "/%41%z1%zz",
                   R"(parse "/%41%z1%zz": invalid URL escape "%z1")"},
        RejectCase{"QuotedTextEscaped", "\"x\"", R"(parse "\"x\"": invalid URI for request)"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The parts the HTTP server reads ---------------------------------------------------------

TEST(ParseRequestUriTest, OriginFormTarget) {
  auto u = url::ParseRequestUri("/x%2F%2Fy?q=1&r");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "");
  EXPECT_FALSE(u->has_host_part);
  EXPECT_EQ(u->path, "/x//y");
  EXPECT_EQ(u->raw_path, "/x%2F%2Fy");
  EXPECT_TRUE(u->has_query);
  EXPECT_EQ(u->raw_query, "q=1&r");
}

// A target without escapes or a query is its own path; one with either is taken apart.
TEST(ParseRequestUriTest, PlainAndDecodedOriginForms) {
  struct Case {
    std::string in;
    std::string path;
    std::string raw_path;
    bool has_query;
  } cases[] = {
      {"/", "/", "/", false},
      {"/a+b#c;d=e", "/a+b#c;d=e", "/a+b#c;d=e", false},
      {"//x/y", "//x/y", "//x/y", false},  // a path, not an authority
      {"/\xc3\xa9", "/\xc3\xa9", "/\xc3\xa9", false},
      {"/a%2Bb", "/a+b", "/a%2Bb", false},
      {"/a?", "/a", "/a", true},
      {"/a?b%zz", "/a", "/a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = url::ParseRequestUri(c.in);
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->scheme, "");
    EXPECT_FALSE(u->has_host_part);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_path, c.raw_path);
    EXPECT_EQ(u->has_query, c.has_query);
  }
}

TEST(ParseRequestUriTest, AbsoluteFormTarget) {
  auto u = url::ParseRequestUri("http://Host:8080/p%20q?x");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "http");
  EXPECT_TRUE(u->has_host_part);
  EXPECT_EQ(u->host, "Host:8080");
  EXPECT_EQ(u->path, "/p q");
  EXPECT_EQ(u->raw_path, "/p%20q");
  EXPECT_EQ(u->raw_query, "x");
}

TEST(ParseRequestUriTest, PartsOfUserinfoAndQuery) {
  auto u = url::ParseRequestUri("https://us%40r:p%3Aw@[fe80::1%25eth0]:443/a/?");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->user, "us%40r:p%3Aw");
  EXPECT_EQ(u->username, "us@r");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->password, "p:w");
  EXPECT_EQ(u->host, "[fe80::1%eth0]:443");
  EXPECT_TRUE(u->force_query);
  EXPECT_TRUE(u->has_query);
  EXPECT_EQ(u->raw_query, "");

  auto plain = url::ParseRequestUri("/a");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->has_query);
  EXPECT_FALSE(plain->has_user);
}

TEST(ParseRequestUriTest, OpaqueAndAsterisk) {
  auto u = url::ParseRequestUri("MailTo:x@y?s");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "mailto");
  EXPECT_EQ(u->opaque, "x@y");
  EXPECT_EQ(u->raw_query, "s");
  auto star = url::ParseRequestUri("*");
  ASSERT_TRUE(star.has_value());
  EXPECT_EQ(star->path, "*");
  EXPECT_EQ(star->EscapedPath(), "*");
}

// A random walk over the characters that matter to the parser: every text it accepts must
// normalise to a text that it accepts again, unchanged by a second round.
TEST(ParseRequestUriTest, NormalisedFormsAreAcceptedAndStable) {
  const std::string alphabet[] = {"h",   "t",   "p", ":",  "/", "//", "?", "#",    "%",    "%25",
                                  "%41", "%C3", "@", "[",  "]", " ",  "+", "\xc3", "\xa9", "*",
                                  "\"",  "8",   ".", "::", "!", "=",  "~", "é",    "%2F",  "a"};
  std::mt19937 gen(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> length(1, 10);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string in = round % 2 ? "http://" : (round % 3 ? "/" : "");
    for (int n = length(gen); n > 0; --n) in += alphabet[pick(gen)];
    auto u = url::ParseRequestUri(in);
    if (!u) continue;
    ++accepted;
    std::string norm = u->String();
    auto again = url::ParseRequestUri(norm);
    ASSERT_TRUE(again.has_value()) << "from " << in << ": " << again.error();
    EXPECT_EQ(again->String(), norm) << "from " << in;
    EXPECT_EQ(again->path, u->path) << "from " << in;
    EXPECT_EQ(again->host, u->host) << "from " << in;
  }
  EXPECT_GT(accepted, 1000);  // the walk must reach the interesting cases at all
}

// --- Escaping -------------------------------------------------------------------------------

TEST(EscapePathTest, EscapesAllButThePathSet) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string want;
  const std::string keep = "-_.~$&+,/:;=@";
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    if (std::isalnum(b) || keep.find(c) != std::string::npos) {
      want += c;
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", b);
      want += buf;
    }
  }
  EXPECT_EQ(url::EscapePath(all), want);
  EXPECT_EQ(url::EscapePath("/x y/ü?#%"), "/x%20y/%C3%BC%3F%23%25");
  EXPECT_EQ(url::EscapePath(""), "");
}

TEST(UnescapeTest, Modes) {
  EXPECT_EQ(url::Unescape("a+b%20c%2b", url::Mode::kQueryComponent).value(), "a b c+");
  EXPECT_EQ(url::Unescape("a+b%20c", url::Mode::kPath).value(), "a+b c");
  EXPECT_EQ(url::Unescape("%c3%A9", url::Mode::kPath).value(), "\xc3\xa9");
  EXPECT_EQ(url::Unescape("%zz", url::Mode::kQueryComponent).error(),
            R"(invalid URL escape "%zz")");
  EXPECT_EQ(url::Unescape("ab%4", url::Mode::kPath).error(), R"(invalid URL escape "%4")");
  EXPECT_EQ(url::Unescape("a%41", url::Mode::kHost).error(), R"(invalid URL escape "%41")");
  EXPECT_EQ(url::Unescape("a%25%C3", url::Mode::kHost).value(), "a%\xc3");
  EXPECT_EQ(url::Unescape("a/b", url::Mode::kHost).error(),
            R"(invalid character "/" in host name)");
  // Without an escape: "+" is still a blank in a query component, a host is still checked.
  EXPECT_EQ(url::Unescape("a+b", url::Mode::kQueryComponent).value(), "a b");
  EXPECT_EQ(url::Unescape("a+b", url::Mode::kUserinfo).value(), "a+b");
  EXPECT_EQ(url::Unescape("", url::Mode::kPath).value(), "");
  EXPECT_EQ(url::Unescape("a b", url::Mode::kHost).error(),
            R"(invalid character " " in host name)");
}

// --- Query strings --------------------------------------------------------------------------

struct QueryCase {
  const char* name;
  std::string raw;
  std::vector<std::pair<std::string, std::string>> want;
};

class QueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryTest, Pairs) {
  std::vector<std::pair<std::string, std::string>> got;
  url::ParseQuery(GetParam().raw, got);
  EXPECT_EQ(got, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueryTest,
    ::testing::Values(
        QueryCase{"Empty", "", {}},
        QueryCase{"InOrderWithRepeats", "a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
        QueryCase{"PlusAndEscapes", "k+1=a+b%26c%3D", {{"k 1", "a b&c="}}},
        QueryCase{"NoEquals", "flag&x=", {{"flag", ""}, {"x", ""}}},
        QueryCase{"SplitAtFirstEquals", "a=b=c", {{"a", "b=c"}}},
        QueryCase{"EmptyPairsSkipped", "&&a=1&&", {{"a", "1"}}},
        QueryCase{"SemicolonPairDropped", "a=1;b=2&c=3", {{"c", "3"}}},
        QueryCase{"BadEscapeDropsOnlyItsPair", "a=%zz&b=2&%g=1", {{"b", "2"}}},
        QueryCase{"EmptyName", "=v", {{"", "v"}}},
        QueryCase{"HighBytesKept", "u=\xff%FF", {{"u", "\xff\xff"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
