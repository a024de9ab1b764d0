#include "http/file_server.h"
#include "pages/pages.h"
#include "pages/render.h"
#include "store/links.h"

namespace shortener::pages {

asio::awaitable<void> HandleStats(const Site& site, http::Request&, http::ResponseWriter& w) {
  // The page never fails as a whole: an unreadable total shows as empty.
  auto total = co_await store::Total(site.app.db);
  // Named, not temporary: g++ 12 mishandles temporaries of conditional expressions inside
  // co_await (they are destroyed twice).
  std::string text;
  if (total) text = std::move(*total);
  html::Value data = html::Value::Text(std::move(text));
  co_await Render(*site.templates.statsTmpl, w, data);
}

asio::awaitable<void> AboutPage(const Site& site, http::Request& req, http::ResponseWriter& w) {
  co_await http::ServeFile(req, w, site.about_page);
}

}  // namespace shortener::pages
