// The QR code's two forms drawn from one symbol: the PNG is a valid file (signature, chunk
// CRCs, header) whose pixels are the symbol's modules with the quiet zone; the SVG's path
// covers exactly the dark modules. Reading the served images back with a QR reader is in
// tests/integration/link_page_test.cpp.
#include "pages/qr.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <regex>
#include <set>
#include <string>

namespace shortener::pages::qr {
namespace {

// Reads four bytes, most significant first, the order PNG uses for its integers. Nothing checks
// the bounds, so at + 4 must not exceed the size of s.
std::uint32_t BigEndian(std::string_view s, size_t at) {
  auto b = [&](size_t i) {
    // The step through unsigned char matters: where char is signed, a byte such as 0xFF would
    // become -1 and set all the higher bits of the result.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

struct Chunk {
  std::string type;
  std::string data;
};

// Splits a PNG into its chunks, starting behind the 8-byte signature, and checks each chunk's CRC
// on the way.
std::vector<Chunk> Chunks(const std::string& png) {
  std::vector<Chunk> out;
  size_t at = 8;
  // 12 bytes is the smallest chunk: 4 each for length, type and CRC, with no data.
  while (at + 12 <= png.size()) {
    std::uint32_t len = BigEndian(png, at);
    Chunk c{png.substr(at + 4, 4), png.substr(at + 8, len)};
    // The CRC covers type and data but not the length field, hence the start at + 4 and the len +
    // 4 bytes.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
    EXPECT_EQ(BigEndian(png, at + 8 + len), crc) << c.type;
    out.push_back(std::move(c));
    at += 12 + len;
  }
  // Fails if stray bytes follow the last chunk.
  EXPECT_EQ(at, png.size());
  return out;
}

TEST(Qr, ThePngHoldsTheSymbolsModulesWithTheQuietZone) {
  auto symbol = Encode("http://sho.rt/AbCd");
  ASSERT_TRUE(symbol) << symbol.error();
  const int w = symbol->width;
  EXPECT_EQ(w, 25);  // version 2: 18 bytes exceed version 1's 14 at level M
  std::string png = Png(*symbol);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto chunks = Chunks(png);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  EXPECT_EQ(chunks[1].type, "IDAT");
  EXPECT_EQ(chunks[2].type, "IEND");
  const int side = (w + 2 * kQuietZone) * kPngScale;
  EXPECT_EQ(BigEndian(chunks[0].data, 0), static_cast<std::uint32_t>(side));
  EXPECT_EQ(BigEndian(chunks[0].data, 4), static_cast<std::uint32_t>(side));
  // Bit depth 1 and colour type 0, greyscale, then the standard compression and filter methods and
  // no interlacing.
  EXPECT_EQ(chunks[0].data.substr(8), std::string("\x01\x00\x00\x00\x00", 5));

  // One bit per pixel, rounded up to whole bytes, plus the filter byte in front: a side of 100
  // would need 13 + 1 = 14 bytes.
  const size_t row = (side + 7) / 8 + 1;
  std::string raw(row * side, '\0');
  uLongf raw_size = raw.size();
  ASSERT_EQ(
      uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                 reinterpret_cast<const Bytef*>(chunks[1].data.data()), chunks[1].data.size()),
      Z_OK);
  ASSERT_EQ(raw_size, raw.size());
  int wrong = 0;
  for (int y = 0; y < side; ++y) {
    // Filter type 0 leaves the row's bytes as they are, so the bits below can be read directly.
    ASSERT_EQ(raw[y * row], 0) << "filter of row " << y;
    for (int x = 0; x < side; ++x) {
      // The leftmost pixel is the top bit: x = 10 is bit 5 of the second pixel byte. A set bit is
      // white.
      bool white = (static_cast<unsigned char>(raw[y * row + 1 + x / 8]) >> (7 - x % 8)) & 1;
      // Pixels in the quiet zone give an index below 0 or from w on. The range tests then keep
      // Dark from being called and expect white.
      int mx = x / kPngScale - kQuietZone, my = y / kPngScale - kQuietZone;
      bool dark = mx >= 0 && my >= 0 && mx < w && my < w && symbol->Dark(mx, my);
      if (white == dark) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(Qr, TheSvgPathCoversExactlyTheDarkModules) {
  auto symbol = Encode("https://example.org/Zz99");
  ASSERT_TRUE(symbol);
  std::string svg = Svg(*symbol, "QR code for <x>");
  const int side = symbol->width + 2 * kQuietZone;
  EXPECT_NE(svg.find("viewBox=\"0 0 " + std::to_string(side) + " " + std::to_string(side) + "\""),
            std::string::npos);
  EXPECT_NE(svg.find("<title>QR code for &lt;x&gt;</title>"), std::string::npos);
  std::set<std::pair<int, int>> drawn;
  // One run of modules as a closed rectangle: move to x y, go right n, down 1, back left n.
  std::regex run(R"(M(\d+) (\d+)h(\d+)v1h-(\d+)z)");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), run); it != std::sregex_iterator();
       ++it) {
    int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), n = std::stoi((*it)[3]);
    EXPECT_EQ(n, std::stoi((*it)[4]));
    // A failed insert means two runs overlap.
    for (int i = 0; i < n; ++i) EXPECT_TRUE(drawn.insert({x + i, y}).second) << "twice";
  }
  std::set<std::pair<int, int>> dark;
  for (int y = 0; y < symbol->width; ++y) {
    for (int x = 0; x < symbol->width; ++x) {
      // The path's coordinates include the margin, so the module at (0, 0) is drawn at
      // (kQuietZone, kQuietZone).
      if (symbol->Dark(x, y)) dark.insert({x + kQuietZone, y + kQuietZone});
    }
  }
  EXPECT_EQ(drawn, dark);
}

TEST(Qr, LongerTextsTakeLargerSymbolsAndANulIsRefused) {
  auto small = Encode("http://a.b/AbCd");
  auto large = Encode("https://" + std::string(200, 'x') + "/AbCd");
  ASSERT_TRUE(small && large);
  EXPECT_GT(large->width, small->width);
  EXPECT_FALSE(Encode(std::string("http://a\0b/", 11)));
  EXPECT_FALSE(Encode(std::string(3000, 'x')));  // beyond version 40
}

TEST(Qr, TheEntityTagFollowsTheContentOnly) {
  EXPECT_EQ(EntityTag("abc"), EntityTag("abc"));
  EXPECT_NE(EntityTag("abc"), EntityTag("abd"));
  EXPECT_TRUE(std::regex_match(EntityTag("x"), std::regex(R"("q[0-9a-f]{16}")")));
}

}  // namespace
}  // namespace shortener::pages::qr
