// The signature table of the WHATWG MIME Sniffing standard, tried in order.
#include "http/sniff.h"

#include <cstdint>
#include <string>
#include <vector>

#include "text/ascii.h"

namespace http {
namespace {

using namespace std::string_view_literals;

// How an entry is compared: kHtml, kMasked and kExact use its pattern, while kMp4 and kText have
// none and run a test of their own.
enum class Kind { kHtml, kMasked, kExact, kMp4, kText };

struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // kMasked: a byte matches when (data & mask) == pattern
  bool skip_ws;           // kMasked: the pattern applies after leading white space
  std::string_view type;
};

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

Signature Html(std::string_view tag) { return {Kind::kHtml, tag, {}, true, kHtmlType}; }
Signature Exact(std::string_view sig, std::string_view type) {
  return {Kind::kExact, sig, {}, false, type};
}
// Takes the mask before the pattern, the reverse of the struct's order. Both are string_views, so
// a swapped pair would compile and then match the wrong bytes.
Signature Masked(std::string_view mask, std::string_view pattern, std::string_view type,
                 bool skip_ws = false) {
  return {Kind::kMasked, pattern, mask, skip_ws, type};
}

// The strings are static because the table keeps only views of them. Each is 36 bytes, and a zero
// mask byte turns the data byte into zero, which equals the pattern there.
const std::string& ZeroesThenLP(bool mask) {
  // Embedded OpenType: any 34 bytes, then "LP".
  static const std::string pattern = std::string(34, '\0') + "LP";
  static const std::string pattern_mask = std::string(34, '\0') + "\xFF\xFF";
  return mask ? pattern_mask : pattern;
}

const std::vector<Signature>& Signatures() {
  // Literals with a NUL byte carry the sv suffix, since without it the view would end at the first
  // NUL. Some are split in two because a hex escape takes in every hex digit after it: \x00
  // directly before AIFF would swallow the A.
  static const std::vector<Signature> table = {
      Html("<!DOCTYPE HTML"),
      Html("<HTML"),
      Html("<HEAD"),
      Html("<SCRIPT"),
      Html("<IFRAME"),
      Html("<H1"),
      Html("<DIV"),
      Html("<FONT"),
      Html("<TABLE"),
      Html("<A"),
      Html("<STYLE"),
      Html("<TITLE"),
      Html("<B"),
      Html("<BODY"),
      Html("<BR"),
      Html("<P"),
      Html("<!--"),
      Masked("\xFF\xFF\xFF\xFF\xFF", "<?xml", "text/xml; charset=utf-8", true),
      Exact("%PDF-", "application/pdf"),
      Exact("%!PS-Adobe-", "application/postscript"),
      // Byte order marks.
      Masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
      Masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
      Masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),
      // Images.
      Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
      Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
      Exact("BM", "image/bmp"),
      Exact("GIF87a", "image/gif"),
      Exact("GIF89a", "image/gif"),
      Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
             "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
      Exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
      Exact("\xFF\xD8\xFF", "image/jpeg"),
      // Audio and video.
      Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
             "FORM\x00\x00\x00\x00"
             "AIFF"sv,
             "audio/aiff"),
      Masked("\xFF\xFF\xFF", "ID3", "audio/mpeg"),
      Masked("\xFF\xFF\xFF\xFF\xFF", "OggS\x00"sv, "application/ogg"),
      Masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "MThd\x00\x00\x00\x06"sv, "audio/midi"),
      Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
             "RIFF\x00\x00\x00\x00"
             "AVI "sv,
             "video/avi"),
      Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
             "audio/wave"),
      {Kind::kMp4, {}, {}, false, "video/mp4"},
      Exact("\x1A\x45\xDF\xA3", "video/webm"),
      // Fonts.
      Masked(ZeroesThenLP(true), ZeroesThenLP(false), "application/vnd.ms-fontobject"),
      Exact("\x00\x01\x00\x00"sv, "font/ttf"),
      Exact("OTTO", "font/otf"),
      Exact("ttcf", "font/collection"),
      Exact("wOFF", "font/woff"),
      Exact("wOF2", "font/woff2"),
      // Archives.
      Exact("\x1F\x8B\x08", "application/x-gzip"),
      Exact("PK\x03\x04", "application/zip"),
      // RAR 1.5 to 4 and RAR 5, as the format's authors define the signature.
      Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
      Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
      Exact("\x00\x61\x73\x6D"sv, "application/wasm"),
      {Kind::kText, {}, {}, false, "text/plain; charset=utf-8"},
  };
  return table;
}

// The byte after the tag must end it, hence the one extra byte of length. "<BODY>" fails the entry
// "<B" because an "O" follows, and goes on to match "<BODY".
bool MatchHtml(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = tag[i], got = data[i];
    // Clearing bit 0x20 turns "b" (0x62) into "B" (0x42). It is done only where the pattern has a
    // letter, since it would also turn a blank (0x20) into 0.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;  // letters match either case
    if (got != want) return false;
  }
  unsigned char end = data[tag.size()];  // a tag-terminating byte
  return end == ' ' || end == '>';
}

bool MatchMasked(std::string_view data, const Signature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    // Both sides are promoted from char in the same way, so bytes from 0x80 up compare correctly
    // whether char is signed or not.
    if ((data[i] & sig.mask[i]) != sig.pattern[i]) return false;
  }
  return true;
}

bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) {
    // The cast through unsigned char stops bytes from 0x80 up becoming negative, and 32 unsigned
    // bits leave room for the shift by 24.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  std::uint64_t box_size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // A box that runs past the examined bytes is refused, so every substr below stays inside data.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Walks the four-byte brands: with box_size 24 it tests offsets 8, 16 and 20. A size of 8 or
  // less, zero included, leaves nothing to test and gives false.
  for (std::size_t at = 8; at < box_size; at += 4) {
    if (at == 12) continue;  // the major brand's version number
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Leaves out tab, line feed, form feed, carriage return and escape (0x1B). Bytes from 0x7F up
// count as text, so UTF-8 passes.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// True for empty data, so an empty body is reported as plain text.
bool MatchText(std::string_view data) {
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return false;
  }
  return true;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t first_non_ws = 0;
  while (first_non_ws < data.size() && text::IsHtmlWhitespace(data[first_non_ws])) ++first_non_ws;
  std::string_view trimmed = data.substr(first_non_ws);

  // The first hit wins, so kText must stay last: "%PDF-" and "GIF89a" hold no binary byte and
  // would pass as plain text.
  for (const Signature& sig : Signatures()) {
    bool hit = false;
    switch (sig.kind) {
      case Kind::kHtml:
        hit = MatchHtml(trimmed, sig.pattern);
        break;
      case Kind::kMasked:
        hit = MatchMasked(sig.skip_ws ? trimmed : data, sig);
        break;
      case Kind::kExact:
        hit = data.starts_with(sig.pattern);
        break;
      case Kind::kMp4:
        hit = MatchMp4(data);
        break;
      case Kind::kText:
        hit = MatchText(trimmed);
        break;
    }
    if (hit) return sig.type;
  }
  return "application/octet-stream";
}

}  // namespace http
