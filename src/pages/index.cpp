#include "http/form.h"
#include "log/log.h"
#include "pages/pages.h"
#include "pages/render.h"
#include "store/links.h"
#include "text/quote.h"
#include "url/url.h"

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

asio::awaitable<void> Render(const html::Template& page, http::ResponseWriter& w,
                             const html::Value& data) {
  std::string out;
  (void)page.Execute(out, data);
  if (!out.empty()) co_await w.Write(out);
}

asio::awaitable<void> IndexHandler(const App& app, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    html::Value none = html::Value::Null();
    co_await Render(*app.templates.tmpl, w, none);
    co_return;
  }
  std::string link = co_await http::FormValue(req, "userLink");
  // Every submission is echoed as exactly one line: control bytes are escaped so that no
  // submission can forge log lines or reach the terminal raw.
  logging::WriteRaw(text::QuoteBare(link) + "\n");

  auto parsed = url::ParseRequestUri(link);
  html::Value error_record = ErrorRecord();
  if (!parsed) {
    co_await Render(*app.templates.tmpl, w, error_record);
    co_return;
  }
  std::string shown = parsed->String();
  store::Allocation result = co_await store::FindOrCreate(app.db, link);
  switch (result.outcome) {
    case store::Outcome::kExistingToken:
    case store::Outcome::kNewToken: {
      html::Value record =
          SuccessShortend(std::move(shown), store::ShortLink(app.public_host, result.token));
      co_await Render(*app.templates.successTmpl, w, record);
      break;
    }
    case store::Outcome::kDrawFailed:
      logging::Print(result.error);
      w.WriteHeader(500);
      co_await w.Write("Internal Server Error");
      break;
    case store::Outcome::kInsertFailed:
      logging::Print(result.error);
      w.WriteHeader(400);
      co_await Render(*app.templates.tmpl, w, error_record);
      break;
  }
}

}  // namespace shortener::pages
