// The body of POST /api/v1/links, read and checked before anything is asked of the database:
//
//   {"url": "https://…", "alias": "my-link", "expires_at": "2030-01-01T00:00:00Z",
//    "max_visits": 100}
//
// `url` is required (a string); the others are optional, and null counts as absent. Any other
// field, a value of another type, or a body that is not one JSON object is refused. The alias
// must pass CheckAlias (alias.h), expires_at must be an RFC 3339 time after `now` that the
// database can store (time.h), max_visits a whole number from 1 to 2^63 - 1. The acceptance rule of
// the link itself is the store's, checked later.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "linkapi/problem.h"
#include "linkapi/time.h"

namespace shortener::linkapi {

struct CreateRequest {
  std::string url;
  std::optional<std::string> alias;
  std::optional<Micros> expires_at;
  std::optional<std::uint64_t> max_visits;
};

struct Refusal {
  ProblemType type;
  std::string detail;
};

std::expected<CreateRequest, Refusal> ParseCreateRequest(std::string_view body, Micros now);

}  // namespace shortener::linkapi
