// Content sniffing by the WHATWG MIME Sniffing standard: the media type of an answer whose
// handler set none, judged from the first bytes of its body.
//
// Only the first 512 bytes are examined. The signatures are tried in this order: HTML tags
// after optional white space ("text/html; charset=utf-8"), XML, PDF, PostScript, the UTF-16
// and UTF-8 byte order marks, images (ICO, BMP, GIF, WEBP, PNG, JPEG), audio and video (AIFF,
// MP3 with ID3, OGG, MIDI, AVI, WAVE, MP4, WebM), fonts (EOT, TTF, OTF, TTC, WOFF, WOFF2),
// archives (gzip, zip, RAR, wasm); then "text/plain; charset=utf-8" when no binary byte occurs,
// else "application/octet-stream". Used by the HTTP server. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// The number of leading body bytes that DetectContentType looks at.
inline constexpr std::size_t kSniffLen = 512;

std::string_view DetectContentType(std::string_view data);

}  // namespace http
