/*
 * Turns the body of a create request into a CreateRequest, or into the first refusal met, which
 * carries the problem type and a detail text for the answer. ParseCreateRequest walks the fields
 * once, checking and storing each by name, and looks for a missing url only after the walk. It
 * asks nothing of a database or a clock: the current time comes in as an argument.
 */
#include "linkapi/create_request.h"

#include <nlohmann/json.hpp>

#include "linkapi/alias.h"

namespace shortener::linkapi {

namespace {

std::unexpected<Refusal> Refuse(const ProblemType& type, std::string detail) {
  return std::unexpected(Refusal{type, std::move(detail)});
}

}  // namespace

std::expected<CreateRequest, Refusal> ParseCreateRequest(std::string_view body, Micros now) {
  // No exceptions: a parse failure gives a discarded value. Invalid UTF-8 in a string is a
  // parse failure too, so every text below is UTF-8.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Refuse(problem::kInvalidJson, "the body is not valid JSON");
  if (!j.is_object()) return Refuse(problem::kInvalidJson, "the body is not a JSON object");
  CreateRequest r;
  bool have_url = false;
  // This JSON type keeps its fields sorted by name, so with several faults the one reported
  // follows that order, not the body's: {"url": 5, "alias": 7} is refused for the alias.
  for (const auto& [name, value] : j.items()) {
    if (name == "url") {
      if (!value.is_string()) return Refuse(problem::kInvalidField, "url is not a string");
      r.url = value.get<std::string>();
      have_url = true;
    } else if (name == "alias") {
      if (value.is_null()) continue;
      if (!value.is_string()) return Refuse(problem::kInvalidField, "alias is not a string");
      std::string alias = value.get<std::string>();
      switch (CheckAlias(alias)) {
        case AliasCheck::kOk:
          break;
        case AliasCheck::kInvalid:
          return Refuse(problem::kInvalidAlias,
                        "an alias is 1 to 64 characters of A-Z, a-z, 0-9 and -");
        case AliasCheck::kReserved:
          return Refuse(problem::kReservedAlias, "\"" + alias + "\" is a path of the service");
      }
      r.alias = std::move(alias);
    } else if (name == "expires_at") {
      if (value.is_null()) continue;
      if (!value.is_string()) return Refuse(problem::kInvalidField, "expires_at is not a string");
      auto t = ParseRfc3339(value.get_ref<const std::string&>());
      if (!t && t.error() == TimeFault::kOutOfRange) {
        return Refuse(problem::kInvalidExpiry, "expires_at is, in UTC, outside " +
                                                   std::string(kStoredRange) +
                                                   ", the times a link can keep");
      }
      if (!t) return Refuse(problem::kInvalidExpiry, "expires_at is not an RFC 3339 time");
      // An expiry equal to now counts as passed.
      if (*t <= now) return Refuse(problem::kInvalidExpiry, "expires_at has passed");
      r.expires_at = *t;
    } else if (name == "max_visits") {
      if (value.is_null()) continue;
      // 5.0 is a number but not an integer, so it gets the max_visits problem, while "5" in quotes
      // gets the general field problem. An integer too big for 64 bits is parsed as a float and
      // ends here too.
      if (!value.is_number_integer()) {
        return Refuse(value.is_number() ? problem::kInvalidMaxVisits : problem::kInvalidField,
                      "max_visits is not a whole number");
      }
      // The parser stores non-negative integers as unsigned and negative ones as signed. Reading
      // each in its own type keeps 2^63 from appearing negative and -1 from appearing huge.
      bool positive = value.is_number_unsigned() ? value.get<std::uint64_t>() >= 1
                                                 : value.get<std::int64_t>() >= 1;
      // The upper bound needs testing only for unsigned values: 2^63 - 1 passes and 2^63 is
      // refused.
      if (!positive || (value.is_number_unsigned() &&
                        value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        return Refuse(problem::kInvalidMaxVisits, "max_visits is not from 1 to 2^63 - 1");
      }
      r.max_visits = value.get<std::uint64_t>();
    } else {
      return Refuse(problem::kInvalidField, "unknown field \"" + name + "\"");
    }
  }
  // Reached only when every field present was accepted, so an unknown field is reported before a
  // missing url.
  if (!have_url) return Refuse(problem::kInvalidField, "url is required");
  return r;
}

}  // namespace shortener::linkapi
