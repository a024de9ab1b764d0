// The optional link features of the web front end, each off unless its setting says otherwise:
//
//   SHORTENER_LINK_PAGE=on        "/{token}+", a page about one short link (sites/link.html,
//                                 loaded at start-up only then), and its QR code as
//                                 "/{token}.svg" and "/{token}.png"
//   SHORTENER_PUBLIC_SCHEME       "http" (default) or "https": the scheme that short links get
//                                 on that page and in the QR codes (the public host has none)
//   SHORTENER_VISITS=on           visits counted on "/{token}" (visits/counter.h) and shown on
//                                 the page (see visits/settings.h for its flush setting)
//   SHORTENER_CACHE_ENTRIES=N     the redirect cache (cache/link_cache.h, cache/settings.h)
//
// LinkFeatureSet makes, at start-up, what the settings ask for and owns it; with none of them
// given there is none, and the service registers its usual handlers only, which then answer
// exactly as before. Unknown tokens and database trouble get the answers of "/{token}" on
// every route here (pages/redirect.h); when short links can be gone (takedowns, a blocklist),
// the page and the QR codes answer a gone one as "/{token}" does too, through the gate that
// service.cpp sets (SetGate). Handlers take a LinkFeatures, which is immutable after start-up
// and shared by every worker thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "cache/link_cache.h"
#include "cache/lookup.h"
#include "html/template.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "visits/counter.h"

namespace shortener::pages {

namespace qr {
class Renderer;
}

inline constexpr const char* kLinkTemplate = "./sites/link.html";

struct LinkPageSettings {
  bool enabled = false;
  std::string scheme = "http";
};

// Looks a variable up; nullptr when it is not set (std::getenv's contract).
using Environment = std::function<const char*(const char* name)>;

// A bad value gives one line naming the variable, e.g. `SHORTENER_PUBLIC_SCHEME: "ftp" is
// neither http nor https`. An empty variable counts as absent.
std::expected<LinkPageSettings, std::string> LoadLinkPageSettings(const Environment& env);

// The lookup of the page and QR routes in place of their own: the token's stored link when it
// may be shown; else nullopt, the answer (that of "/{token}") written already.
using LinkGate = std::function<asio::awaitable<std::optional<std::string>>(
    http::Request& req, http::ResponseWriter& w)>;

struct LinkFeatures {
  cache::CachedStore store;  // the pool, and the cache when there is one
  std::string public_host;
  std::string scheme = "http";
  visits::Counter* visits = nullptr;     // null: visits are not counted
  const html::Template* page = nullptr;  // null: no link page and no QR codes
  qr::Renderer* qr = nullptr;            // the QR codes' cache and drawing threads, with `page`
  LinkGate gate = {};                    // empty: the lookup through `store`

  // The short link with its scheme: "http://sho.rt/AbCd".
  std::string ShortUrl(std::string_view token) const;
};

// "/{token}": UnshortenHandler's answers, the lookup through the cache when there is one, and
// a GET answered 303 counted as a visit (by a bot when visits::IsBot says so).
asio::awaitable<void> CountedRedirect(const LinkFeatures& f, http::Request& req,
                                      http::ResponseWriter& w);
// The stored link of the request's token for the page and QR routes, through the gate when
// there is one; nullopt when the request is answered already (as "/{token}" answers it).
asio::awaitable<std::optional<std::string>> LookUpShown(const LinkFeatures& f, http::Request& req,
                                                        http::ResponseWriter& w);
// "/{token}+": the link page.
asio::awaitable<void> LinkPage(const LinkFeatures& f, http::Request& req, http::ResponseWriter& w);
// "/{token}.svg" and "/{token}.png" (pages/qr.cpp): the QR code of the short link, cached by
// browsers for a day, 304 when If-None-Match names its entity tag. Drawn once and kept, off the
// worker threads (pages/qr_cache.h); 503 with Retry-After while too many wait to be drawn.
asio::awaitable<void> QrSvg(const LinkFeatures& f, http::Request& req, http::ResponseWriter& w);
asio::awaitable<void> QrPng(const LinkFeatures& f, http::Request& req, http::ResponseWriter& w);

// Registers the link page and QR routes when the page is on. They must come before "/{token}",
// which would otherwise take their paths; they take no path of any other route.
void AddLinkRoutes(http::Router& router, const LinkFeatures& f);

class LinkFeatureSet {
 public:
  // Reads the settings of every feature above from the environment, loads the page template
  // when the page is on, and makes the cache and the visit counter (writing on `flusher`).
  // Null when no feature is switched on. On failure the one line is printed already (a setting:
  // exit status 1; the template, in the form of the other templates' failure: 2) and the error
  // is the exit status.
  static std::expected<std::unique_ptr<LinkFeatureSet>, int> FromEnvironment(
      const App& app, asio::any_io_executor flusher);
  // The same from `env`, for tests.
  static std::expected<std::unique_ptr<LinkFeatureSet>, int> FromEnvironment(
      const App& app, asio::any_io_executor flusher, const Environment& env);
  ~LinkFeatureSet();

  // Once the database answers: checks that the migrations the features need are applied
  // (false, after printing the line, when one is not) and starts writing visit counts.
  asio::awaitable<bool> Start();
  // Writes the visit counts not yet written (for an orderly shutdown or a drain). True when
  // all are written, or when visits are not counted.
  asio::awaitable<bool> Flush();

  const LinkFeatures& features() const { return features_; }
  // Before serving starts: the lookup of the page and QR routes (LinkGate).
  void SetGate(LinkGate gate) { features_.gate = std::move(gate); }
  const cache::CachedStore& store() const { return features_.store; }
  bool cache_on() const { return cache_ != nullptr; }
  // For the metrics: null when the feature is off. visits::Counter::Snapshot() and
  // cache::LinkCache::Stats() are safe to call from any thread.
  const visits::Counter* counter() const { return counter_.get(); }
  const cache::LinkCache* cache() const { return cache_.get(); }
  // Null unless the link page is on; qr::Renderer::Stats() is safe to call from any thread.
  const qr::Renderer* renderer() const { return renderer_.get(); }

 private:
  explicit LinkFeatureSet(const App& app);

  std::unique_ptr<cache::LinkCache> cache_;
  std::unique_ptr<visits::Counter> counter_;
  std::shared_ptr<html::Template> page_;
  std::unique_ptr<qr::Renderer> renderer_;
  LinkFeatures features_;
};

}  // namespace shortener::pages
