// QR codes of short links, drawn on the server: the symbol made by libqrencode, written out as
// SVG or as PNG (zlib's deflate and CRC; the PNG chunks are written here). Pure functions, safe
// on any thread. The handlers that serve them ("/{token}.svg", "/{token}.png") are declared in
// pages/link_page.h; they draw through pages/qr_cache.h, which keeps what is drawn and draws off
// the worker threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shortener::pages::qr {

// Modules on each side of the symbol kept light, as scanners need.
inline constexpr int kQuietZone = 4;
// PNG pixels per module.
inline constexpr int kPngScale = 8;

struct Symbol {
  int width = 0;                   // modules per side, without the quiet zone
  std::vector<std::uint8_t> dark;  // width * width, row by row; 1 = dark
  bool Dark(int x, int y) const { return dark[static_cast<std::size_t>(y * width + x)] != 0; }
};

// The smallest symbol holding `text` as bytes, error correction level M (15 % of the symbol
// may be lost). Fails on a text with a NUL byte or too long for a QR code.
std::expected<Symbol, std::string> Encode(std::string_view text);

// Dark modules black on a white square, quiet zone included; `label` is its accessible name.
std::string Svg(const Symbol& symbol, std::string_view label);
// One bit per pixel, grey scale, kPngScale pixels per module, quiet zone included.
std::string Png(const Symbol& symbol);

// A strong entity tag for `content`, the same in every process: "q" and 16 hex digits of its
// FNV-1a hash, quoted.
std::string EntityTag(std::string_view content);

}  // namespace shortener::pages::qr
