// Conditional request evaluation (RFC 7232 section 6 order) for answers that carry a
// modification time and never an entity tag. Pure: reads request headers only. Used by the
// file server for files and directory listings.
#pragma once

#include <time.h>

#include <ctime>
#include <string>
#include <string_view>

#include "http/request.h"

namespace http {

enum class Precondition {
  kProceed,      // send the answer
  kNotModified,  // answer 304
  kFailed,       // answer 412
};

struct PreconditionResult {
  Precondition outcome = Precondition::kProceed;
  // The Range header when it survives If-Range, else empty; only meaningful for kProceed.
  std::string range;
};

// `mtime` is the resource's modification time, compared in whole seconds; exactly the Unix epoch
// (how an unknown time reads) disables the If-Modified-Since and If-Unmodified-Since tests.
// If-Match other than "*" fails; without If-Match an earlier If-Unmodified-Since fails;
// If-None-Match "*" gives 304 for GET/HEAD and 412 otherwise, while entity tags never match and
// then If-Modified-Since is skipped; otherwise If-Modified-Since not earlier than mtime gives 304
// (GET/HEAD only). Unreadable dates are ignored.
PreconditionResult CheckPreconditions(const Request& req, const timespec& mtime);

// Only the If-Modified-Since test: true when the answer should be 304.
bool NotModifiedSince(const Request& req, const timespec& mtime);

// For an answer that carries the entity tag `tag` (quotes included): whether any If-None-Match
// field names it, compared weakly (a "W/" in front is ignored), or is "*". A value that is not
// a list of entity tags names nothing from where it stops being one. The caller answers 304.
bool IfNoneMatchNames(const Request& req, std::string_view tag);

// Whether `mtime` is exactly the Unix epoch, which is sent and compared as "no time known".
bool IsEpoch(const timespec& mtime);

}  // namespace http
