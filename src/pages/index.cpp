#include "http/form.h"
#include "log/log.h"
#include "pages/pages.h"
#include "pages/render.h"
#include "store/create.h"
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

// The home page's record when a create gate or the policy turned a submission away: Error is
// false, so that templates read the new fields only then. A client over its limit gets
// RetryAfter (429, Retry-After N) and the text it sent as UserLink for the input field; a
// refused link gets Refusal (the reason) and UserLink (400). The plain page never gets a record
// with Error false, and with no data every field is empty, so a page that reads none of the new
// fields renders as before. GETs of the home page are never limited.
html::Value NoticeRecord(std::string retry_after, std::string refusal, std::string user_link,
                         bool web_links_only) {
  return html::Value::Record({{"Error", html::Value::Bool(false)},
                              {"RetryAfter", html::Value::Text(std::move(retry_after))},
                              {"Refusal", html::Value::Text(std::move(refusal))},
                              {"UserLink", html::Value::Text(std::move(user_link))},
                              {"WebLinksOnly", html::Value::Bool(web_links_only)}});
}

// The answer to a submission that was not shortened.
asio::awaitable<void> AnswerFailure(const Site& site, const store::CreateError& error,
                                    const std::string& link, http::ResponseWriter& w) {
  const bool web_links_only = site.app.create.web_links_only;
  html::Value error_record = ErrorRecord(web_links_only);
  switch (error.kind) {
    case store::CreateError::Kind::kRefused:
    case store::CreateError::Kind::kAliasTaken:  // never asked for here
      co_await Render(*site.templates.tmpl, w, error_record);
      break;
    case store::CreateError::Kind::kDrawFailed:
    case store::CreateError::Kind::kNoFreeToken:
      logging::Print(text::EscapeForLog(error.text));
      w.WriteHeader(500);
      co_await w.Write("Internal Server Error");
      break;
    case store::CreateError::Kind::kInsertFailed:
      logging::Print(text::EscapeForLog(error.text));
      w.WriteHeader(400);
      co_await Render(*site.templates.tmpl, w, error_record);
      break;
    case store::CreateError::Kind::kUnavailable:
      logging::Print(text::EscapeForLog(error.text));
      w.Header().Set("Retry-After", "1");
      w.WriteHeader(503);
      co_await Render(*site.templates.tmpl, w, error_record);
      break;
    case store::CreateError::Kind::kNotAllowed: {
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
  const store::CreateRules& rules = site.app.create;
  if (req.method != "POST") {
    // No data, as always, unless the hint must say that only web links are taken.
    html::Value none = rules.web_links_only ? NoticeRecord("", "", "", true) : html::Value::Null();
    co_await Render(*site.templates.tmpl, w, none);
    co_return;
  }
  std::optional<std::int64_t> retry = store::Admit(rules, req);
  std::string link = co_await http::FormValue(req, "userLink");
  if (retry) {
    if (link.size() > store::kMaxLinkBytes) link.clear();
    html::Value notice =
        NoticeRecord(std::to_string(*retry), "", std::move(link), rules.web_links_only);
    w.Header().Set("Retry-After", std::to_string(*retry));
    w.WriteHeader(429);
    co_await Render(*site.templates.tmpl, w, notice);
    co_return;
  }
  // The same bound as the API's body: nothing longer is stored through any front end.
  if (link.size() > store::kMaxLinkBytes) {
    html::Value error_record = ErrorRecord(rules.web_links_only);
    w.WriteHeader(413);
    co_await Render(*site.templates.tmpl, w, error_record);
    co_return;
  }
  // Every submission is echoed as exactly one line: control bytes are escaped so that no
  // submission can forge log lines or reach the terminal raw.
  logging::WriteRaw(text::QuoteBare(link) + "\n");

  store::CreateRequest request;
  request.link = link;
  auto result = co_await store::Create(site.app.db, site.app.public_base.host, rules, request);
  store::Observe(rules, store::OutcomeOf(result));
  if (result) {
    html::Value record = SuccessShortend(std::move(result->shown), std::move(result->text));
    co_await Render(*site.templates.successTmpl, w, record);
    co_return;
  }
  co_await AnswerFailure(site, result.error(), link, w);
}

}  // namespace shortener::pages
