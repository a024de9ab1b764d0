// The request's form values, as a page handler reads a submitted field.
//
// ParseForm gathers req.form once, on first use, and never reports a problem:
//  1. a body of media type application/x-www-form-urlencoded (case-insensitive, parameters
//     ignored), for the methods POST, PUT and PATCH, read up to kMaxFormBody bytes: its pairs
//     first. A longer body contributes nothing, is left partly unread and
//     sets req.close_after_answer;
//  2. then the query's pairs;
//  3. or, for multipart/form-data with a boundary (any method), the query's pairs and then the
//     non-file fields (see http/multipart.h). Temporary files are deleted by req.on_finish.
// Any other body contributes nothing. Pairs follow url::ParseQuery. A request belongs to one
// task, so none of this locks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.h"  // also asio::awaitable, after the standard headers

namespace http {

inline constexpr std::size_t kMaxFormBody = 10 * 1024 * 1024;  // 10,485,760

asio::awaitable<void> ParseForm(Request& req);

// The first value of `name` after ParseForm, or the empty text.
asio::awaitable<std::string> FormValue(Request& req, std::string_view name);

}  // namespace http
