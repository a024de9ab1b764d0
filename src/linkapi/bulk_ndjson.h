// The line formats of the bulk routes (src/linkapi/bulk.h), as pure code over bytes: the
// NDJSON line reader that cuts a request body into bounded lines, the export line, the import
// line and the answer to it. No I/O and no database here, so each piece is tested on its own.
//
// A long link is a byte string, not always text. An export line carries it as "url" (a JSON
// string) when it is valid UTF-8, otherwise as "url_base64" (RFC 4648 base64 with padding), so
// every stored link survives export and import byte for byte. An import line may use either.
//
// Times are RFC 3339 in UTC on the way out ("2024-01-02T03:04:05.5Z", as the database client
// gives them); an import line may give any RFC 3339 offset (linkapi/time.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shortener::linkapi {

// Cuts a byte stream into lines ended by "\n" (a "\r" before it is dropped). A line longer than
// `max_bytes` is never held: the reader keeps at most `max_bytes` of it, then reports it as too
// long and skips the rest up to its line feed. Not thread-safe; one per request.
class LineReader {
 public:
  explicit LineReader(std::size_t max_bytes) : max_(max_bytes) {}

  struct Line {
    std::size_t number = 0;  // 1 for the first line of the stream
    std::string_view text;   // valid until the next call; empty when too_long
    bool too_long = false;
  };

  // Adds bytes read from the stream. Only call once Next() has no line left.
  void Feed(std::string_view bytes);
  // Marks the end of the stream: a last line without a line feed becomes a line.
  void End() { ended_ = true; }
  // The next whole line, or nullopt when more bytes (or End) are needed.
  std::optional<Line> Next();

 private:
  std::size_t max_;
  std::string buf_;
  std::size_t pos_ = 0;     // start of the unread part of buf_
  std::size_t number_ = 0;  // lines handed out or skipped
  bool skipping_ = false;   // inside a too-long line that was already reported
  bool ended_ = false;
};

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool IsUtf8(std::string_view s);

std::string Base64Encode(std::string_view bytes);
// Strict: only the standard alphabet, padded to a multiple of 4; nullopt otherwise.
std::optional<std::string> Base64Decode(std::string_view text);

// One link as its export line, with the line feed.
struct ExportRow {
  std::string_view token;
  std::string_view url;
  const std::optional<std::string>* created_at;  // RFC 3339 UTC, or none (no facts)
  const std::optional<std::string>* expires_at;
  const std::optional<std::string>* max_visits;  // decimal digits
  bool disabled = false;                         // taken down
};
void AppendExportLine(std::string& out, const ExportRow& row);

// What one import line asks for, checked for form only (the link itself is checked by the
// acceptance rule and link policy later).
struct ImportItem {
  std::optional<std::string> token;
  std::string url;
  std::optional<std::string> created_at;  // DATETIME(6) literal, UTC
  std::optional<std::string> expires_at;  // DATETIME(6) literal, UTC
  std::optional<std::int64_t> max_visits;
  bool disabled = false;
};
// The item, or why the line is refused; a given token must pass the alias rules (alias.h).
std::expected<ImportItem, std::string> ParseImportLine(std::string_view line);

// The answer to one import line, with the line feed. `token` empty: null.
void AppendImportAnswer(std::string& out, std::size_t line, std::string_view status,
                        std::string_view token, std::string_view reason = {});

}  // namespace shortener::linkapi
