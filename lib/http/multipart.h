// A streaming multipart/form-data reader over http::Body, and the media-type parser it and the
// form reader share.
//
// File parts (parts whose Content-Disposition has a filename) are held in memory while all of
// them fit in MultipartLimits::file_memory bytes; a part that does not fit is written to one
// temporary file per form, "multipart-" and digits in the system's temporary directory
// ($TMPDIR, else /tmp), created exclusively with mode 0600. Non-file fields, and every part's
// header block, share MultipartLimits::field_budget bytes; overrunning it fails the parse. A
// failed parse removes its temporary file and yields no fields. Lines end in CRLF.
// Used by http/form.cpp. One reader per request; not thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "http/request.h"  // also asio::awaitable, after the standard headers

namespace http {

// A media type as in Content-Type or Content-Disposition: the type lower-cased, the parameters
// with lower-cased names and unquoted values.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // The value of parameter `name` (lower case), or nullptr.
  const std::string* Param(std::string_view name) const;
};

// Fails on a type that is not "token" or "token/token", and on a malformed or repeated
// parameter; a trailing ";" is allowed.
std::expected<MediaType, std::string> ParseMediaType(std::string_view text);

struct MultipartLimits {
  std::int64_t file_memory = 33554432;   // 32 MiB of file content held in memory
  std::int64_t field_budget = 44040192;  // 42 MiB of non-file values and part headers
};

struct FilePart {
  std::string field;     // the form name
  std::string filename;  // the last element of the submitted file name
  Headers header;
  std::int64_t size = 0;
  std::string content;           // the bytes, when held in memory
  std::string temp_path;         // otherwise the temporary file holding them,
  std::int64_t temp_offset = 0;  // starting at this offset
  bool InMemory() const { return temp_path.empty(); }
};

struct MultipartForm {
  Values values;                        // non-file fields in order
  std::vector<FilePart> files;          // file parts in order
  std::vector<std::string> temp_files;  // temporary files to delete when done
};

// Reads the whole multipart body delimited by `boundary`.
asio::awaitable<std::expected<MultipartForm, std::string>> ReadMultipartForm(
    Body& body, std::string_view boundary, MultipartLimits limits = {});

// The bytes of a file part, from memory or from its temporary file.
std::expected<std::string, std::string> ReadFilePart(const FilePart& part);

// Deletes the form's temporary files (what req.on_finish runs).
void RemoveTempFiles(const std::vector<std::string>& paths);

}  // namespace http
