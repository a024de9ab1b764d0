// The rules for a token the client chooses (an alias): 1 to kMaxTokenBytes characters, each
// from the token alphabet (store/random.h), letter case counting, and not one of the reserved
// words: the first path segment of every fixed route of the service, and of the operator
// listener, compared without letter case ("Stats" would read as the stats page to people).
// A four-character alias is an ordinary token: a random draw can never take it afterwards, since
// the draw checks the store like any other.
#pragma once

#include <array>
#include <string_view>

namespace shortener::linkapi {

inline constexpr std::array<std::string_view, 8> kReservedAliases = {
    "stats", "about", "api", "static", "healthz", "readyz", "metrics", "takedowns"};

enum class AliasCheck { kOk, kInvalid, kReserved };

AliasCheck CheckAlias(std::string_view alias);

// Whether `token` could be a stored token at all (1 to 64 alphabet characters), so a lookup of
// anything else can answer 404 without asking the database.
bool IsTokenText(std::string_view token);

}  // namespace shortener::linkapi
