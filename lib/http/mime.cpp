/*
 * Maps file-name extensions to media types through two maps that Set fills together: one keyed by
 * the extension as written, one by its lower-cased form. The built-in list and both file parsers
 * store their entries through Set, so the type check and the default charset apply whatever the
 * source. The process-wide table is filled once, on the first lookup, and is only read after that.
 */
#include "http/mime.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "http/media_type.h"
#include "text/ascii.h"

namespace http {
namespace {

// Whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// Calls fn(line) for every line of `content`, without the line feed.
template <typename Fn>
void ForEachLine(std::string_view content, Fn fn) {
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    fn(line);
    // The last line had no line feed. When the content does end in one, the loop stops at the
    // empty remainder, so no extra empty line is passed to `fn`.
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
}

const MimeTable& HostTable() {
  static std::once_flag once;
  static MimeTable table;
  // Threads that arrive during the first call wait here until the table is complete, which is why
  // later reads need no lock.
  std::call_once(once, [] {
    // The built-in types must go in first: AddGlobs2 skips extensions that are already present,
    // while AddMimeTypes replaces them.
    table = MimeTable::Builtin();
    for (const char* globs : {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"}) {
      if (auto content = ReadFile(globs)) {
        table.AddGlobs2(*content);
        // Leaves the lambda, so neither the second globs2 file nor the mime.types files are read,
        // even if this file added nothing.
        return;
      }
    }
    for (const char* types : {"/etc/mime.types", "/etc/apache2/mime.types",
                              "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"}) {
      if (auto content = ReadFile(types)) table.AddMimeTypes(*content);
    }
  });
  return table;
}

}  // namespace

MimeTable MimeTable::Builtin() {
  MimeTable t;
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) t.Set(ext, type);
  return t;
}

std::string MimeTable::Lookup(std::string_view ext) const {
  // The exact map comes first so that two extensions differing only in case can have different
  // types; the lower-cased map then answers for spellings not recorded.
  if (auto it = exact_.find(std::string(ext)); it != exact_.end()) return it->second;
  if (auto it = lower_.find(text::ToLower(ext)); it != lower_.end()) return it->second;
  return {};
}

void MimeTable::Set(std::string_view ext, std::string_view type) {
  // type/subtype, optionally followed by parameters that are kept as written.
  std::string_view essence = type.substr(0, type.find(';'));
  // Must be taken before `essence` is trimmed, since its length is the offset of the ";". With no
  // ";" this is empty.
  std::string_view params = type.substr(essence.size());
  essence = text::TrimLineBlanks(essence);
  if (!IsTypeSubtype(essence)) return;
  std::string value(essence);
  value += params;
  // "text/plain" becomes "text/plain; charset=utf-8", and "Text/X; a=1" becomes "text/x; a=1;
  // charset=utf-8". Types that skip this branch keep their letter case.
  if (text::ToLower(essence).starts_with("text/") &&
      text::ToLower(params).find("charset=") == std::string::npos) {
    value = text::ToLower(essence);
    value += params;
    value += "; charset=utf-8";
  }
  exact_[std::string(ext)] = value;
  lower_[text::ToLower(ext)] = std::move(value);
}

void MimeTable::AddGlobs2(std::string_view content) {
  ForEachLine(content, [this](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    size_t c1 = line.find(':');
    if (c1 == 0 || c1 == std::string_view::npos) return;
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return;
    std::string_view type = line.substr(c1 + 1, c2 - c1 - 1);
    std::string_view glob = line.substr(c2 + 1);
    glob = glob.substr(0, glob.find(':'));  // flags follow in some files
    // Three characters is the shortest usable glob: "*.c" gives the extension ".c", with its dot,
    // as Lookup expects.
    if (glob.size() < 3 || !glob.starts_with("*.")) return;
    std::string_view ext = glob.substr(1);
    // Only plain extensions; real glob patterns would need a matcher and weight ordering.
    if (ext.find_first_of("?*[") != std::string_view::npos) return;
    // The file is sorted by weight, so the first entry for an extension wins, and the
    // built-in entries are never replaced.
    if (exact_.contains(std::string(ext))) return;
    // If Set rejects the type, the extension stays absent and a later line may still supply it.
    Set(ext, type);
  });
}

void MimeTable::AddMimeTypes(std::string_view content) {
  ForEachLine(content, [this](std::string_view line) {
    std::istringstream fields{std::string(line)};
    std::string type, ext;
    if (!(fields >> type) || type.front() == '#') return;
    while (fields >> ext) {
      if (ext.front() == '#') break;
      Set("." + ext, type);
    }
  });
}

std::string TypeByExtension(std::string_view ext) { return HostTable().Lookup(ext); }

}  // namespace http
