// Which Authorization fields pass the operator endpoints' bearer check.
#include "operations/bearer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shortener::operations {
namespace {

// Builds requests with any number of Authorization fields and checks which of them get past the
// token comparison. Each value becomes a field of its own, so an absent field, an empty one and a
// repeated one are different cases. A check made with an empty token is switched off and lets
// requests through whatever they carry.
http::Headers With(const std::vector<std::string>& authorization) {
  http::Headers h;
  h.Add("Host", "localhost");
  for (const auto& v : authorization) h.Add("Authorization", v);
  return h;
}

TEST(BearerCheck, OnlyTheExactTokenPasses) {
  const BearerCheck check("s3cret-Token");
  // Asserted first, since a disabled check would pass everything and make the table meaningless.
  ASSERT_TRUE(check.Enabled());
  // Several spaces or a tab may stand before the token, but nothing may follow it, not even one
  // space.
  struct Case {
    std::vector<std::string> fields;
    bool pass;
  } cases[] = {
      {{"Bearer s3cret-Token"}, true},
      {{"bearer s3cret-Token"}, true},  // the scheme in any letter case
      {{"BEARER   s3cret-Token"}, true},
      {{"Bearer\ts3cret-Token"}, true},
      {{}, false},
      {{""}, false},
      {{"Bearer"}, false},
      {{"Bearer "}, false},
      {{"Bearers3cret-Token"}, false},
      {{"Bearer s3cret-token"}, false},  // the token's letter case counts
      {{"Bearer s3cret-Toke"}, false},   // a prefix
      {{"Bearer s3cret-Token2"}, false},
      {{"Bearer s3cret-Token "}, false},
      {{"Bearer  s3cret-Token x"}, false},
      {{"Basic czNjcmV0LVRva2Vu"}, false},
      {{"s3cret-Token"}, false},
      {{"Bearer s3cret-Token", "Bearer s3cret-Token"}, false},  // ambiguous: two fields
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check.Allows(With(c.fields)), c.pass)
        << (c.fields.empty() ? "(none)" : c.fields[0]) << " x" << c.fields.size();
  }
}

TEST(BearerCheck, WithoutATokenEveryRequestPasses) {
  const BearerCheck check("");
  EXPECT_FALSE(check.Enabled());
  EXPECT_TRUE(check.Allows(With({})));
  EXPECT_TRUE(check.Allows(With({"Bearer anything"})));
}

}  // namespace
}  // namespace shortener::operations
