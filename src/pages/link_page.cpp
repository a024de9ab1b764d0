/*
 * Serves the page about one short link and registers it beside the QR code routes. A request goes
 * through ResolveLink, which yields the stored link or has already answered; LinkPage then adds
 * the visit counts and renders the template. LinkPageModule owns the template and the renderer,
 * and its LinkFeatures refers to both. AnswerWith must have set the redirects before the first
 * request, because ResolveLink dereferences that pointer unchecked.
 */
#include "pages/link_page.h"

#include "pages/qr_cache.h"
#include "pages/redirect.h"
#include "pages/render.h"
#include "pages/templates.h"
#include "sys/cpus.h"
#include "url/url.h"

namespace shortener::pages {

namespace {

// The long link as the success page shows it: its normalised form, or the stored bytes when
// they do not parse as a link (a row written by other means).
std::string Shown(const std::string& link) {
  auto parsed = url::ParseRequestUri(link);
  return parsed ? parsed->String() : link;
}

// Captures f by reference, so f must outlive the handler; a field set after registration, such as
// redirects, is still seen. The lambda is no coroutine itself but passes on the one fn returns,
// which does not depend on the lambda's captures.
template <typename F>
http::Handler Bind(const LinkFeatures& f, F fn) {
  return [&f, fn](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    return fn(f, req, w);
  };
}

}  // namespace

// After nullopt the response is already written, so a caller must return without writing to w.
asio::awaitable<std::optional<std::string>> ResolveLink(const LinkFeatures& f, http::Request& req,
                                                        http::ResponseWriter& w) {
  std::optional<resolver::Outcome> found = co_await ResolveShown(*f.redirects, req, w);
  if (!found) co_return std::nullopt;
  co_return std::move(found->link);
}

asio::awaitable<void> LinkPage(const LinkFeatures& f, http::Request& req, http::ResponseWriter& w) {
  std::string token(req.Var("token"));
  std::optional<std::string> link = co_await ResolveLink(f, req, w);
  if (!link) co_return;
  // The template gets one of three states. Without a counter, or with a value marked as not shown,
  // Counted is false. With a value, Counted is true and Visits holds it. When PageValue gives
  // nothing, Counted stays true, Visits is false and VisitsUnavailable is true, so the page still
  // renders.
  html::Value counts = html::Value::Bool(false);
  bool unavailable = false;
  bool counted = f.visits != nullptr;
  if (counted) {
    std::optional<html::Value> shown = co_await f.visits->PageValue(token);
    if (shown && LinkVisits::IsNotShown(*shown)) {
      counted = false;
    } else if (shown) {
      counts = std::move(*shown);
    } else {
      unavailable = true;
    }
  }
  html::Value data =
      html::Value::Record({{"LongLink", html::Value::Text(Shown(*link))},
                           {"ShortLink", html::Value::Text(f.base.ShortLinkText(token))},
                           {"ShortUrl", html::Value::Text(f.ShortUrl(token))},
                           {"QrSvg", html::Value::Text("/" + token + ".svg")},
                           {"QrPng", html::Value::Text("/" + token + ".png")},
                           {"Counted", html::Value::Bool(counted)},
                           {"Visits", counts},
                           {"VisitsUnavailable", html::Value::Bool(unavailable)}});
  co_await Render(f.page, w, data);
}

void AddLinkRoutes(http::Router& router, const LinkFeatures& f) {
  router.Template("/{token}.svg", Bind(f, QrSvg));
  router.Template("/{token}.png", Bind(f, QrPng));
  router.Template("/{token}+", Bind(f, LinkPage));
}

// features_ binds to *page_ and *renderer_, so it must stay declared after them in the class:
// members are initialised in declaration order. It also refers to app.public_base, so the app must
// outlive the module.
LinkPageModule::LinkPageModule(const App& app, std::shared_ptr<html::Template> page,
                               std::unique_ptr<qr::Renderer> renderer, const LinkVisits* visits)
    : page_(std::move(page)),
      renderer_(std::move(renderer)),
      features_{app.public_base, *page_, *renderer_, visits} {}

// Defined here because the header only forward-declares qr::Renderer, and unique_ptr needs the
// complete type to destroy it.
LinkPageModule::~LinkPageModule() = default;

std::expected<std::unique_ptr<LinkPageModule>, StartupError> LinkPageModule::Make(
    const App& app, const LinkPageSettings& settings, const LinkVisits* visits) {
  // A null module means the page is off, not that it failed, so callers must test the pointer as
  // well as the expected.
  if (!settings.enabled) return nullptr;
  auto loaded = LoadTemplate(kLinkTemplate);
  if (!loaded) return std::unexpected(StartupError::Template(loaded.error()));
  // As many workers serve connections as this process may use CPUs (service.cpp).
  auto renderer = std::make_unique<qr::Renderer>(qr::Renderer::ThreadsFor(sys::UsableCpus()));
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<LinkPageModule>(
      new LinkPageModule(app, std::move(*loaded), std::move(renderer), visits));
}

void LinkPageModule::AddMetrics(metrics::Registry& registry) const {
  qr::AddMetrics(registry, *renderer_);
}

// The handlers refer to features_ inside this module, so the module must live as long as the
// router serves.
void LinkPageModule::AddPublicRoutes(http::Router& router, const RouteWrap&) const {
  AddLinkRoutes(router, features_);
}

}  // namespace shortener::pages
