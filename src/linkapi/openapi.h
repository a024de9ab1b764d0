// The API's OpenAPI document, GET /api/v1/openapi.json. It is part of the program, not of the
// deployment: the build checks docs/openapi.json (tools/embed_json.cpp: one JSON text, no member
// named twice, or the build stops) and compiles its bytes in, so an installed service serves
// the document it was built with, from any working directory.
#pragma once

#include <asio/awaitable.hpp>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace shortener::linkapi {

// docs/openapi.json as it was at build time, byte for byte (generated source).
std::string_view OpenApiDocument();
// Its strong entity tag, quotes included (generated source).
std::string_view OpenApiDocumentEntityTag();

// Answers GET and HEAD with the document (application/json, its ETag; 304 when If-None-Match
// names the tag or is "*"). The method is the caller's to check.
asio::awaitable<void> ServeOpenApi(http::Request& req, http::ResponseWriter& w);

}  // namespace shortener::linkapi
