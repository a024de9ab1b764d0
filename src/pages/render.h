// Renders a page template into an answer. The status is whatever the handler set before;
// a rendering that fails partway leaves what it produced before the failing action.
#pragma once

#include <asio/awaitable.hpp>

#include "html/template.h"
#include "http/response.h"

namespace shortener::pages {

asio::awaitable<void> Render(const html::Template& page, http::ResponseWriter& w,
                             const html::Value& data);

}  // namespace shortener::pages
