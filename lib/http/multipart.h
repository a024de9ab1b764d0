// A streaming multipart/form-data reader over http::Body: the form's fields and file parts.
//
// File parts (parts whose Content-Disposition has a filename) are held in memory while all of
// them fit in MultipartLimits::file_memory bytes; a part that does not fit is written to one
// temporary file per form (see http/temp_files.h). Non-file fields, and every part's header
// block, share MultipartLimits::field_budget bytes; overrunning it fails the parse. A failed
// parse removes its temporary file and yields no fields. The parts themselves are split by
// http/part_reader.h, and Content-Disposition is read by http/media_type.h.
// Used by http/form.cpp. One reader per request; not thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"
#include "http/media_type.h"
#include "http/request.h"  // also asio::awaitable, after the standard headers
#include "http/temp_files.h"

namespace http {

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
  std::vector<std::string> temp_files;  // temporary files to delete when done (RemoveTempFiles)
};

// Reads the whole multipart body delimited by `boundary`.
asio::awaitable<std::expected<MultipartForm, std::string>> ReadMultipartForm(
    Body& body, std::string_view boundary, MultipartLimits limits = {});

// The bytes of a file part, from memory or from its temporary file.
std::expected<std::string, std::string> ReadFilePart(const FilePart& part);

}  // namespace http
