/*
 * Turns a short URL into a QR symbol and serves it as an image. Encode builds the grid of modules,
 * Svg or Png writes that grid out, and EntityTag names the resulting bytes. These functions share
 * no state, so several pool threads can run them at once. Both handlers go through ServeQr, which
 * looks the link up, gets the image from the renderer and answers with the image, a 304 or an
 * error.
 */
#include "pages/qr.h"

#include <qrencode.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "http/conditional.h"
#include "pages/link_page.h"
#include "pages/qr_cache.h"
#include "text/html_escape.h"

namespace shortener::pages::qr {

namespace {

void PutBigEndian(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// length, type, data, and the CRC of type and data.
void PutChunk(std::string& out, const char type[4], std::string_view data) {
  // The length counts the data alone while the CRC covers type and data, so `start` is taken after
  // the length is written.
  PutBigEndian(out, static_cast<std::uint32_t>(data.size()));
  std::size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + start),
              static_cast<uInt>(out.size() - start));
  PutBigEndian(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::expected<Symbol, std::string> Encode(std::string_view text) {
  // libqrencode reads a C string here, so a NUL would silently cut the text short and yield a code
  // for a different URL.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("qr: the text holds a NUL byte"));
  }
  std::string z(text);
  // Version 0 leaves the symbol's size to the library; the unique_ptr frees the code on each way
  // out.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString8bit(z.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) return std::unexpected("qr: " + std::string(std::strerror(errno)));
  Symbol s;
  s.width = code->width;
  s.dark.resize(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.width));
  // Bit 0 of a libqrencode module is its colour; the higher bits tell what the module is for and
  // are masked off.
  for (std::size_t i = 0; i < s.dark.size(); ++i) s.dark[i] = code->data[i] & 1;
  return s;
}

// Coordinates are in modules and the viewBox scales them: a symbol of width 25 has side 33 and
// shows at 264 pixels.
std::string Svg(const Symbol& symbol, std::string_view label) {
  const int side = symbol.width + 2 * kQuietZone;
  const std::string n = std::to_string(side);
  std::string out;
  out.reserve(4096);
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + n + " " + n + "\" width=\"" +
         std::to_string(side * kPngScale) + "\" height=\"" + std::to_string(side * kPngScale) +
         "\" shape-rendering=\"crispEdges\" role=\"img\">";
  out += "<title>" + text::HtmlEscape(label) + "</title>";
  out += "<rect width=\"" + n + "\" height=\"" + n + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  // One rectangle per run of dark modules in a row.
  for (int y = 0; y < symbol.width; ++y) {
    int x = 0;
    while (x < symbol.width) {
      if (!symbol.Dark(x, y)) {
        ++x;
        continue;
      }
      // With x = 3, y = 0 and a run of 4 this writes "M7 4h4v1h-4z": the quiet zone of 4 is added
      // to both coordinates.
      int run = 1;
      while (x + run < symbol.width && symbol.Dark(x + run, y)) ++run;
      out += "M" + std::to_string(x + kQuietZone) + " " + std::to_string(y + kQuietZone) + "h" +
             std::to_string(run) + "v1h-" + std::to_string(run) + "z";
      x += run;
    }
  }
  out += "\"/></svg>\n";
  return out;
}

std::string Png(const Symbol& symbol) {
  const int side = (symbol.width + 2 * kQuietZone) * kPngScale;
  const std::size_t row_bytes = (static_cast<std::size_t>(side) + 7) / 8;
  // Each row: filter type 0 (none), then the pixels, 1 = white, most significant bit first.
  std::string raw;
  raw.reserve((row_bytes + 1) * static_cast<std::size_t>(side));
  for (int py = 0; py < side; ++py) {
    raw.push_back(0);
    // Pixel rows 0 to 31 give -4 to -1, the quiet zone above the symbol; row 32 gives module row
    // 0.
    const int my = py / kPngScale - kQuietZone;
    for (std::size_t byte = 0; byte < row_bytes; ++byte) {
      unsigned char bits = 0;
      for (int b = 0; b < 8; ++b) {
        const int px = static_cast<int>(byte * 8) + b;
        const int mx = px / kPngScale - kQuietZone;
        // The range checks must come before Dark, which indexes the grid unchecked; whatever lies
        // outside the symbol is white.
        bool dark = px < side && mx >= 0 && my >= 0 && mx < symbol.width && my < symbol.width &&
                    symbol.Dark(mx, my);
        if (!dark) bits |= static_cast<unsigned char>(0x80 >> b);
      }
      raw.push_back(static_cast<char>(bits));
    }
  }
  // packed_size goes in as the buffer's capacity and comes back as the bytes written, hence the
  // resize below.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    return {};
  }
  packed.resize(packed_size);

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutBigEndian(header, static_cast<std::uint32_t>(side));
  PutBigEndian(header, static_cast<std::uint32_t>(side));
  header.push_back(1);  // bit depth
  header.push_back(0);  // colour type: grey scale
  header.push_back(0);  // compression: deflate
  header.push_back(0);  // filter method 0
  header.push_back(0);  // no interlace
  PutChunk(out, "IHDR", header);
  PutChunk(out, "IDAT", packed);
  PutChunk(out, "IEND", {});
  return out;
}

std::string EntityTag(std::string_view content) {
  std::uint64_t h = 14695981039346656037ull;
  // unsigned char matters: a sign-extended byte of 128 or above would also flip the upper bits of
  // h. The product wraps modulo 2^64, as FNV-1a expects.
  for (unsigned char c : content) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"q";
  // Runs from the top digit down and keeps leading zeros, so a tag has 19 characters, quotes
  // included.
  for (int shift = 60; shift >= 0; shift -= 4) tag.push_back(kHex[(h >> shift) & 15]);
  tag.push_back('"');
  return tag;
}

}  // namespace shortener::pages::qr

namespace shortener::pages {

namespace {

asio::awaitable<void> ServeQr(const LinkFeatures& f, http::Request& req, http::ResponseWriter& w,
                              qr::Format format) {
  std::string token(req.Var("token"));
  // The link's target is not used: the code holds the short URL, and the lookup only decides
  // whether there is a link to show.
  std::optional<std::string> link = co_await ResolveLink(f, req, w);
  if (!link) co_return;
  std::string url = f.ShortUrl(token);
  auto image = co_await f.qr.Get(std::move(url), format);
  if (!image) {
    if (image.error() == qr::RenderFailure::kBusy) {
      // More codes wait to be drawn than the drawing threads should take on.
      w.Header().Set("Retry-After", "1");
      w.WriteHeader(503);
      co_await w.Write("503 service unavailable");
    } else {
      w.WriteHeader(500);
      co_await w.Write("500 internal server error");
    }
    co_return;
  }
  // The reference stays valid across the write below because `image` holds a share of the drawn
  // code, even if the cache evicts it meanwhile.
  const qr::Image& drawn = **image;
  w.Header().Set("Content-Type", format == qr::Format::kPng ? "image/png" : "image/svg+xml");
  w.Header().Set("Cache-Control", "public, max-age=86400");
  w.Header().Set("ETag", drawn.tag);
  // Tested after the headers are set, so that a 304 carries the ETag and Cache-Control too.
  if ((req.method == "GET" || req.method == "HEAD") && http::IfNoneMatchNames(req, drawn.tag)) {
    w.WriteHeader(304);
    co_return;
  }
  co_await w.Write(drawn.body);
}

}  // namespace

asio::awaitable<void> QrSvg(const LinkFeatures& f, http::Request& req, http::ResponseWriter& w) {
  co_await ServeQr(f, req, w, qr::Format::kSvg);
}

asio::awaitable<void> QrPng(const LinkFeatures& f, http::Request& req, http::ResponseWriter& w) {
  co_await ServeQr(f, req, w, qr::Format::kPng);
}

}  // namespace shortener::pages
