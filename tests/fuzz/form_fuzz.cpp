// The form readers on arbitrary bytes. Input: the Content-Type line, the query line, then the
// body; the first byte sets how much file content the multipart reader may hold in memory (a
// few bytes, so that temporary files are written too). Runs url::ParseQuery, ParseMediaType,
// ReadMultipartForm with small limits over a StringBody, and the whole ParseForm, each on a
// local io_context. Checks the limits, that every file part reads back at its size, and that no
// temporary file outlives its form (they are created in a private directory that must be empty
// after every input), and that FormValue agrees with the form ParseForm gathers.
#include <dirent.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "http/form.h"
#include "http/multipart.h"
#include "url/url.h"

namespace {

std::string temp_dir;  // private TMPDIR of this process

void RemoveTempDir() {
  if (!temp_dir.empty()) ::rmdir(temp_dir.c_str());
}

bool TempDirEmpty() {
  DIR* d = ::opendir(temp_dir.c_str());
  FUZZ_CHECK(d != nullptr);
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") empty = false;
  }
  ::closedir(d);
  return empty;
}

// Runs one coroutine to completion; an exception escaping it is a finding.
void RunToEnd(asio::awaitable<void> task) {
  static asio::io_context ctx;
  ctx.restart();
  asio::co_spawn(ctx, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
}

std::string_view NextLine(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

asio::awaitable<void> Multipart(std::string body, std::string boundary,
                                http::MultipartLimits limits) {
  http::StringBody stream(std::move(body));
  auto form = co_await http::ReadMultipartForm(stream, boundary, limits);
  if (!form) {
    FUZZ_CHECK(TempDirEmpty());
    co_return;
  }
  std::int64_t values = 0;
  for (const auto& [k, v] : form->values) values += static_cast<std::int64_t>(k.size() + v.size());
  FUZZ_CHECK(values <= limits.field_budget);
  std::int64_t in_memory = 0;
  for (const auto& part : form->files) {
    FUZZ_CHECK(part.size >= 0);
    FUZZ_CHECK(part.filename.find('/') == std::string::npos);
    if (part.InMemory()) {
      FUZZ_CHECK(static_cast<std::int64_t>(part.content.size()) == part.size);
      in_memory += part.size;
    } else {
      bool listed = false;
      for (const auto& p : form->temp_files) listed = listed || p == part.temp_path;
      FUZZ_CHECK(listed);
      FUZZ_CHECK(part.temp_path.starts_with(temp_dir + "/"));
    }
    auto bytes = http::ReadFilePart(part);
    FUZZ_CHECK(bytes.has_value());
    FUZZ_CHECK(static_cast<std::int64_t>(bytes->size()) == part.size);
  }
  FUZZ_CHECK(in_memory <= limits.file_memory);
  http::RemoveTempFiles(form->temp_files);
  FUZZ_CHECK(TempDirEmpty());
}

asio::awaitable<void> WholeForm(std::string content_type, std::string query, std::string body) {
  std::string body_copy = body;
  http::StringBody stream(std::move(body));
  http::Request req;
  req.method = "POST";
  req.headers.Add("Content-Type", std::move(content_type));
  req.raw_query = std::move(query);
  req.has_query = true;
  req.body = &stream;
  co_await http::ParseForm(req);
  FUZZ_CHECK(req.form.has_value());
  for (auto& done : req.on_finish) done();
  FUZZ_CHECK(TempDirEmpty());

  // FormValue, gathering the same form on its own, finds the first value that ParseForm kept
  // for the last name it kept (so that a repeated name is looked up too).
  const std::string name = req.form->empty() ? "a" : req.form->back().first;
  std::string want;
  for (const auto& [k, v] : *req.form) {
    if (k == name) {
      want = v;
      break;
    }
  }
  http::StringBody again_stream(std::move(body_copy));
  http::Request again;
  again.method = "POST";
  again.headers = req.headers;
  again.raw_query = req.raw_query;
  again.has_query = true;
  again.body = &again_stream;
  const std::string got = co_await http::FormValue(again, name);
  FUZZ_CHECK(got == want);
  for (auto& done : again.on_finish) done();
  FUZZ_CHECK(TempDirEmpty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/form-fuzz-XXXXXX";
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  temp_dir = pattern;
  ::setenv("TMPDIR", temp_dir.c_str(), 1);
  std::atexit(RemoveTempDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  http::MultipartLimits limits;
  limits.file_memory = bytes[0] % 64;
  limits.field_budget = 2048;
  std::string_view rest = fuzz::AsView(bytes + 1, size - 1);
  const std::string_view content_type = NextLine(rest);
  const std::string_view query = NextLine(rest);

  http::Values pairs;
  url::ParseQuery(query, pairs);

  std::string boundary = "b";
  if (auto mt = http::ParseMediaType(content_type)) {
    FUZZ_CHECK(!mt->type.empty());
    for (char c : mt->type) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    for (const auto& [name, value] : mt->params) {
      for (char c : name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    }
    if (const std::string* b = mt->Param("boundary"); b && !b->empty()) boundary = *b;
  }

  RunToEnd(Multipart(std::string(rest), boundary, limits));
  RunToEnd(WholeForm(std::string(content_type), std::string(query), std::string(rest)));
  return 0;
}
