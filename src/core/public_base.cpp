/*
 * Builds both written forms of a short link; ShortUrl extends ShortLinkText, so their host and
 * token parts cannot differ.
 */
#include "core/public_base.h"

namespace shortener {

std::string PublicBase::ShortLinkText(std::string_view token) const {
  std::string out = host;
  out.push_back('/');
  out += token;
  return out;
}

std::string PublicBase::ShortUrl(std::string_view token) const {
  std::string out = scheme;
  out += "://";
  out += ShortLinkText(token);
  return out;
}

}  // namespace shortener
