// The cursor of GET /api/v1/links: where the next page starts. It holds the id of the last link
// of the page (pages run newest first, by redirects.id, so the next page is the links below it),
// and is handed out as base64url text that clients pass back as it is; its form is not part of
// the API. Keyset paging: links made while a client pages never shift a page, so none is
// skipped or repeated; newer ones are simply not in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shortener::linkapi {

std::string EncodeCursor(std::uint64_t last_id);
// nullopt for text that no EncodeCursor made.
std::optional<std::uint64_t> DecodeCursor(std::string_view cursor);

}  // namespace shortener::linkapi
