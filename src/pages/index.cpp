#include "http/form.h"
#include "log/log.h"
#include "pages/pages.h"
#include "pages/render.h"
#include "store/shorten.h"
#include "text/quote.h"

namespace shortener::pages {

namespace {

html::Value ErrorRecord() { return html::Value::Record({{"Error", html::Value::Bool(true)}}); }

// The record the success page shows.
html::Value SuccessShortend(std::string long_link, std::string short_link) {
  return html::Value::Record({{"LongLink", html::Value::Text(std::move(long_link))},
                              {"ShortLink", html::Value::Text(std::move(short_link))},
                              {"Success", html::Value::Bool(false)},
                              {"Error", html::Value::Bool(false)}});
}

}  // namespace

asio::awaitable<void> IndexHandler(const Site& site, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    html::Value none = html::Value::Null();
    co_await Render(*site.templates.tmpl, w, none);
    co_return;
  }
  std::string link = co_await http::FormValue(req, "userLink");
  html::Value error_record = ErrorRecord();
  // The same bound as the API's body: nothing longer is stored through any front end.
  if (link.size() > store::kMaxLinkBytes) {
    w.WriteHeader(413);
    co_await Render(*site.templates.tmpl, w, error_record);
    co_return;
  }
  // Every submission is echoed as exactly one line: control bytes are escaped so that no
  // submission can forge log lines or reach the terminal raw.
  logging::WriteRaw(text::QuoteBare(link) + "\n");

  auto result = co_await store::Shorten(site.app.db, site.app.public_host, link);
  if (result) {
    html::Value record = SuccessShortend(std::move(result->shown), std::move(result->text));
    co_await Render(*site.templates.successTmpl, w, record);
    co_return;
  }
  const store::ShortenError& error = result.error();
  switch (error.kind) {
    case store::ShortenError::Kind::kRefused:
      co_await Render(*site.templates.tmpl, w, error_record);
      break;
    case store::ShortenError::Kind::kDrawFailed:
      logging::Print(text::EscapeForLog(error.text));
      w.WriteHeader(500);
      co_await w.Write("Internal Server Error");
      break;
    case store::ShortenError::Kind::kInsertFailed:
      logging::Print(text::EscapeForLog(error.text));
      w.WriteHeader(400);
      co_await Render(*site.templates.tmpl, w, error_record);
      break;
    case store::ShortenError::Kind::kUnavailable:
      logging::Print(text::EscapeForLog(error.text));
      w.Header().Set("Retry-After", "1");
      w.WriteHeader(503);
      co_await Render(*site.templates.tmpl, w, error_record);
      break;
  }
}

}  // namespace shortener::pages
