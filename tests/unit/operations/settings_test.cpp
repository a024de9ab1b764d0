// The operations settings from a scripted environment: every accepted form and one error line
// for each kind of bad value, never with the token in it.
#include "operations/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

namespace shortener::operations {
namespace {

using Env = std::map<std::string, std::string>;

// Runs the settings parser on a map instead of the process environment, so each case states
// exactly which variables exist. Load turns the map into the lookup function that the parser
// calls, and returns either the settings or one error line. Tokens given by file need a real file,
// which TokenFile creates for the length of a scope. Tables of good input compare the parsed
// fields, and tables of bad input compare the whole error text and search it for the token.
std::expected<OperationsSettings, std::string> Load(const Env& env) {
  return ParseOperationsSettings([&](const char* name) -> const char* {
    auto it = env.find(name);
    // A missing name gives nullptr, as getenv does, while an empty value gives an empty string.
    // The pointer refers into env, which must stay unchanged during the parse.
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// A token file in the test's temporary directory.
struct TokenFile {
  std::string path;
  explicit TokenFile(const std::string& content) {
    // A writable array, because mkstemp replaces the six X in place with the name it chose.
    char tmpl[] = "/tmp/admin-token-XXXXXX";
    // This creates the file and so reserves its name. The descriptor is not needed, since the
    // content is written through the path.
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before a parser opens it.
    std::ofstream(path, std::ios::binary) << content;
  }
  // The object must outlive the Load call that reads its path.
  ~TokenFile() { ::unlink(path.c_str()); }
};

// Made of allowed characters and 22 bytes long, so it also passes the minimum of 16 off loopback.
// It is distinctive enough that finding it in an error line can only mean a leak.
constexpr const char* kSecret = "Zq7-secret_token.value";

TEST(OperationsSettings, AbsentMeansOff) {
  auto s = Load({});
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->admin_listen);
  EXPECT_EQ(s->admin_token, "");
  // No drain is an empty optional and not zero seconds; "0" itself is refused as a bad value.
  EXPECT_FALSE(s->drain);
  // Empty values count as absent.
  s = Load({{"SHORTENER_ADMIN_LISTEN", ""},
            {"SHORTENER_ADMIN_TOKEN", ""},
            {"SHORTENER_DRAIN_SECONDS", ""}});
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->admin_listen);
  EXPECT_FALSE(s->drain);
}

TEST(OperationsSettings, ListenAddresses) {
  struct Case {
    const char* listen;
    // Addresses off loopback are refused without a token, so those cases carry one.
    const char* token;  // nullptr: none
    const char* address;
    int port;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:9090", nullptr, "127.0.0.1", 9090, true},
      {"127.8.9.10:1", nullptr, "127.8.9.10", 1, true},
      {"[::1]:65535", nullptr, "::1", 65535, true},
      {"[::ffff:127.0.0.1]:9090", nullptr, "::ffff:127.0.0.1", 9090, true},
      {"0.0.0.0:9090", kSecret, "0.0.0.0", 9090, false},
      {"[::]:9090", kSecret, "::", 9090, false},
      {"192.0.2.7:09090", kSecret, "192.0.2.7", 9090, false},
      {"[2001:db8::1]:80", kSecret, "2001:db8::1", 80, false},
  };
  for (const Case& c : cases) {
    Env env{{"SHORTENER_ADMIN_LISTEN", c.listen}};
    if (c.token != nullptr) env["SHORTENER_ADMIN_TOKEN"] = c.token;
    auto s = Load(env);
    ASSERT_TRUE(s) << c.listen << ": " << s.error();
    ASSERT_TRUE(s->admin_listen) << c.listen;
    // The brackets belong to the setting and not to the address: "[::1]:65535" gives "::1" and
    // 65535.
    EXPECT_EQ(s->admin_listen->address.to_string(), c.address) << c.listen;
    // Leading zeros are accepted, so "09090" is port 9090.
    EXPECT_EQ(s->admin_listen->port, c.port) << c.listen;
    EXPECT_EQ(s->admin_listen->Loopback(), c.loopback) << c.listen;
    EXPECT_EQ(s->admin_listen->Endpoint().port(), c.port);
  }
}

TEST(OperationsSettings, TokensFromTheVariableOrAFile) {
  // No listener is set here, and the token is taken over all the same.
  auto s = Load({{"SHORTENER_ADMIN_TOKEN", kSecret}});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->admin_token, kSecret);

  // One line ending, "\n" or "\r\n", is dropped from a file, since editors add it. The last token
  // is exactly 16 bytes and uses the punctuation / + = ~.
  struct Case {
    std::string content;
    std::string token;
  } cases[] = {
      {std::string(kSecret), kSecret},
      {std::string(kSecret) + "\n", kSecret},
      {std::string(kSecret) + "\r\n", kSecret},
      {"abc/+=~abc/+=~ab", "abc/+=~abc/+=~ab"},
  };
  for (const Case& c : cases) {
    TokenFile f(c.content);
    // [::] is off loopback, so each token must also pass the length rule.
    auto s = Load({{"SHORTENER_ADMIN_TOKEN_FILE", f.path}, {"SHORTENER_ADMIN_LISTEN", "[::]:1"}});
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->admin_token, c.token);
  }
}

// Off loopback anyone who reaches the port may guess, so the token needs 16 bytes there, from
// either source; on loopback any token will do, as before.
TEST(OperationsSettings, ATokenOffLoopbackNeedsSixteenBytes) {
  struct Case {
    const char* listen;
    std::string token;
    bool from_file;
    bool accepted;
  } cases[] = {
      {"0.0.0.0:9090", "x", false, false},
      {"0.0.0.0:9090", "x", true, false},
      {"[::]:9090", std::string(15, 'a'), false, false},
      {"192.0.2.7:9090", std::string(15, 'a'), true, false},
      {"[::ffff:192.0.2.7]:9090", std::string(15, 'a'), false, false},
      {"0.0.0.0:9090", std::string(16, 'a'), false, true},
      {"[::]:9090", std::string(16, 'a'), true, true},
      {"127.0.0.1:9090", "x", false, true},
      {"[::1]:9090", "x", true, true},
      {"[::ffff:127.0.0.1]:9090", "x", false, true},
      {nullptr, "x", false, true},
  };
  for (const Case& c : cases) {
    // The added newline must not count towards the length: a token of 15 bytes makes a file of 16
    // and is still refused. The file is written in every case, but only the from_file ones refer
    // to it.
    TokenFile f(c.token + "\n");
    const char* var = c.from_file ? "SHORTENER_ADMIN_TOKEN_FILE" : "SHORTENER_ADMIN_TOKEN";
    Env env{{var, c.from_file ? f.path : c.token}};
    if (c.listen != nullptr) env["SHORTENER_ADMIN_LISTEN"] = c.listen;
    auto s = Load(env);
    const std::string what = std::string(c.listen ? c.listen : "no listener") + ", " +
                             std::to_string(c.token.size()) + " bytes in " + var;
    if (c.accepted) {
      ASSERT_TRUE(s) << what << ": " << s.error();
      EXPECT_EQ(s->admin_token, c.token) << what;
      continue;
    }
    ASSERT_FALSE(s) << what;
    // The message is built from c.listen, so a refused case must name an address; nullptr fits
    // only accepted ones.
    EXPECT_EQ(s.error(), std::string(var) +
                             ": the token must have at least 16 bytes, since "
                             "SHORTENER_ADMIN_LISTEN \"" +
                             c.listen + "\" is not a loopback address")
        << what;
    // For the token "x" this holds because the message has no letter x in it. A new wording that
    // contains one would fail here without any leak.
    EXPECT_EQ(s.error().find(c.token), std::string::npos) << s.error();
  }
}

TEST(OperationsSettings, DrainSeconds) {
  // "0042" is read as decimal 42, not as octal 34. 1 and 3600 are the two ends of the accepted
  // range.
  for (auto [text, seconds] : {std::pair{"1", 1}, {"30", 30}, {"3600", 3600}, {"0042", 42}}) {
    auto s = Load({{"SHORTENER_DRAIN_SECONDS", text}});
    ASSERT_TRUE(s) << text << ": " << s.error();
    ASSERT_TRUE(s->drain);
    EXPECT_EQ(s->drain->count(), seconds);
  }
}

TEST(OperationsSettings, BadValuesGiveOneLineNamingTheVariable) {
  // Holds only a line ending, so nothing is left once it is dropped and the file counts as empty.
  TokenFile empty("\n");
  // The spaces make the token invalid while the secret is part of it, so an error that quoted the
  // content would be caught below.
  TokenFile blank(std::string("two words ") + kSecret + "\n");
  struct Case {
    Env env;
    // The complete expected line. Listen and drain values are quoted in it, with a newline escaped
    // as \n, but a token never is. A newline at the end of the variable is a forbidden character,
    // although the same newline in a file is dropped. The drain value of twenty digits does not
    // fit 64 bits and must be refused, not wrapped.
    std::string error;
  } cases[] = {
      {{{"SHORTENER_ADMIN_LISTEN", "x"}}, "SHORTENER_ADMIN_LISTEN: \"x\" is not host:port"},
      {{{"SHORTENER_ADMIN_LISTEN", "127.0.0.1"}},
       "SHORTENER_ADMIN_LISTEN: \"127.0.0.1\" is not host:port"},
      {{{"SHORTENER_ADMIN_LISTEN", "[::1]9090"}},
       "SHORTENER_ADMIN_LISTEN: \"[::1]9090\" is not host:port"},
      {{{"SHORTENER_ADMIN_LISTEN", "[::1:9090"}},
       "SHORTENER_ADMIN_LISTEN: \"[::1:9090\" is not host:port"},
      {{{"SHORTENER_ADMIN_LISTEN", "::1:9090"}},
       "SHORTENER_ADMIN_LISTEN: \"::1:9090\" is not host:port (an IPv6 address goes in "
       "brackets: [::1]:9090)"},
      {{{"SHORTENER_ADMIN_LISTEN", "localhost:9090"}},
       "SHORTENER_ADMIN_LISTEN: \"localhost:9090\": the host is not an IPv4 address or an IPv6 "
       "address in brackets"},
      {{{"SHORTENER_ADMIN_LISTEN", ":9090"}},
       "SHORTENER_ADMIN_LISTEN: \":9090\": the host is not an IPv4 address or an IPv6 address in "
       "brackets"},
      {{{"SHORTENER_ADMIN_LISTEN", "127.0.0.256:9090"}},
       "SHORTENER_ADMIN_LISTEN: \"127.0.0.256:9090\": the host is not an IPv4 address or an IPv6 "
       "address in brackets"},
      {{{"SHORTENER_ADMIN_LISTEN", "[127.0.0.1]:9090"}},
       "SHORTENER_ADMIN_LISTEN: \"[127.0.0.1]:9090\": the host is not an IPv4 address or an IPv6 "
       "address in brackets"},
      {{{"SHORTENER_ADMIN_LISTEN", "127.0.0.1:0"}},
       "SHORTENER_ADMIN_LISTEN: \"127.0.0.1:0\": the port is not a number from 1 to 65535"},
      {{{"SHORTENER_ADMIN_LISTEN", "127.0.0.1:65536"}},
       "SHORTENER_ADMIN_LISTEN: \"127.0.0.1:65536\": the port is not a number from 1 to 65535"},
      {{{"SHORTENER_ADMIN_LISTEN", "127.0.0.1:+80"}},
       "SHORTENER_ADMIN_LISTEN: \"127.0.0.1:+80\": the port is not a number from 1 to 65535"},
      {{{"SHORTENER_ADMIN_LISTEN", "127.0.0.1:"}},
       "SHORTENER_ADMIN_LISTEN: \"127.0.0.1:\": the port is not a number from 1 to 65535"},
      {{{"SHORTENER_ADMIN_LISTEN", "127.0.0.1:80\n"}},
       "SHORTENER_ADMIN_LISTEN: \"127.0.0.1:80\\n\": the port is not a number from 1 to 65535"},
      {{{"SHORTENER_ADMIN_LISTEN", "0.0.0.0:9090"}},
       "SHORTENER_ADMIN_LISTEN: \"0.0.0.0:9090\" is not a loopback address, so "
       "SHORTENER_ADMIN_TOKEN or SHORTENER_ADMIN_TOKEN_FILE must be set"},
      {{{"SHORTENER_ADMIN_LISTEN", "[::]:9090"}},
       "SHORTENER_ADMIN_LISTEN: \"[::]:9090\" is not a loopback address, so "
       "SHORTENER_ADMIN_TOKEN or SHORTENER_ADMIN_TOKEN_FILE must be set"},
      {{{"SHORTENER_ADMIN_TOKEN", kSecret}, {"SHORTENER_ADMIN_TOKEN_FILE", "/nonexistent"}},
       "SHORTENER_ADMIN_TOKEN and SHORTENER_ADMIN_TOKEN_FILE are both set; set only one"},
      {{{"SHORTENER_ADMIN_TOKEN_FILE", "/nonexistent/token"}},
       "SHORTENER_ADMIN_TOKEN_FILE: cannot read \"/nonexistent/token\": No such file or "
       "directory"},
      {{{"SHORTENER_ADMIN_TOKEN_FILE", empty.path}},
       "SHORTENER_ADMIN_TOKEN_FILE: \"" + empty.path + "\" is empty"},
      {{{"SHORTENER_ADMIN_TOKEN_FILE", blank.path}},
       "SHORTENER_ADMIN_TOKEN_FILE: the token may hold only letters, digits and - . _ ~ + / ="},
      {{{"SHORTENER_ADMIN_TOKEN", std::string(kSecret) + "\n"}},
       "SHORTENER_ADMIN_TOKEN: the token may hold only letters, digits and - . _ ~ + / ="},
      {{{"SHORTENER_ADMIN_TOKEN", std::string("Bearer ") + kSecret}},
       "SHORTENER_ADMIN_TOKEN: the token may hold only letters, digits and - . _ ~ + / ="},
      {{{"SHORTENER_DRAIN_SECONDS", "0"}},
       "SHORTENER_DRAIN_SECONDS: \"0\" is not a whole number of seconds from 1 to 3600"},
      {{{"SHORTENER_DRAIN_SECONDS", "3601"}},
       "SHORTENER_DRAIN_SECONDS: \"3601\" is not a whole number of seconds from 1 to 3600"},
      {{{"SHORTENER_DRAIN_SECONDS", "-5"}},
       "SHORTENER_DRAIN_SECONDS: \"-5\" is not a whole number of seconds from 1 to 3600"},
      {{{"SHORTENER_DRAIN_SECONDS", "1.5"}},
       "SHORTENER_DRAIN_SECONDS: \"1.5\" is not a whole number of seconds from 1 to 3600"},
      {{{"SHORTENER_DRAIN_SECONDS", " 30"}},
       "SHORTENER_DRAIN_SECONDS: \" 30\" is not a whole number of seconds from 1 to 3600"},
      {{{"SHORTENER_DRAIN_SECONDS", "99999999999999999999"}},
       "SHORTENER_DRAIN_SECONDS: \"99999999999999999999\" is not a whole number of seconds from "
       "1 to 3600"},
  };
  for (const Case& c : cases) {
    auto s = Load(c.env);
    // Ends the test if a bad value was accepted, because error() may not be called on a result
    // that holds settings.
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(s.error().find('\n'), std::string::npos) << s.error();
    // Run for every case, though it matters for the ones that set kSecret: both variables at once,
    // the file with spaces, the trailing newline and the "Bearer " prefix.
    EXPECT_EQ(s.error().find(kSecret), std::string::npos) << s.error();
  }
}

}  // namespace
}  // namespace shortener::operations
