// Small pieces shared by the soak's request builders and answer checks: the token alphabet,
// random text, request framing and HTML quoting. Header-only; used by workload.cpp,
// fixed_requests.cpp and judge.cpp.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace soak::wire {

inline constexpr std::string_view kTokenAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";
inline constexpr std::string_view kHostHeader = "Host: 127.0.0.1:5252\r\n";
// Bytes a path may hold as they are: printable ASCII but "%" (an escape) and "?" (the query).
inline constexpr std::string_view kPathBytes =
    " !\"#$&'()*+,-./"
    "0123456789:;<=>@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
inline constexpr std::string_view kPlainBytes =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_~";

inline std::size_t Pick(std::mt19937_64& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

inline std::string RandomText(std::mt19937_64& rng, std::string_view alphabet, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out += alphabet[Pick(rng, alphabet.size())];
  return out;
}

// The five characters HTML gives a meaning, as character references.
inline std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A request with a Content-Length body; `extra` holds further header lines, each with CRLF.
inline std::string Post(std::string_view path, std::string_view body, std::string_view extra = "") {
  std::string w = "POST ";
  w += path;
  w += " HTTP/1.1\r\n";
  w += kHostHeader;
  w += extra;
  w += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  w += body;
  return w;
}

// A request without a body.
inline std::string Get(std::string_view method, std::string_view path,
                       std::string_view extra = "") {
  std::string w(method);
  w += " ";
  w += path;
  w += " HTTP/1.1\r\n";
  w += kHostHeader;
  w += extra;
  w += "\r\n";
  return w;
}

}  // namespace soak::wire
