/*
 * Checks that a chunked body decodes to the same result however its bytes arrive and however small
 * the output buffer is. Decode plays the part of a connection: it keeps unconsumed input, offers
 * it again with the next piece and collects the output until the decoder is done, fails or needs
 * more. The table runs each case over several buffer sizes and split points. The last test cuts a
 * body short at every length and expects neither an end nor an error.
 */
#include "http/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// When neither `done` nor `error` is set, the input ran out in mid-body. `consumed` is filled in
// only for a body that ended.
struct Outcome {
  std::string data;
  bool done = false;
  std::string error;
  std::size_t consumed = 0;
};

// Feeds `input` in pieces: the first `split` bytes, then the rest, decoding into buffers of
// `out_size` bytes; input the decoder leaves unconsumed is offered again with the next piece.
Outcome Decode(std::string_view input, std::size_t split, std::size_t out_size) {
  http::ChunkedDecoder d;
  Outcome o;
  std::string pending;
  std::vector<char> out(out_size);
  std::size_t fed = 0;
  for (std::string_view piece : {input.substr(0, split), input.substr(split)}) {
    pending.append(piece);
    fed += piece.size();
    for (;;) {
      auto step = d.Decode(pending, out);
      o.data.append(out.data(), step.produced);
      pending.erase(0, step.consumed);
      if (step.status == http::ChunkedDecoder::Status::kError) {
        o.error = d.ErrorText();
        return o;
      }
      if (step.status == http::ChunkedDecoder::Status::kDone) {
        o.done = true;
        // Whatever is still pending lies beyond the body. With "GET /" after a 26-byte body fed
        // whole, 31 bytes fed minus 5 pending gives 26.
        o.consumed = fed - pending.size();
        return o;
      }
      // A step that filled the output buffer may have more to give from the same input, so the
      // loop goes on until a step produces nothing.
      if (step.produced == 0) break;  // needs more input
    }
  }
  return o;
}

TEST(ChunkedDecoder, TableWholeAndSplitAtEveryOffset) {
  struct Case {
    std::string input;
    std::string data;      // when it decodes
    std::string error;     // when it fails
    std::size_t consumed;  // bytes of the body, for the ones that end
  };
  // All 5000 characters are valid hex digits with no line end, yet the expected error is the one
  // for line length, not for a number too large.
  const std::string big(5000, '7');
  // 10000000000000000 is 2^64 and 8000000000000000 is 2^63; the latter would fit an unsigned
  // 64-bit number but is refused too. A bare \n may end a length or trailer line, but not a
  // chunk's data.
  const std::vector<Case> cases = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", "", 15},
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nGET /", "hello world", "", 26},
      {"5;name=value\r\nhello\r\n0\r\n\r\n", "hello", "", 26},
      {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789", "", 20},
      {"a  \r\n0123456789\r\n0\r\n\r\n", "0123456789", "", 22},
      {"3\r\nabc\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", "abc", "", 29},
      {"0\r\n\r\n", "", "", 5},
      {"3\nabc\r\n0\n\n", "abc", "", 10},
      {"z\r\n", "", "invalid byte in chunk length", 0},
      {"\r\n", "", "empty hex number for chunk length", 0},
      {";x\r\n", "", "empty hex number for chunk length", 0},
      {"5\r\nhelloXX", "", "malformed chunked encoding", 0},
      {"5\r\nhello\n0\r\n\r\n", "", "malformed chunked encoding", 0},
      {"10000000000000000\r\n", "", "http chunk length too large", 0},
      {"8000000000000000\r\n", "", "http chunk length too large", 0},
      {big, "", "header line too long", 0},
      {"0\r\n" + std::string(5000, 'x') + "\r\n\r\n", "",
       "http: suspiciously long trailer after chunked body", 0},
  };
  for (const auto& c : cases) {
    for (std::size_t out_size : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      for (std::size_t split = 0; split <= c.input.size(); ++split) {
        if (c.input.size() > 100 && split % 97 != 0) continue;  // long inputs: a sample
        Outcome o = Decode(c.input, split, out_size);
        SCOPED_TRACE("input " + c.input.substr(0, 40) + " split " + std::to_string(split) +
                     " out " + std::to_string(out_size));
        if (c.error.empty()) {
          EXPECT_TRUE(o.done);
          EXPECT_EQ(o.error, "");
          EXPECT_EQ(o.data, c.data);
          EXPECT_EQ(o.consumed, c.consumed);
        } else {
          EXPECT_FALSE(o.done);
          EXPECT_EQ(o.error, c.error);
        }
      }
    }
  }
}

TEST(ChunkedDecoder, IncompleteBodyNeverEnds) {
  const std::string input = "5\r\nhello\r\n0\r\n";
  for (std::size_t n = 0; n <= input.size(); ++n) {
    Outcome o = Decode(input.substr(0, n), n, 64);
    EXPECT_FALSE(o.done) << n;
    EXPECT_EQ(o.error, "") << n;
    // The first three bytes are the length line, so a prefix of 6 bytes yields "hel". From 8 bytes
    // on the data stays at "hello".
    EXPECT_EQ(o.data, std::string("hello").substr(0, n > 3 ? std::min<std::size_t>(n - 3, 5) : 0));
  }
}

}  // namespace
