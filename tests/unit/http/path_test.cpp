/*
 * Checks that http::CleanPath turns a path into a rooted one without empty, "." or ".." segments,
 * and that cleaning its result again changes nothing.
 */
#include "http/path.h"

#include <gtest/gtest.h>

namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A trailing slash survives cleaning: /a/b/../ gives /a/, but /a/b/.. gives /a. Going up from
  // the root stays there, and names that merely contain dots, such as /..., are ordinary segments.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"//x", "/x"},
      {"/x//y", "/x/y"},
      {"///", "/"},
      {"/a/../b", "/b"},
      {"/static/../x", "/x"},
      {"/..", "/"},
      {"/../..//a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/./a/./b/.", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/stats/", "/stats/"},
      {"/...", "/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a b/+c", "/a b/+c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::CleanPath(c.in), c.want) << "input: \"" << c.in << "\"";
  }
}

TEST(CleanPath, CanonicalFormIsAFixedPoint) {
  for (const char* p : {"/a/../b//c/./", "x/y/..", "//", "/a/b/c/../../d/"}) {
    std::string once = http::CleanPath(p);
    EXPECT_EQ(http::CleanPath(once), once) << p;
  }
}

}  // namespace
