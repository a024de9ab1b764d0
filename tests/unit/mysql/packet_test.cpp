// Packet framing and the primitive decoders: whole and split input, reassembly, faults.
#include "mysql/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/fake_mysql.h"

namespace mysql {
namespace {

// Checks packet framing and the primitive readers and writers against bytes built by hand. Frame
// lays out a three-byte length, a sequence number and the payload. Feed copies such bytes into the
// decoder's own buffer through Prepare and Commit, after which Next hands out payloads and moves
// the caller's expected sequence number on. The writer test goes the other way and reads its
// output back with Cursor.
std::string Frame(uint8_t seq, std::string_view payload) {
  return fake::Le(payload.size(), 3) + std::string(1, static_cast<char>(seq)) +
         std::string(payload);
}

void Feed(PacketDecoder& d, std::string_view bytes) {
  // The split test passes an empty piece at both ends of its range; returning here keeps memcpy
  // from being called with a possibly null pointer.
  if (bytes.empty()) return;
  auto space = d.Prepare(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  d.Commit(bytes.size());
}

TEST(PacketDecoder, DecodesWhenSplitAtEveryOffset) {
  std::string wire = Frame(3, "hello") + Frame(4, "") + Frame(5, std::string(300, 'x'));
  // The wire is 9 + 4 + 304 = 317 bytes, so 318 cuts are tried, including those inside a header
  // and the two that leave one side empty.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    PacketDecoder d;
    uint8_t seq = 3;
    std::vector<std::string> got;
    Bytes payload;
    Feed(d, std::string_view(wire).substr(0, cut));
    // Draining before the second Feed makes Next stop in the middle of a packet, so the bytes it
    // has already seen must survive until the rest arrives.
    while (d.Next(seq, payload) == PacketDecoder::Status::kPacket)
      got.emplace_back(AsText(payload));
    Feed(d, std::string_view(wire).substr(cut));
    while (d.Next(seq, payload) == PacketDecoder::Status::kPacket)
      got.emplace_back(AsText(payload));
    ASSERT_EQ(got.size(), 3u) << "cut at " << cut;
    EXPECT_EQ(got[0], "hello");
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2], std::string(300, 'x'));
    EXPECT_EQ(seq, 6);
    EXPECT_EQ(d.Buffered(), 0u);
  }
}

TEST(PacketDecoder, JoinsPayloadsOfTheLargestChunkSize) {
  // A chunk of exactly kMaxChunk bytes means that another follows, so the four-byte tail belongs
  // to the same payload. Both frames use up a sequence number, which takes seq from 0 to 2.
  std::string big(kMaxChunk, 'a');
  std::string wire = Frame(0, big) + Frame(1, "tail");
  PacketDecoder d;
  Feed(d, wire);
  uint8_t seq = 0;
  Bytes payload;
  ASSERT_EQ(d.Next(seq, payload), PacketDecoder::Status::kPacket);
  EXPECT_EQ(payload.size(), kMaxChunk + 4);
  EXPECT_EQ(AsText(payload.last(4)), "tail");
  EXPECT_EQ(seq, 2);
}

TEST(PacketDecoder, RejectsFaults) {
  struct Case {
    const char* name;
    std::string wire;
    size_t limit;
    PacketDecoder::Status want;
  };
  // The length case declares 1000 bytes against a limit of 999 and sends none of them, so the
  // refusal has to come from the header alone.
  const Case cases[] = {
      {"wrong sequence", Frame(1, "x"), kMaxPayloadRead, PacketDecoder::Status::kBadSequence},
      {"wrong sequence in a continuation", Frame(0, std::string(kMaxChunk, 'a')) + Frame(7, "b"),
       kMaxPayloadRead, PacketDecoder::Status::kBadSequence},
      {"declared length over the limit", fake::Le(1000, 3) + std::string(1, '\0'), 999,
       PacketDecoder::Status::kTooLarge},
      {"truncated header", std::string("\x05\x00", 2), kMaxPayloadRead,
       PacketDecoder::Status::kNeedMore},
      {"truncated payload", fake::Le(10, 3) + std::string(1, '\0') + "abc", kMaxPayloadRead,
       PacketDecoder::Status::kNeedMore},
  };
  for (const Case& c : cases) {
    PacketDecoder d(c.limit);
    Feed(d, c.wire);
    uint8_t seq = 0;
    Bytes payload;
    EXPECT_EQ(d.Next(seq, payload), c.want) << c.name;
  }
}

TEST(Cursor, NeverReadsPastTheEnd) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The prefixes 0xfc, 0xfd and 0xfe promise 2, 3 and 8 length bytes. The last case declares 2^64
  // - 1 bytes, where adding the length to a position would wrap round.
  const Case cases[] = {
      {"empty", ""},
      {"2-byte length cut", "\xfc\x01"},
      {"3-byte length cut", "\xfd\x01\x02"},
      {"8-byte length cut", "\xfe\x01\x02\x03"},
      {"0xff is no length", "\xff"},
      {"string longer than the data",
       "\x05"
       "abc"},
      {"huge 8-byte length", std::string("\xfe") + std::string(8, '\xff')},
  };
  for (const Case& c : cases) {
    Cursor cur(AsBytes(c.bytes));
    Bytes s = cur.LenEncString();
    EXPECT_FALSE(cur.ok()) << c.name;
    EXPECT_TRUE(s.empty()) << c.name;
  }
  Cursor nul(AsBytes("abc"));
  nul.NulString();
  EXPECT_FALSE(nul.ok());
}

TEST(PacketWriter, LengthEncodingReadsBack) {
  // The values sit on both sides of each change in width: 250 fits in one byte, while 251 needs a
  // prefix and two more.
  for (uint64_t v : {0ull, 250ull, 251ull, 0xffffull, 0x10000ull, 0xffffffull, 0x1000000ull,
                     0xffffffffffffffffull}) {
    PacketWriter w;
    w.Begin(9);
    w.PutLenEnc(v);
    ASSERT_TRUE(w.End());
    Bytes out = w.data();
    EXPECT_EQ(out[3], 9);
    // The header's length leaves out its own four bytes: 251 encodes to three bytes, so the packet
    // is 7 long and declares 3.
    EXPECT_EQ(out[0] | out[1] << 8 | out[2] << 16, static_cast<int>(out.size() - 4));
    Cursor c(out.subspan(4));
    EXPECT_EQ(c.LenEnc(), v);
    EXPECT_TRUE(c.ok() && c.empty());
  }
}

TEST(PacketWriter, RefusesPayloadsOverTheSendLimit) {
  PacketWriter w;
  w.Begin(0);
  w.PutZeros(kMaxPayloadSent);
  EXPECT_TRUE(w.End());
  // Without this the accepted packet would still be counted in the final size check.
  w.Clear();
  w.Begin(0);
  w.PutZeros(kMaxPayloadSent + 1);
  EXPECT_FALSE(w.End());
  EXPECT_EQ(w.size(), 0u);
}

}  // namespace
}  // namespace mysql
