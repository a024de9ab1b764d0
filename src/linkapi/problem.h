// The error answers of the link-management API: "application/problem+json" bodies in the form
// of RFC 9457, {"type", "title", "status", "detail"}. Each kind of error has one stable `type`,
// a path below /api/v1/problems/, which clients may match on; `title` is fixed per type and
// `detail` says what was wrong with this request. Every type is listed here and nowhere else.
// Answers carry "Cache-Control: no-store". Each type's path answers GET with a short page that
// explains it (ProblemPage), as RFC 9457 asks of a type that is a URI.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace shortener::linkapi {

struct ProblemType {
  std::string_view slug;  // the last segment of the type: "alias-taken"
  int status;
  std::string_view title;
  std::string_view about;  // what it means and what to do, for the type's page
};

inline constexpr std::string_view kProblemBase = "/api/v1/problems/";

namespace problem {
// Keys and scopes.
inline constexpr ProblemType kUnauthorized{
    "unauthorized", 401, "A valid API key is required",
    "The request carried no API key, or one that is unknown or revoked. Send the key as "
    "\"Authorization: Bearer <key>\"; keys are made by the operator with scripts/keys."};
inline constexpr ProblemType kForbidden{
    "forbidden", 403, "The key's scope does not allow this",
    "The key is valid, but its scope does not allow the request: only manage and admin keys "
    "disable links, and only admin keys export, import, or act on links made by other keys."};
// The request.
inline constexpr ProblemType kInvalidJson{
    "invalid-json", 400, "The body is not valid JSON",
    "The body is not one JSON object in UTF-8. Send a single JSON object."};
inline constexpr ProblemType kInvalidField{
    "invalid-field", 400, "A field is missing, unknown or of the wrong type",
    "A field the route needs is missing, a field is not one it knows, or a value has another "
    "JSON type than the route takes; the detail names the field."};
inline constexpr ProblemType kUnsupportedMediaType{
    "unsupported-media-type", 415, "The body is not of the media type this route reads",
    "The Content-Type of the request does not name what the route reads: application/json for "
    "POST /api/v1/links, application/x-ndjson (or application/jsonl) for POST /api/v1/import. "
    "The detail names the one to send."};
inline constexpr ProblemType kBodyTooLarge{
    "body-too-large", 413, "The body is too large",
    "The body is longer than the route reads: at most 6 MiB (6,291,456 bytes) for POST "
    "/api/v1/links. The body is not read to its end, and the connection is closed."};
inline constexpr ProblemType kMethodNotAllowed{
    "method-not-allowed", 405, "The method is not allowed here",
    "The route does not take this method; the Allow header lists those it does."};
inline constexpr ProblemType kInvalidQuery{
    "invalid-query", 400, "A query parameter is unknown or malformed",
    "A query parameter is not one the route knows, or its value is malformed (limit is a whole "
    "number from 1 to 1000)."};
inline constexpr ProblemType kInvalidCursor{
    "invalid-cursor", 400, "The cursor is not valid",
    "The cursor is not one the service gave. Pass next_cursor back exactly as it came."};
// The link.
inline constexpr ProblemType kInvalidUrl{
    "invalid-url", 400, "The url is not a valid link",
    "The url is not an absolute link the service accepts, or it is longer than 1 MiB; the "
    "detail says what is wrong with it."};
inline constexpr ProblemType kLinkNotAllowed{
    "link-not-allowed", 400, "The link may not be shortened here",
    "The link policy of this service refuses the link; the detail says why."};
inline constexpr ProblemType kInvalidAlias{
    "invalid-alias", 400, "The alias is not 1 to 64 token characters",
    "An alias is 1 to 64 characters of A-Z, a-z, 0-9 and -."};
inline constexpr ProblemType kReservedAlias{
    "reserved-alias", 400, "The alias is reserved",
    "The alias is the first path segment of one of the service's own routes (such as stats, "
    "about, api or static), in some letter case. Choose another alias."};
inline constexpr ProblemType kAliasTaken{
    "alias-taken", 409, "The alias is taken",
    "A link with this token is stored already. Choose another alias."};
inline constexpr ProblemType kInvalidExpiry{
    "invalid-expiry", 400, "expires_at is not a future RFC 3339 time",
    "expires_at is not an RFC 3339 time, has passed, or lies outside the times a link can "
    "keep: in UTC, 1000-01-01T00:00:00Z to 9999-12-31T23:59:59.999999Z. Nothing was stored."};
inline constexpr ProblemType kInvalidMaxVisits{"invalid-max-visits", 400,
                                               "max_visits is not a whole number from 1",
                                               "max_visits is a whole number from 1 to 2^63 - 1."};
inline constexpr ProblemType kMaxVisitsUnavailable{
    "max-visits-unavailable", 400, "Visits of this link are not counted",
    "This service does not count visits (SHORTENER_VISITS is off), so a link cannot have a cap "
    "on them."};
inline constexpr ProblemType kLinkRefused{
    "link-refused", 400, "The database refused the link",
    "The database refused to store the link (a rule of the operator's, for instance). Nothing "
    "was stored; sending the same link again will not help."};
inline constexpr ProblemType kNotFound{
    "not-found", 404, "No such link",
    "No link has this token, or the key may not see it: a link of another key reads as one "
    "that does not exist. A token is used exactly as sent: one with a \"/\" in it, or an empty "
    "one, names no link."};
inline constexpr ProblemType kNoSuchPath{
    "no-such-path", 404, "Nothing of the API is at this path",
    "The path names no route or problem type of the API. Paths are taken as sent: one that is "
    "not in canonical form (a doubled slash, a dot segment, an encoded slash) is answered with "
    "this, never redirected."};
// The service.
inline constexpr ProblemType kRateLimited{
    "rate-limited", 429, "Too many links created",
    "Too many links were created from this address within the service's limit. Wait as many "
    "seconds as Retry-After says."};
inline constexpr ProblemType kNoFreeToken{
    "no-free-token", 500, "No free short token was found",
    "No unused short token was found in the draws allowed, or the system's randomness failed. "
    "Nothing was stored; send the request again."};
inline constexpr ProblemType kUnavailable{
    "unavailable", 503, "The database is unavailable",
    "The database could not be reached, or failed, before the request was done. Send it again "
    "after as many seconds as Retry-After says."};

inline constexpr std::array kAll = {
    kUnauthorized,         kForbidden,    kInvalidJson,      kInvalidField,
    kUnsupportedMediaType, kBodyTooLarge, kMethodNotAllowed, kInvalidQuery,
    kInvalidCursor,        kInvalidUrl,   kLinkNotAllowed,   kInvalidAlias,
    kReservedAlias,        kAliasTaken,   kInvalidExpiry,    kInvalidMaxVisits,
    kMaxVisitsUnavailable, kLinkRefused,  kNotFound,         kNoSuchPath,
    kRateLimited,          kNoFreeToken,  kUnavailable};

// The type whose slug is `slug`, if any.
std::optional<ProblemType> Find(std::string_view slug);
}  // namespace problem

// "/api/v1/problems/alias-taken".
std::string ProblemTypeUri(const ProblemType& type);

// The JSON body of a problem (one line, no trailing line feed).
std::string ProblemBody(const ProblemType& type, std::string_view detail);

// Answers with the problem: its status, Content-Type application/problem+json, no-store. A 401
// also gets "WWW-Authenticate: Bearer", a 503 "Retry-After: 1".
asio::awaitable<void> AnswerProblem(http::ResponseWriter& w, const ProblemType& type,
                                    std::string_view detail);

// The page of `type` (text/html): its title, status and what it means.
std::string ProblemPageHtml(const ProblemType& type);

// GET and HEAD of /api/v1/problems/{slug}: the type's page, without a key (it names no secret);
// the no-such-path problem for a slug that is no type, method-not-allowed for another method.
asio::awaitable<void> ProblemPage(http::Request& req, http::ResponseWriter& w);

}  // namespace shortener::linkapi
