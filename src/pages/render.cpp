/*
 * Executes the page into a string first, so the output goes out in one write, and only logs a
 * template error.
 */
#include "pages/render.h"

#include "log/log.h"

namespace shortener::pages {

asio::awaitable<void> Render(const html::Template& page, http::ResponseWriter& w,
                             const html::Value& data) {
  std::string out;
  auto done = page.Execute(out, data);
  if (!done) logging::Print(done.error());
  if (!out.empty()) co_await w.Write(out);
}

}  // namespace shortener::pages
