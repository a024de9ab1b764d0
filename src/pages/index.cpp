#include "abuse/front_ends.h"
#include "http/form.h"
#include "log/log.h"
#include "operations/metrics.h"
#include "pages/pages.h"
#include "pages/render.h"
#include "store/shorten.h"
#include "text/quote.h"

namespace shortener::pages {

namespace {

// Every record of the home page says WebLinksOnly: whether the link policy accepts only web
// links, so that the page's hint does not suggest a path the policy refuses.
html::Value ErrorRecord(bool web_links_only) {
  return html::Value::Record(
      {{"Error", html::Value::Bool(true)}, {"WebLinksOnly", html::Value::Bool(web_links_only)}});
}

// The record the success page shows.
html::Value SuccessShortend(std::string long_link, std::string short_link) {
  return html::Value::Record({{"LongLink", html::Value::Text(std::move(long_link))},
                              {"ShortLink", html::Value::Text(std::move(short_link))},
                              {"Success", html::Value::Bool(false)},
                              {"Error", html::Value::Bool(false)}});
}

// The home page's record when the abuse defence turned a submission away: Error is false, so
// that templates read the new fields only then (see abuse/front_ends.h).
html::Value NoticeRecord(std::string retry_after, std::string refusal, std::string user_link,
                         bool web_links_only) {
  return html::Value::Record({{"Error", html::Value::Bool(false)},
                              {"RetryAfter", html::Value::Text(std::move(retry_after))},
                              {"Refusal", html::Value::Text(std::move(refusal))},
                              {"UserLink", html::Value::Text(std::move(user_link))},
                              {"WebLinksOnly", html::Value::Bool(web_links_only)}});
}

// The home page; `defence` (null: none) may limit the client or refuse the link.
asio::awaitable<void> Index(const Site& site, const abuse::Defence* defence, http::Request& req,
                            http::ResponseWriter& w) {
  const bool web_links_only = defence != nullptr && defence->web_links_only();
  if (req.method != "POST") {
    // No data, as always, unless the hint must say that only web links are taken.
    html::Value none = web_links_only ? NoticeRecord("", "", "", true) : html::Value::Null();
    co_await Render(*site.templates.tmpl, w, none);
    co_return;
  }
  std::optional<std::int64_t> retry;
  const store::LinkPolicy* policy = nullptr;
  if (defence != nullptr) {
    retry = defence->AdmitCreate(req);
    policy = defence->policy();
  }
  std::string link = co_await http::FormValue(req, "userLink");
  if (retry) {
    if (link.size() > store::kMaxLinkBytes) link.clear();
    html::Value notice = NoticeRecord(std::to_string(*retry), "", std::move(link), web_links_only);
    w.Header().Set("Retry-After", std::to_string(*retry));
    w.WriteHeader(429);
    co_await Render(*site.templates.tmpl, w, notice);
    co_return;
  }
  html::Value error_record = ErrorRecord(web_links_only);
  // The same bound as the API's body: nothing longer is stored through any front end.
  if (link.size() > store::kMaxLinkBytes) {
    w.WriteHeader(413);
    co_await Render(*site.templates.tmpl, w, error_record);
    co_return;
  }
  // Every submission is echoed as exactly one line: control bytes are escaped so that no
  // submission can forge log lines or reach the terminal raw.
  logging::WriteRaw(text::QuoteBare(link) + "\n");

  auto result = co_await store::Shorten(site.app.db, site.app.public_host, link, policy,
                                        site.app.token_reuse);
  operations::CountShortenResult(site.app.metrics, result);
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
    case store::ShortenError::Kind::kNotAllowed: {
      logging::Print("link not allowed (" + error.text + ")");
      html::Value notice = NoticeRecord("", error.text, link, web_links_only);
      w.WriteHeader(400);
      co_await Render(*site.templates.tmpl, w, notice);
      break;
    }
  }
}

}  // namespace

asio::awaitable<void> IndexHandler(const Site& site, http::Request& req, http::ResponseWriter& w) {
  co_await Index(site, nullptr, req, w);
}

asio::awaitable<void> GuardedIndexHandler(const abuse::GuardedSite& g, http::Request& req,
                                          http::ResponseWriter& w) {
  co_await Index(g.site, &g.defence, req, w);
}

}  // namespace shortener::pages
