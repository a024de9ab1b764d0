// The link resource, as every answer of the API shows a link:
//
//   {"token": "AbCd", "short_url": "http://sho.rt/AbCd", "long_url": "https://…",
//    "created_at": "2024-05-01T12:00:00.5Z" | null, "expires_at": … | null,
//    "max_visits": 10 | null, "disabled": false, "visits": 3}
//
// `visits` is present only while visits are counted (SHORTENER_VISITS=on). A long link that is
// not valid UTF-8 is shown with its invalid bytes replaced by U+FFFD (JSON holds text only);
// the stored bytes are unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include "linkapi/context.h"
#include "linkapi/link_store.h"

namespace shortener::linkapi {

nlohmann::json LinkResource(const LinkApiContext& ctx, const LinkRecord& link);

// The text of `j` for an answer body: compact, invalid UTF-8 replaced.
std::string JsonText(const nlohmann::json& j);

}  // namespace shortener::linkapi
