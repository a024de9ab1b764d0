/*
 * Builds the JSON that shows one link and turns JSON values into answer text.
 */
#include "linkapi/resource.h"

namespace shortener::linkapi {

namespace {

nlohmann::json OrNull(const std::optional<std::string>& v) {
  // An absent value becomes an explicit null, so the member is still there for clients to read.
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json OrNull(const std::optional<std::uint64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json LinkResource(const LinkApiContext& ctx, const LinkRecord& link) {
  nlohmann::json j = {{"token", link.token},
                      {"short_url", ctx.ShortUrl(link.token)},
                      {"long_url", link.long_link},
                      {"created_at", OrNull(link.created_at)},
                      {"expires_at", OrNull(link.expires_at)},
                      {"max_visits", OrNull(link.max_visits)},
                      {"disabled", link.disabled}};
  // Uncounted visits leave the member out, while a record without a count shows 0.
  if (ctx.visits_counted()) j["visits"] = link.visits.value_or(0);
  return j;
}

std::string JsonText(const nlohmann::json& j) {
  // Stored links may hold bytes that are not UTF-8, on which dump() would throw by default.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace shortener::linkapi
