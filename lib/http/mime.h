// Media types by file-name extension, for the file server's Content-Type.
//
// TypeByExtension looks in a built-in table of common web types, extended on first use from the
// host's media-type database: the first readable of /usr/local/share/mime/globs2 and
// /usr/share/mime/globs2 adds the extensions the table lacks; when neither can be read, each
// existing file of /etc/mime.types, /etc/apache2/mime.types, /etc/apache/mime.types and
// /etc/httpd/conf/mime.types is read in that order and overrides earlier entries. Loading
// happens once (std::call_once); lookups afterwards are read-only and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace http {

// The media type for `ext` (".css", with the dot), exact match first, then lower-cased;
// "" when unknown. "text/..." types carry "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);

// One extension table. TypeByExtension keeps a process-wide one; tests build their own.
// Not thread-safe while being filled.
class MimeTable {
 public:
  // The built-in web types only.
  static MimeTable Builtin();

  std::string Lookup(std::string_view ext) const;

  // Adds the simple "*.ext" globs of a globs2 file ("weight:type:glob[:flags]" lines, in
  // decreasing weight) for extensions not yet in the table; other globs are skipped.
  void AddGlobs2(std::string_view content);
  // Adds every "type ext ext ..." line of a mime.types file, overriding earlier entries.
  void AddMimeTypes(std::string_view content);

  // Records ext -> type. A "text/" type without a charset parameter gets "; charset=utf-8"
  // appended (the host databases list text types bare; the answers here are UTF-8 by default).
  // Types that are not "type/subtype[; params]" are ignored.
  void Set(std::string_view ext, std::string_view type);

 private:
  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

}  // namespace http
