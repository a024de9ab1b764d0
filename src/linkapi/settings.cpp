#include "linkapi/settings.h"

#include <string_view>

#include "pages/link_page.h"
#include "text/quote.h"

namespace shortener::linkapi {

namespace {
constexpr const char* kApi = "SHORTENER_API";
}  // namespace

std::expected<LinkApiSettings, std::string> LoadLinkApiSettings(const Environment& env) {
  LinkApiSettings s;
  const char* raw = env(kApi);
  std::string_view v = raw == nullptr ? std::string_view() : std::string_view(raw);
  if (v == "on") {
    s.enabled = true;
  } else if (!v.empty() && v != "off") {
    return std::unexpected(std::string(kApi) + ": " + text::Quote(v) + " is neither on nor off");
  }
  if (!s.enabled) return s;
  auto page = pages::LoadLinkPageSettings(env);
  if (!page) return std::unexpected(page.error());
  s.scheme = page->scheme;
  return s;
}

}  // namespace shortener::linkapi
