/*
 * Cuts a request body into numbered lines, turns a line into the link it asks for, and writes
 * links and results back as JSON lines. LineReader alone keeps state between calls: its caller
 * takes lines from Next until nullopt, feeds more bytes, and after End drains Next once more for a
 * last line without a line feed. The other functions work only on their arguments, and the Append
 * ones add to the caller's string. Export and import share their field names, and IsUtf8 picks
 * between the two link fields that ParseImportLine accepts.
 */
#include "linkapi/bulk_ndjson.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "linkapi/alias.h"
#include "linkapi/time.h"

namespace shortener::linkapi {

// Changes buf_, so the text of a line handed out earlier must not be used after this call. If buf_
// is "ab\ncd" and "ab" was handed out, pos_ is 3: "cd" moves to the front and the new bytes
// continue it.
void LineReader::Feed(std::string_view bytes) {
  // Everything before pos_ was handed out already: drop it rather than let buf_ grow.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<LineReader::Line> LineReader::Next() {
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_);
    if (skipping_) {
      // All that is buffered still belongs to the refused line, so it is dropped. That line got
      // its number when it was reported and is not counted again.
      if (nl == std::string::npos) {
        buf_.clear();
        pos_ = 0;
        if (ended_) skipping_ = false;
        return std::nullopt;
      }
      pos_ = nl + 1;
      skipping_ = false;
      continue;
    }
    std::size_t end = nl;
    if (end == std::string::npos) {
      std::size_t held = buf_.size() - pos_;
      // With a limit of 4 and the stream still open, "abcde" is refused at once, while "abcd"
      // waits because its line feed may come next.
      if (held > max_) {
        // Reported now, before its end is seen, so the reader never holds more of it.
        skipping_ = !ended_;
        buf_.clear();
        pos_ = 0;
        return Line{++number_, {}, true};
      }
      // An empty rest at the end is no line, so a body that ends in a line feed gives no extra
      // empty line.
      if (!ended_ || held == 0) return std::nullopt;
      end = buf_.size();
    }
    std::string_view text(buf_.data() + pos_, end - pos_);
    // A last line without a line feed has nothing to step over; going past buf_.size() would make
    // the subtraction for held wrap around on the next call.
    pos_ = end == buf_.size() ? end : end + 1;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // A line whose line feed was already buffered skipped the check above, so its length is
    // checked here, without the "\r".
    if (text.size() > max_) return Line{++number_, {}, true};
    return Line{++number_, text, false};
  }
}

bool IsUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    std::uint32_t cp;
    // C0 and C1 are left out because they could only begin two-byte forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 130, then 8364, which
      // is U+20AC.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0 (overlong), ED A0 80 to
    // D800 (a surrogate) and F4 90 80 80 to 110000 (past the end).
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a NUL after its output; it lands on the string's own terminator,
  // so out needs no extra byte.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    // Padding can stand only in the last two places, and once one "=" is seen nothing but "=" may
    // follow: "TQ=A" is refused.
    if (c == '=' && i + 2 >= text.size()) {
      ++pad;
    } else if (!alpha || pad > 0) {
      return std::nullopt;  // an unknown byte, or data after the padding
    }
  }
  std::string out(3 * (text.size() / 4), '\0');
  // EVP_DecodeBlock counts the padding as zero bytes; they are cut below.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // "TQ==" decodes to 3 bytes with pad 2, so 1 byte is kept: "M".
  if (n < 0 || static_cast<std::size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

namespace {

using Json = nlohmann::ordered_json;

// A null pointer and an empty optional both become JSON null, so the field itself stays in the
// line.
Json OptionalText(const std::optional<std::string>* v) {
  if (v == nullptr || !v->has_value()) return nullptr;
  return **v;
}

void AppendLine(std::string& out, const Json& j) {
  // Bytes that are not UTF-8 never reach here as strings (links go as base64); tokens and
  // reasons are ASCII or text. Replacing keeps a stray byte from throwing all the same.
  out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
  out.push_back('\n');
}

}  // namespace

void AppendExportLine(std::string& out, const ExportRow& row) {
  // The ordered JSON type keeps fields in the order they are set here, so every export line has
  // the same layout.
  Json j;
  j["token"] = std::string(row.token);
  if (IsUtf8(row.url)) {
    j["url"] = std::string(row.url);
  } else {
    j["url_base64"] = Base64Encode(row.url);
  }
  j["created_at"] = OptionalText(row.created_at);
  j["expires_at"] = OptionalText(row.expires_at);
  if (row.max_visits != nullptr && row.max_visits->has_value()) {
    // The row holds the digits as text; converting them makes the field a JSON number, as
    // ParseImportLine requires.
    j["max_visits"] = std::stoll(**row.max_visits);
  } else {
    j["max_visits"] = nullptr;
  }
  j["disabled"] = row.disabled;
  AppendLine(out, j);
}

std::expected<ImportItem, std::string> ParseImportLine(std::string_view line) {
  Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected("not JSON");
  if (!j.is_object()) return std::unexpected("not a JSON object");
  ImportItem item;
  auto url = j.find("url");
  auto url64 = j.find("url_base64");
  // Presence counts here, not value: a null url beside url_base64 is refused too, though null
  // means absent for the optional fields below.
  if (url != j.end() && url64 != j.end()) return std::unexpected("both url and url_base64 given");
  if (url != j.end()) {
    if (!url->is_string()) return std::unexpected("url is not a string");
    item.url = url->get<std::string>();
  } else if (url64 != j.end()) {
    if (!url64->is_string()) return std::unexpected("url_base64 is not a string");
    auto bytes = Base64Decode(url64->get_ref<const std::string&>());
    if (!bytes) return std::unexpected("url_base64 is not base64");
    item.url = std::move(*bytes);
  } else {
    return std::unexpected("url missing");
  }
  if (auto t = j.find("token"); t != j.end() && !t->is_null()) {
    if (!t->is_string()) return std::unexpected("token is not a string");
    const auto& token = t->get_ref<const std::string&>();
    switch (CheckAlias(token)) {
      case AliasCheck::kOk:
        break;
      case AliasCheck::kInvalid:
        return std::unexpected("token is not 1 to 64 token characters");
      case AliasCheck::kReserved:
        return std::unexpected("token is a reserved word");
    }
    item.token = token;
  }
  for (auto [name, slot] :
       {std::pair{"created_at", &item.created_at}, std::pair{"expires_at", &item.expires_at}}) {
    auto t = j.find(name);
    if (t == j.end() || t->is_null()) continue;
    // Starting as malformed gives a value that is not a string the same refusal as a string that
    // is not a time.
    std::expected<Micros, TimeFault> when = std::unexpected(TimeFault::kMalformed);
    if (t->is_string()) when = ParseRfc3339(t->get_ref<const std::string&>());
    if (!when && when.error() == TimeFault::kOutOfRange) {
      return std::unexpected(std::string(name) + " is, in UTC, outside " +
                             std::string(kStoredRange));
    }
    if (!when) return std::unexpected(std::string(name) + " is not an RFC 3339 time");
    *slot = DatabaseTime(*when);
  }
  if (auto m = j.find("max_visits"); m != j.end() && !m->is_null()) {
    // A number from 2^63 to 2^64 - 1 turns negative when read as int64 and so fails this test as
    // well; a larger one is parsed as a float and is no integer.
    if (!m->is_number_integer() || m->get<std::int64_t>() < 1) {
      return std::unexpected("max_visits is not a positive integer");
    }
    item.max_visits = m->get<std::int64_t>();
  }
  if (auto d = j.find("disabled"); d != j.end() && !d->is_null()) {
    if (!d->is_boolean()) return std::unexpected("disabled is not true or false");
    item.disabled = d->get<bool>();
  }
  return item;
}

void AppendImportAnswer(std::string& out, std::size_t line, std::string_view status,
                        std::string_view token, std::string_view reason) {
  Json j;
  j["line"] = line;
  j["status"] = std::string(status);
  if (token.empty()) {
    j["token"] = nullptr;
  } else {
    j["token"] = std::string(token);
  }
  // An empty reason leaves the field out, whereas an empty token is still written, as null.
  if (!reason.empty()) j["reason"] = std::string(reason);
  AppendLine(out, j);
}

}  // namespace shortener::linkapi
