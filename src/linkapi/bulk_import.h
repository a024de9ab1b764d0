// POST /api/v1/import (bulk.h checks the method and the admin key, then calls ImportLinks).
//
// Import reads the body as a stream: lines of at most kMaxImportLine bytes (longer ones are
// refused without being held), gathered in batches of kImportBatch lines (or kImportBatchBytes
// of links) that take a few statements each. A line with a token keeps it: stored with the
// same link, it is "present"; with another, "refused". A line without one gets the token the
// link already has for anyone (as POST /api/v1/links without an alias) or a fresh draw. Each
// link passes the acceptance rule and link policy of the plain API. A line is "created" only
// with everything it asks for stored: a batch's new links, their facts and takedowns are
// written in one transaction, and a batch the database refuses is written again line by line
// (each line in a transaction of its own), so that only the line it refuses is "refused". Nothing
// is ever changed for a line that is "present", so running the same import again answers "present"
// on every line and changes nothing. A line refused for the database's trouble says so in its
// reason and can be sent again.
//
// The server reads a request's body only before its answer begins, so the import answer is
// gathered while the body is read (in memory up to kSpoolMemoryBytes, then in an unlinked
// temporary file) and sent once the body has ended.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>

#include "http/request.h"
#include "http/response_writer.h"
#include "linkapi/context.h"
#include "linkapi/keys.h"

namespace shortener::linkapi {

// A line holds one link of up to 1 MiB with the other fields, as the create's body: 6 MiB.
inline constexpr std::size_t kMaxImportLine = 6 * (1 << 20);
inline constexpr std::size_t kImportBatch = 500;
inline constexpr std::size_t kImportBatchBytes = 4 << 20;
inline constexpr std::size_t kSpoolMemoryBytes = 256 << 10;

// Reads the NDJSON body of `req` and answers it, for the admin key `key`.
asio::awaitable<void> ImportLinks(const LinkApiContext& ctx, const ApiKey& key, http::Request& req,
                                  http::ResponseWriter& w);

}  // namespace shortener::linkapi
