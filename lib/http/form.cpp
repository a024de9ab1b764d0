// Gathering a request's form values.
#include "http/form.h"

#include "http/multipart.h"
#include "url/url.h"

namespace http {
namespace {

// The media type before any parameters, trimmed and lower-cased.
std::string BaseMediaType(std::string_view content_type) {
  std::string_view base = content_type.substr(0, content_type.find(';'));
  while (!base.empty() && (base.front() == ' ' || base.front() == '\t')) base.remove_prefix(1);
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.remove_suffix(1);
  std::string out(base);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool MethodHasFormBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

asio::awaitable<void> ParseForm(Request& req) {
  if (req.form) co_return;
  Values values;
  std::string_view content_type = req.headers.Value("Content-Type");

  if (req.body && MethodHasFormBody(req.method) &&
      BaseMediaType(content_type) == "application/x-www-form-urlencoded") {
    // One byte past the bound tells a body that is too long; it then counts for nothing.
    auto body = co_await ReadAll(*req.body, kMaxFormBody);
    if (body) {
      url::ParseQuery(*body, values);
    } else if (body.error().kind == ReadAllError::kTooLarge) {
      req.close_after_answer = true;  // the rest of the body stays unread
    }
  }
  url::ParseQuery(req.raw_query, values);

  if (auto mt = ParseMediaType(content_type); req.body && mt && mt->type == "multipart/form-data") {
    const std::string* boundary = mt->Param("boundary");
    if (boundary && !boundary->empty()) {
      auto form = co_await ReadMultipartForm(*req.body, *boundary);
      if (form) {
        for (auto& pair : form->values) values.push_back(std::move(pair));
        if (!form->temp_files.empty()) {
          req.on_finish.push_back(
              [paths = std::move(form->temp_files)] { RemoveTempFiles(paths); });
        }
      }
    }
  }
  req.form = std::move(values);
}

asio::awaitable<std::string> FormValue(Request& req, std::string_view name) {
  co_await ParseForm(req);
  for (const auto& [k, v] : *req.form) {
    if (k == name) co_return v;
  }
  co_return std::string();
}

}  // namespace http
