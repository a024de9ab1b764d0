/*
 * Turns a link id into the text of a page cursor and back. Encoding puts "id:" before the decimal
 * id and writes the bytes as base64url without '='. Decoding undoes each step and refuses text
 * that encoding would not have produced, so no two cursors stand for one id.
 */
#include "linkapi/cursor.h"

#include <charconv>

namespace shortener::linkapi {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kPrefix = "id:";

std::string Base64Url(std::string_view in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // The last character is filled up with zero bits: "id:7" is 32 bits, so five characters take 30
  // and the other 2 make a sixth.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::optional<std::string> FromBase64Url(std::string_view in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be the zero padding of the last character, so each text has one form.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string EncodeCursor(std::uint64_t last_id) {
  return Base64Url(std::string(kPrefix) + std::to_string(last_id));
}

std::optional<std::uint64_t> DecodeCursor(std::string_view cursor) {
  // The largest id has 20 digits, which makes 23 bytes or 31 characters, within the limit.
  if (cursor.empty() || cursor.size() > 40) return std::nullopt;
  auto raw = FromBase64Url(cursor);
  if (!raw || !raw->starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = std::string_view(*raw).substr(kPrefix.size());
  // "id:07" would be a second text for 7.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Refuses overflow, trailing characters as in "id:7x", and zero.
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace shortener::linkapi
