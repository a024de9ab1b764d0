#include "linkapi/openapi.h"

#include <string>

#include "http/conditional.h"

namespace shortener::linkapi {

asio::awaitable<void> ServeOpenApi(http::Request& req, http::ResponseWriter& w) {
  const std::string_view tag = OpenApiDocumentEntityTag();
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("ETag", std::string(tag));
  if (http::IfNoneMatchNames(req, tag)) {
    w.WriteHeader(304);
    co_return;
  }
  const std::string_view document = OpenApiDocument();
  // Said outright: the document is larger than what the writer holds back to measure, and a
  // HEAD gets the length too.
  w.Header().Set("Content-Length", std::to_string(document.size()));
  co_await w.Write(document);
}

}  // namespace shortener::linkapi
