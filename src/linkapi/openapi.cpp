#include "linkapi/openapi.h"

#include <string>

namespace shortener::linkapi {

namespace {

// Whether an If-None-Match value names `tag` (weakly compared, as RFC 9110 §13.1.2 asks) or is
// "*". A value that is not a list of entity tags names nothing.
bool NamesTag(std::string_view value, std::string_view tag) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
    if (i >= value.size()) break;
    if (value[i] == '*') return true;
    if (value.substr(i).starts_with("W/")) i += 2;
    if (i >= value.size() || value[i] != '"') return false;
    std::size_t close = value.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if (value.substr(i, close + 1 - i) == tag) return true;
    i = close + 1;
  }
  return false;
}

}  // namespace

asio::awaitable<void> ServeOpenApi(http::Request& req, http::ResponseWriter& w) {
  const std::string_view tag = OpenApiDocumentEntityTag();
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("ETag", std::string(tag));
  for (std::string_view value : req.headers.Values("If-None-Match")) {
    if (NamesTag(value, tag)) {
      w.WriteHeader(304);
      co_return;
    }
  }
  const std::string_view document = OpenApiDocument();
  // Said outright: the document is larger than what the writer holds back to measure, and a
  // HEAD gets the length too.
  w.Header().Set("Content-Length", std::to_string(document.size()));
  co_await w.Write(document);
}

}  // namespace shortener::linkapi
