// The error answers of the link-management API: "application/problem+json" bodies in the form
// of RFC 9457, {"type", "title", "status", "detail"}. Each kind of error has one stable `type`,
// a path below /api/v1/problems/, which clients may match on; `title` is fixed per type and
// `detail` says what was wrong with this request. Every type is listed here and nowhere else.
// Answers carry "Cache-Control: no-store".
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "http/response.h"

namespace shortener::linkapi {

struct ProblemType {
  std::string_view slug;  // the last segment of the type: "alias-taken"
  int status;
  std::string_view title;
};

inline constexpr std::string_view kProblemBase = "/api/v1/problems/";

namespace problem {
// Keys and scopes.
inline constexpr ProblemType kUnauthorized{"unauthorized", 401, "A valid API key is required"};
inline constexpr ProblemType kForbidden{"forbidden", 403, "The key's scope does not allow this"};
// The request.
inline constexpr ProblemType kInvalidJson{"invalid-json", 400, "The body is not valid JSON"};
inline constexpr ProblemType kInvalidField{"invalid-field", 400,
                                           "A field is missing, unknown or of the wrong type"};
inline constexpr ProblemType kUnsupportedMediaType{"unsupported-media-type", 415,
                                                   "The body must be application/json"};
inline constexpr ProblemType kBodyTooLarge{"body-too-large", 413, "The body is too large"};
inline constexpr ProblemType kMethodNotAllowed{"method-not-allowed", 405,
                                               "The method is not allowed here"};
inline constexpr ProblemType kInvalidQuery{"invalid-query", 400,
                                           "A query parameter is unknown or malformed"};
inline constexpr ProblemType kInvalidCursor{"invalid-cursor", 400, "The cursor is not valid"};
// The link.
inline constexpr ProblemType kInvalidUrl{"invalid-url", 400, "The url is not a valid link"};
inline constexpr ProblemType kLinkNotAllowed{"link-not-allowed", 400,
                                             "The link may not be shortened here"};
inline constexpr ProblemType kInvalidAlias{"invalid-alias", 400,
                                           "The alias is not 1 to 64 token characters"};
inline constexpr ProblemType kReservedAlias{"reserved-alias", 400, "The alias is reserved"};
inline constexpr ProblemType kAliasTaken{"alias-taken", 409, "The alias is taken"};
inline constexpr ProblemType kInvalidExpiry{"invalid-expiry", 400,
                                            "expires_at is not a future RFC 3339 time"};
inline constexpr ProblemType kInvalidMaxVisits{"invalid-max-visits", 400,
                                               "max_visits is not a whole number from 1"};
inline constexpr ProblemType kMaxVisitsUnavailable{"max-visits-unavailable", 400,
                                                   "Visits of this link are not counted"};
inline constexpr ProblemType kLinkRefused{"link-refused", 400, "The database refused the link"};
inline constexpr ProblemType kNotFound{"not-found", 404, "No such link"};
// The service.
inline constexpr ProblemType kRateLimited{"rate-limited", 429, "Too many links created"};
inline constexpr ProblemType kNoFreeToken{"no-free-token", 500, "No free short token was found"};
inline constexpr ProblemType kUnavailable{"unavailable", 503, "The database is unavailable"};

inline constexpr std::array kAll = {
    kUnauthorized,         kForbidden,    kInvalidJson,      kInvalidField,
    kUnsupportedMediaType, kBodyTooLarge, kMethodNotAllowed, kInvalidQuery,
    kInvalidCursor,        kInvalidUrl,   kLinkNotAllowed,   kInvalidAlias,
    kReservedAlias,        kAliasTaken,   kInvalidExpiry,    kInvalidMaxVisits,
    kMaxVisitsUnavailable, kLinkRefused,  kNotFound,         kRateLimited,
    kNoFreeToken,          kUnavailable};
}  // namespace problem

// "/api/v1/problems/alias-taken".
std::string ProblemTypeUri(const ProblemType& type);

// The JSON body of a problem (one line, no trailing line feed).
std::string ProblemBody(const ProblemType& type, std::string_view detail);

// Answers with the problem: its status, Content-Type application/problem+json, no-store. A 401
// also gets "WWW-Authenticate: Bearer", a 503 "Retry-After: 1".
asio::awaitable<void> AnswerProblem(http::ResponseWriter& w, const ProblemType& type,
                                    std::string_view detail);

}  // namespace shortener::linkapi
