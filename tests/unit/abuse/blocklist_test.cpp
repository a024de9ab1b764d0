// The blocklist: host normalisation (IDNA, case, ports, IP literals), the file's entries and
// its errors, domain, prefix and shortener lookups, and reloading a file that changes.
#include "abuse/blocklist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>

#include "abuse/host.h"
#include "abuse/takedown_store.h"

namespace shortener::abuse {
namespace {

// An IPv6 literal loses its brackets and its zone: "[fe80::1%25eth0]" carries the zone separator
// as an escaped "%" and ends as "fe80::1". The Unicode, upper-case and already encoded spellings
// of one name must meet in the same ASCII form, because later comparisons work on that form.
TEST(NormaliseHost, FoldsCaseIdnaDotsAndLiterals) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"Example.COM", "example.com"},
      {"example.com.", "example.com"},
      {"bücher.de", "xn--bcher-kva.de"},
      {"BÜCHER.de", "xn--bcher-kva.de"},
      {"XN--BCHER-KVA.de", "xn--bcher-kva.de"},
      {"ｅｘａｍｐｌｅ.com", "example.com"},  // full-width letters map to ASCII
      {"example。com", "example.com"},        // an ideographic full stop separates labels
      {"[2001:DB8::1]", "2001:db8::1"},
      {"[fe80::1%25eth0]", "fe80::1"},
      {"192.0.2.1", "192.0.2.1"},
      {"sub.bücher.de", "sub.xn--bcher-kva.de"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormaliseHost(c.in), c.want) << c.in;
}

// The colons inside an IPv6 literal must not be taken for the port separator, so only a colon
// after the closing bracket counts. The brackets stay on at this stage; NormaliseHost is what
// removes them.
TEST(HostWithoutPort, SplitsHostAndPort) {
  EXPECT_EQ(HostWithoutPort("example.com:8080"), "example.com");
  EXPECT_EQ(PortOf("example.com:8080"), "8080");
  EXPECT_EQ(HostWithoutPort("[::1]:80"), "[::1]");
  EXPECT_EQ(PortOf("[::1]:80"), "80");
  EXPECT_EQ(HostWithoutPort("[::1]"), "[::1]");
  EXPECT_EQ(PortOf("[::1]"), "");
  EXPECT_EQ(PortOf("example.com"), "");
}

// Unlike NormaliseHost, this rejects what cannot be a domain entry. An IPv6 address is accepted
// with or without brackets, and an underscore is allowed in a label.
TEST(NormaliseDomain, AcceptsNamesAndLiteralsOnly) {
  EXPECT_EQ(NormaliseDomain("Bücher.DE").value_or("?"), "xn--bcher-kva.de");
  EXPECT_EQ(NormaliseDomain("_dmarc.example.com").value_or("?"), "_dmarc.example.com");
  EXPECT_EQ(NormaliseDomain("[2001:db8::1]").value_or("?"), "2001:db8::1");
  EXPECT_EQ(NormaliseDomain("2001:db8::1").value_or("?"), "2001:db8::1");
  // Empty labels, ports, paths, wildcards, schemes and user information are refused rather than
  // stripped, so a mistyped entry is not silently read as a different one.
  for (std::string_view bad :
       {"", "ex ample.com", "a..b", ".example.com", "example.com/x", "example.com:80",
        "*.example.com", "http://example.com", "a@b.com"}) {
    EXPECT_FALSE(NormaliseDomain(bad)) << bad;
  }
  // A DNS label holds at most 63 bytes, so these two lines test both sides of that limit.
  EXPECT_FALSE(NormaliseDomain(std::string(64, 'a') + ".com"));
  EXPECT_TRUE(NormaliseDomain(std::string(63, 'a') + ".com"));
}

// Holds eight entries: three hosts, three link prefixes and two shorteners. The comment line and
// the blank line add none. Mixed case, a trailing comment, an explicit default port and uneven
// spacing are there to be normalised by the parser.
constexpr std::string_view kList = R"(# Known bad places
evil.example          # and every subdomain
Bücher.de
192.0.2.66
https://ok.example/phish/
http://ok.example:8080/x
https://ok.example:443/port-default
shortener: bit.ly
SHORTENER:  t.co

)";

// The message is evaluated only when the expectation fails, so error() is not called on a
// successful result. On failure an empty list is returned and the calling test goes on to report
// its own mismatches.
List Parse(std::string_view text) {
  auto list = ParseBlocklist(text);
  EXPECT_TRUE(list) << list.error();
  return list ? std::move(*list) : List{};
}

// One link with the verdict the list must give for it.
struct LinkCase {
  std::string_view link;
  List::Verdict want;
};

// Checks each link as a new one is checked (its key); with `stored`, also as the redirect checks
// a stored link (Blocks), which must block exactly the links whose verdict is kBlocked.
void ExpectVerdicts(const List& list, std::span<const LinkCase> cases, bool stored) {
  // The ASSERT checks inside this loop return from this helper only, not from the test that called
  // it. Callers therefore wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  for (const LinkCase& c : cases) {
    auto parsed = url::ParseRequestUri(c.link);
    ASSERT_TRUE(parsed) << c.link;
    auto key = KeyOfLink(*parsed);
    ASSERT_TRUE(key) << c.link;
    // An enum class has no stream output of its own, so the casts let a mismatch print as numbers.
    EXPECT_EQ(static_cast<int>(list.Check(*key)), static_cast<int>(c.want)) << c.link;
    if (stored) {
      // A shortener must come out false here: its verdict differs from kNone, yet a stored link to
      // it still redirects.
      EXPECT_EQ(list.Blocks(c.link), c.want == List::Verdict::kBlocked) << c.link;
    }
  }
}

TEST(ParseBlocklist, ReadsEveryKindOfEntry) {
  List list = Parse(kList);
  EXPECT_EQ(list.size(), 8u);
}

TEST(ParseBlocklist, NamesTheFirstBadLine) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"ok.example\nex ample.com\n",
       R"(line 2: "ex ample.com" is neither a domain nor a link prefix)"},
      {"# c\n\nhttps:///nohost\n", R"(line 3: "https:///nohost" is not a link prefix with a host)"},
      {"shortener: \n", R"(line 1: "shortener:" does not name a domain after "shortener:")"},
      {"ftp://x.example/\n", R"(line 1: "ftp://x.example/" is neither a domain nor a link prefix)"},
  };
  for (const Case& c : cases) {
    auto list = ParseBlocklist(c.text);
    ASSERT_FALSE(list) << c.text;
    EXPECT_EQ(list.error(), c.error);
  }
  // A "#" inside an entry is part of it; only one after a blank starts a comment.
  EXPECT_TRUE(ParseBlocklist("https://ok.example/a#b\n"));
  // Carriage returns before the line ends are dropped, so a file with Windows line endings parses,
  // and a line holding only "\r" counts as blank.
  EXPECT_TRUE(ParseBlocklist("\r\nok.example\r\n"));
  // An empty text is a valid list with no entries, not an error.
  EXPECT_EQ(ParseBlocklist("").value().size(), 0u);
}

TEST(List, BlocksDomainsPrefixesAndKnowsShorteners) {
  List list = Parse(kList);
  using V = List::Verdict;
  // Domains match at label boundaries: "a.b.evil.example" is covered by "evil.example", but
  // "notevil.example" is not. Prefixes match character by character after normalisation, so "/x"
  // also covers "/xyz", while "/phish/" does not cover "/phish". A prefix covers its own host
  // only, not subdomains, and its path is case-sensitive. A port of 443 on https equals no port,
  // so the entry with ":443" matches a link without one.
  const LinkCase cases[] = {
      {"https://evil.example/", V::kBlocked},
      {"http://EVIL.example./x", V::kBlocked},
      {"https://a.b.evil.example:8443/x?y", V::kBlocked},
      {"https://user:pw@evil.example/", V::kBlocked},
      // User information is no host, whichever side names the blocked one.
      {"http://good.example@evil.example/", V::kBlocked},
      {"http://evil.example:80@good.example/", V::kNone},
      {"https://notevil.example/", V::kNone},
      {"https://evil.example.org/", V::kNone},
      {"https://bücher.de/buch", V::kBlocked},
      {"https://xn--bcher-kva.de/", V::kBlocked},
      {"https://www.BÜCHER.de/", V::kBlocked},
      {"http://192.0.2.66/", V::kBlocked},
      {"http://192.0.2.67/", V::kNone},
      // Prefixes: scheme, host, port and the start of path and query.
      {"https://ok.example/phish/", V::kBlocked},
      {"https://OK.example/phish/deeper?q=1", V::kBlocked},
      {"https://ok.example:443/phish/x", V::kBlocked},
      {"https://x@ok.example/phish/x", V::kBlocked},
      {"https://ok.example/phish", V::kNone},
      {"https://ok.example/Phish/", V::kNone},
      {"http://ok.example/phish/", V::kNone},
      {"https://ok.example:444/phish/", V::kNone},
      {"https://sub.ok.example/phish/", V::kNone},
      {"http://ok.example:8080/x", V::kBlocked},
      {"http://ok.example:8080/xyz", V::kBlocked},
      {"http://ok.example/x", V::kNone},
      {"https://ok.example/port-default/a", V::kBlocked},
      // Shorteners: domains with subdomains, told apart from blocks.
      {"https://bit.ly/abc", V::kShortener},
      {"https://www.Bit.ly/abc", V::kShortener},
      {"https://t.co/x", V::kShortener},
      {"https://bit.lyx/abc", V::kNone},
  };
  // Passing false leaves Blocks out of this table; the lines below try it on a few links directly.
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(list, cases, false));
  // Stored links that are not links with a host are never blocked.
  EXPECT_FALSE(list.Blocks("/evil.example"));
  // Text without a usable host gives false rather than an error, so the caller needs no separate
  // check before asking.
  EXPECT_FALSE(list.Blocks("not a link"));
  EXPECT_TRUE(list.Blocks("https://evil.example/"));
  EXPECT_FALSE(list.Blocks("https://bit.ly/abc"));  // a shortener is not blocked from redirecting
}

// Every spelling that a browser (or a resolver) reads as a listed host or prefix is covered,
// both when a link is created and when a stored one is followed (Blocks); what only looks like
// one is not.
TEST(List, CoversOtherSpellingsOfListedHostsAndPrefixes) {
  List list = Parse(
      "192.0.2.7\nevil.example\nhttps://ok.example/phish/\nshortener: bit.ly\n"
      // Entries in other spellings mean the same.
      "0x0a000001\nhttps://Other.example\u3002/x/../%70ath/\n");
  using V = List::Verdict;
  const LinkCase cases[] = {
      // IPv4 literals in the URL standard's other notations.
      {"http://3221225991/", V::kBlocked},
      {"http://0300.0.2.7/", V::kBlocked},
      {"http://0xc0.0.2.7/", V::kBlocked},
      {"http://0xc0000207/", V::kBlocked},
      {"http://192.0.519/", V::kBlocked},
      {"http://192.000.002.007/", V::kBlocked},
      {"http://[::ffff:192.0.2.7]/", V::kBlocked},
      {"http://10.0.0.1/", V::kBlocked},
      {"http://10.1/", V::kBlocked},
      {"http://192.0.2.8/", V::kNone},
      {"http://3221225992/", V::kNone},
      {"http://192.0.2.7.example/", V::kNone},
      {"http://1.2.3.256/", V::kNone},
      // Trailing ideographic and full-width stops, on every kind of entry.
      {"http://evil.example\u3002/", V::kBlocked},
      {"http://evil.example\uff0e/", V::kBlocked},
      {"http://evil.example\uff61/", V::kBlocked},
      {"http://evil.example%E3%80%82/", V::kBlocked},
      {"http://sub.evil.example\u3002\u3002/", V::kBlocked},
      {"http://192.0.2.7\u3002/", V::kBlocked},
      {"https://ok.example\u3002/phish/a", V::kBlocked},
      {"https://bit.ly\u3002/abc", V::kShortener},
      {"https://bit.ly\uff0e/abc", V::kShortener},
      // Paths that a browser or server reads as the prefix's.
      {"https://ok.example/x/../phish/a", V::kBlocked},
      {"https://ok.example/./phish/a", V::kBlocked},
      {"https://ok.example/%2e/phish/a", V::kBlocked},
      {"https://ok.example/%2E%2e/phish/a", V::kBlocked},
      {"https://ok.example/x/.%2E/phish/a", V::kBlocked},
      {"https://ok.example/%70hish/a", V::kBlocked},
      {"https://ok.example/%70%68%69%73%68/a", V::kBlocked},
      {"https://ok.example/x\\..\\phish/a", V::kBlocked},
      {"https://ok.example/phish/a#/../../x", V::kBlocked},
      {"https://ok.example/phish/x/../../phish/a", V::kBlocked},
      {"https://ok.example:0443/phish/a", V::kBlocked},
      {"https://ok.example/phish", V::kNone},
      {"https://ok.example/phishing", V::kNone},
      {"https://ok.example/phish/../a", V::kNone},
      {"https://ok.example/x/phish/a", V::kNone},
      {"https://ok.example/phish%2Fa", V::kNone},
      {"https://ok.example/Phish/", V::kNone},
      // The entry written in another spelling.
      {"https://other.example/path/a", V::kBlocked},
      {"https://other.example/x/../path/", V::kBlocked},
      {"https://other.example/pat", V::kNone},
  };
  // With true, each link is also put through Blocks, so a spelling caught at creation but missed
  // at redirect fails the test.
  ASSERT_NO_FATAL_FAILURE(ExpectVerdicts(list, cases, true));
}

// The port is empty when it is the scheme's default and otherwise loses its leading zeros, so 0443
// on https vanishes and 08080 becomes 8080. Dot segments and backslashes are resolved in the path
// alone; a query or fragment keeps "/../" and "\\" as written. Escapes of unreserved characters
// are decoded, other valid ones get upper-case digits ("%2f" becomes "%2F"), and malformed ones
// such as "%zz" stay untouched. In "/a//../b" the ".." removes the empty segment, which leaves
// "/a/b".
TEST(KeyOfLink, NormalisesPortPathQueryAndFragment) {
  struct Case {
    std::string_view link, port, tail;
  } cases[] = {
      {"https://h", "", "/"},
      {"https://h?q", "", "/?q"},
      {"https://h:0443/", "", "/"},
      {"http://h:08080/", "8080", "/"},
      {"http://h:0/", "0", "/"},
      {"https://h/x/../phish/a", "", "/phish/a"},
      {"https://h/a/b/..", "", "/a/"},
      {"https://h/a/.", "", "/a/"},
      {"https://h/..", "", "/"},
      {"https://h/a//../b", "", "/a/b"},
      {"https://h/%7euser/%2fx%2F", "", "/~user/%2Fx%2F"},
      {"https://h/caf\u00e9", "", "/caf%C3%A9"},
      {"https://h/caf%c3%a9", "", "/caf%C3%A9"},
      {"https://h/p?a%zz%4", "", "/p?a%zz%4"},
      {"https://h/p?q=%41%2f&r=/../x", "", "/p?q=A%2F&r=/../x"},
      {"https://h/a/..?x", "", "/?x"},
      {"https://h/a/.b/..c/?x/./y", "", "/a/.b/..c/?x/./y"},
      {"https://h/a#b/../c", "", "/a#b/../c"},
      {"https://h/a/..#b?c", "", "/#b?c"},
      {"https://h/x\\..\\y", "", "/y"},
      {"https://h/p?a\\b", "", "/p?a\\b"},
  };
  for (const Case& c : cases) {
    auto parsed = url::ParseRequestUri(c.link);
    ASSERT_TRUE(parsed) << c.link;
    auto key = KeyOfLink(*parsed);
    ASSERT_TRUE(key) << c.link;
    EXPECT_EQ(key->port, c.port) << c.link;
    EXPECT_EQ(key->tail, c.tail) << c.link;
  }
}

// User information and port are dropped and the host is normalised as for list entries. A link
// without an authority, such as a local path or a mailto address, gives an empty host instead of a
// failure.
TEST(HostOfStoredLink, ReadsTheHostLikeTheBlocklist) {
  struct Case {
    std::string_view link, host;
  } cases[] = {
      {"https://User@Evil.Example:8080/p?q", "evil.example"},
      {"http://bücher.de", "xn--bcher-kva.de"},
      {"http://[2001:db8::1]:80/", "2001:db8::1"},
      {"https://evil.example?x=/", "evil.example"},
      {"/local/path", ""},
      {"mailto:a@evil.example", ""},
      {"https:///nohost", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HostOfStoredLink(c.link), c.host) << c.link;
  EXPECT_TRUE(InDomain("a.evil.example", "evil.example"));
  EXPECT_TRUE(InDomain("evil.example", "evil.example"));
  EXPECT_FALSE(InDomain("notevil.example", "evil.example"));
  // An empty host, as the links without one give above, belongs to no domain.
  EXPECT_FALSE(InDomain("", "evil.example"));
  // An IP address has no subdomains, so a suffix match that would hold for names must fail here.
  EXPECT_FALSE(InDomain("1.192.0.2.1", "192.0.2.1"));
  // Pairs of digits give bytes: 41 is "A", 62 is "b" and 0A is a newline. An odd length or a
  // non-hex digit yields an empty string, not a partial result.
  EXPECT_EQ(HexDecode("41620A"), "Ab\n");
  EXPECT_EQ(HexDecode("4"), "");
  EXPECT_EQ(HexDecode("zz"), "");
}

// Gives each test a directory of its own, named after the process id and the test, so that tests
// running in parallel do not touch each other's files.
class BlocklistFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("blocklist-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Only the directory exists after this; path_ names a missing file until a test calls Write,
    // which the test of a missing file relies on.
    path_ = (dir_ / "blocklist").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(std::string_view text, const std::string& path = "") {
    // Truncating rewrites the existing file in place and keeps its inode. The temporary stream
    // closes at the end of the statement, so the text has been handed to the system before the
    // caller polls.
    std::ofstream(path.empty() ? path_ : path, std::ios::trunc) << text;
  }
  static bool Blocked(const Blocklist& b, std::string_view link) {
    // Current() is asked anew on each call, so the answer reflects the latest swap.
    return b.Current()->Blocks(link);
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(BlocklistFile, OpenFailsOnAMissingOrBrokenFile) {
  // Both failures here are reported without a Stats object, so nullptr must be accepted.
  auto missing = Blocklist::Open(path_, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "SHORTENER_BLOCKLIST_FILE: open " + path_ + ": no such file or directory");
  Write("good.example\nbad entry\n");
  auto broken = Blocklist::Open(path_, nullptr);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "SHORTENER_BLOCKLIST_FILE: " + path_ +
                                R"( line 2: "bad entry" is neither a domain nor a link prefix)");
}

// Poll returns true only when a new list went live; unchanged, broken and missing files all give
// false, and the failure counter tells them apart. The texts written in turn are 12, 24, 25 and 14
// bytes long, so they differ in size even if two writes share a timestamp.
TEST_F(BlocklistFile, PicksUpEditsAndKeepsTheOldListOnABrokenOne) {
  Write("one.example\n");
  // Declared before the blocklist that is given its address, so it is destroyed after it.
  Stats stats;
  auto opened = Blocklist::Open(path_, &stats);
  ASSERT_TRUE(opened) << opened.error();
  Blocklist& b = **opened;
  EXPECT_TRUE(Blocked(b, "https://one.example/"));
  EXPECT_EQ(stats.blocklist_entries.load(), 1u);
  EXPECT_GT(stats.blocklist_loaded_at.load(), 0);
  EXPECT_FALSE(b.Poll());  // unchanged

  // An edit in place (same inode, new size).
  Write("one.example\ntwo.example\n");
  EXPECT_TRUE(b.Poll());
  EXPECT_TRUE(Blocked(b, "https://two.example/"));
  EXPECT_EQ(stats.blocklist_entries.load(), 2u);

  // A broken file keeps the previous list, and is reported once.
  Write("one.example\nnot a domain\n");
  EXPECT_FALSE(b.Poll());
  EXPECT_TRUE(Blocked(b, "https://two.example/"));
  EXPECT_EQ(stats.blocklist_reload_failures.load(), 1u);
  // The same broken content is polled again, and the counter must stay at 1; otherwise a watcher
  // would report one bad edit on every round.
  EXPECT_FALSE(b.Poll());
  EXPECT_EQ(stats.blocklist_reload_failures.load(), 1u);

  // A file replaced by a rename (a new inode), as editors and deploy tools do.
  std::string next = path_ + ".new";
  // The new file is a sibling in the same directory, so the rename stays within one file system
  // and replaces the target in a single step.
  Write("three.example\n", next);
  std::filesystem::rename(next, path_);
  EXPECT_TRUE(b.Poll());
  EXPECT_TRUE(Blocked(b, "https://three.example/"));
  // A reload replaces the whole list rather than adding to it, so the earlier entries are gone.
  EXPECT_FALSE(Blocked(b, "https://one.example/"));

  // A file that vanishes keeps the list too.
  std::filesystem::remove(path_);
  EXPECT_FALSE(b.Poll());
  EXPECT_TRUE(Blocked(b, "https://three.example/"));
  // One failure came from the broken file and one from the missing file.
  EXPECT_EQ(stats.blocklist_reload_failures.load(), 2u);
}

TEST_F(BlocklistFile, ReadersKeepTheListTheyHoldAcrossASwap) {
  Write("one.example\n");
  auto b = Blocklist::Open(path_, nullptr);
  ASSERT_TRUE(b);
  // This shared pointer keeps the old list alive after Poll puts another in its place, so a reader
  // in the middle of a check never sees its list change.
  std::shared_ptr<const List> held = (*b)->Current();
  Write("two.example\nthree.example\n");
  ASSERT_TRUE((*b)->Poll());
  EXPECT_TRUE(held->Blocks("https://one.example/"));
  EXPECT_FALSE((*b)->Current()->Blocks("https://one.example/"));
}

TEST_F(BlocklistFile, TheWatcherReloadsOnItsOwn) {
  Write("one.example\n");
  auto b = Blocklist::Open(path_, nullptr);
  ASSERT_TRUE(b);
  (*b)->StartWatching(std::chrono::milliseconds(20));
  // Written after the watcher has started, and without a call to Poll, so only the background
  // thread can bring in the new entry.
  Write("one.example\nfour.example\n");
  // Waits for the watcher, up to far longer than it needs.
  for (int i = 0; i < 500 && !Blocked(**b, "https://four.example/"); ++i) {
    // At most 500 rounds of 20 ms, about 10 seconds; the loop ends as soon as the new entry is
    // live.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop can also end by running out of rounds, so the result is checked once more here.
  EXPECT_TRUE(Blocked(**b, "https://four.example/"));
}

}  // namespace
}  // namespace shortener::abuse
