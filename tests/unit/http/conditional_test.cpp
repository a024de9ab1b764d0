/*
 * Checks http::IfNoneMatchNames against one fixed quoted tag. Each table row gives the
 * If-None-Match values that go into a GET request and whether the tag then counts as named, so a
 * new case needs only a new row.
 */
#include "http/conditional.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/request.h"

namespace {

constexpr std::string_view kTag = "\"q0123abcd\"";

struct NoneMatchCase {
  const char* name;
  std::vector<std::string> fields;  // If-None-Match field values, in order
  bool names;
};

class IfNoneMatchNamesTest : public ::testing::TestWithParam<NoneMatchCase> {};

TEST_P(IfNoneMatchNamesTest, NamesTheTag) {
  const NoneMatchCase& c = GetParam();
  http::Request req;
  req.method = "GET";
  // Each value is added as a field of its own, so InSecondField passes only if the second field is
  // searched too.
  for (const std::string& f : c.fields) req.headers.Add("If-None-Match", f);
  EXPECT_EQ(http::IfNoneMatchNames(req, kTag), c.names);
}

// W/ makes no difference to a match. Reading stops at an element that is no tag, so the right tag
// after junk is not found. The row names become test names, so they must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, IfNoneMatchNamesTest,
    ::testing::Values(NoneMatchCase{"NoField", {}, false}, NoneMatchCase{"Empty", {""}, false},
                      NoneMatchCase{"Same", {"\"q0123abcd\""}, true},
                      NoneMatchCase{"WeakSame", {"W/\"q0123abcd\""}, true},
                      NoneMatchCase{"Star", {"*"}, true},
                      NoneMatchCase{"Other", {"\"q0123abce\""}, false},
                      NoneMatchCase{"Unquoted", {"q0123abcd"}, false},
                      NoneMatchCase{"LaterInList", {" \"a\" ,\t W/\"b\", \"q0123abcd\""}, true},
                      NoneMatchCase{"InSecondField", {"\"a\"", "\"q0123abcd\""}, true},
                      NoneMatchCase{
                          "AfterAnElementThatIsNoTag", {"\"a\", junk, \"q0123abcd\""}, false},
                      NoneMatchCase{"UnclosedQuote", {"\"q0123abcd"}, false},
                      NoneMatchCase{"PrefixOnly", {"\"q0123abc\"d\""}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
