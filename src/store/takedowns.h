// Taking one short link down: the row in `takedowns` that the resolver's takedown check reads.
// Written by the operator calls of the abuse defence and by a DELETE of the link-management API;
// the lifting, the domains and the listing stay with the operator calls (abuse/takedown_store.h).
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <string_view>

#include "mysql/pool.h"

namespace shortener::store {

// Takes `token` down with `reason` (a takedown that exists gets the new reason). False when no
// such token is stored.
asio::awaitable<std::expected<bool, mysql::Error>> DisableToken(mysql::Pool& db,
                                                                std::string_view token,
                                                                std::string_view reason);

}  // namespace shortener::store
