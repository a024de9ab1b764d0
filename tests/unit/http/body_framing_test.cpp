// The body framing on its own: bytes in, body bytes out, and what the connection asks of a body
// once the answer is done.
#include "http/body_framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace {

// Feeds `wire` to a started framing in pieces of `piece` bytes (as a connection would hand
// over what it has buffered), reading into buffers of `room` bytes; returns the body.
std::string TakeAll(http::BodyFraming& f, std::string_view wire, std::size_t piece,
                    std::size_t room) {
  std::string body, buffered, out(room, '\0');
  std::size_t fed = 0;
  while (!f.Ended() && !f.Failed()) {
    std::size_t n = std::min(piece, wire.size() - fed);
    buffered.append(wire.substr(fed, n));
    fed += n;
    auto step = f.Take(buffered, out);
    buffered.erase(0, step.consumed);
    body.append(out.data(), step.produced);
    if (n == 0 && step.consumed == 0 && step.produced == 0) break;  // the wire ran dry
  }
  return body;
}

TEST(BodyFraming, ContentLengthBodiesEndAtTheirLength) {
  struct Case {
    std::int64_t length;
    std::string_view wire;  // more than the body: the next request follows it
    std::string_view body;
  } cases[] = {
      {0, "GET", ""},
      {3, "abcGET", "abc"},
      {10, "0123456789", "0123456789"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {1u, 2u, 64u}) {
      for (std::size_t room : {1u, 4u, 64u}) {
        http::BodyFraming f;
        f.Start(false, c.length);
        EXPECT_EQ(TakeAll(f, c.wire, piece, room), c.body) << c.length;
        EXPECT_TRUE(f.Ended());
        EXPECT_FALSE(f.Failed());
        EXPECT_FALSE(f.MayBeArriving());
      }
    }
  }
}

TEST(BodyFraming, ChunkedBodiesEndAfterTheirTrailer) {
  const std::string_view wire = "4\r\nwiki\r\n5;x=y\r\npedia\r\n0\r\nTrailer: t\r\n\r\nGET";
  for (std::size_t piece : {1u, 3u, 100u}) {
    for (std::size_t room : {1u, 5u, 100u}) {
      http::BodyFraming f;
      f.Start(true, -1);
      EXPECT_TRUE(f.Chunked());
      EXPECT_EQ(TakeAll(f, wire, piece, room), "wikipedia");
      EXPECT_TRUE(f.Ended());
      EXPECT_EQ(f.DirectReadSize(100), 0u);  // chunked bytes always go through the buffer
    }
  }
}

TEST(BodyFraming, MalformedChunkedCodingFailsForGood) {
  http::BodyFraming f;
  f.Start(true, -1);
  char out[16];
  auto step = f.Take("zz\r\n", out);
  EXPECT_EQ(step.produced, 0u);
  ASSERT_TRUE(f.Failed());
  EXPECT_EQ(f.Error(), "invalid byte in chunk length");
  EXPECT_FALSE(f.Ended());
  EXPECT_FALSE(f.MayBeArriving());
}

TEST(BodyFraming, DirectReadsStopAtTheBodysEnd) {
  http::BodyFraming f;
  f.Start(false, 5);
  EXPECT_EQ(f.DirectReadSize(3), 3u);
  f.Took(3);
  EXPECT_FALSE(f.Ended());
  EXPECT_EQ(f.DirectReadSize(100), 2u);
  f.Took(2);
  EXPECT_TRUE(f.Ended());
}

TEST(BodyFraming, FailureKeepsItsText) {
  http::BodyFraming f;
  f.Start(false, 5);
  auto failure = f.Fail("unexpected EOF");
  EXPECT_EQ(failure.error(), "unexpected EOF");
  EXPECT_TRUE(f.Failed());
  EXPECT_EQ(f.Error(), "unexpected EOF");
  // A new request starts clean.
  f.Start(false, 0);
  EXPECT_FALSE(f.Failed());
  EXPECT_EQ(f.Error(), "");
  EXPECT_TRUE(f.Ended());
}

TEST(BodyFraming, WhatIsLeftWhenTheAnswerIsDone) {
  struct Case {
    const char* name;
    bool chunked;
    std::int64_t length;
    bool expect_continue;
    bool continue_sent;
    bool may_be_arriving;
    bool more_than_4;  // MoreThanLeft(4)
  } cases[] = {
      {"no body", false, 0, false, false, false, false},
      {"short body", false, 3, false, false, true, false},
      {"long body", false, 5, false, false, true, true},
      {"waits for 100 Continue", false, 5, true, false, false, true},
      {"100 Continue sent", false, 5, true, true, true, true},
      {"chunked", true, -1, false, false, true, false},  // its length is not known
  };
  for (const auto& c : cases) {
    http::BodyFraming f;
    f.Start(c.chunked, c.length);
    if (c.expect_continue) f.ExpectContinue();
    EXPECT_EQ(f.ContinuePending(), c.expect_continue) << c.name;
    if (c.continue_sent) f.ContinueSent();
    EXPECT_FALSE(f.ContinuePending() && c.continue_sent) << c.name;
    EXPECT_EQ(f.MayBeArriving(), c.may_be_arriving) << c.name;
    EXPECT_EQ(f.MoreThanLeft(4), c.more_than_4) << c.name;
  }
}

TEST(BodyFraming, StartForgetsTheExpectation) {
  http::BodyFraming f;
  f.Start(false, 5);
  f.ExpectContinue();
  f.Start(false, 5);
  EXPECT_FALSE(f.ContinuePending());
}

}  // namespace
