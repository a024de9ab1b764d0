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
//
// A pair takes 64 bytes to keep however short it is, so a body of tiny pairs ("a&a&...") could
// cost thirty times its size. The pairs decoded from the body and the query are therefore kept
// only while they fit in the bytes of those texts plus kFormSlack (counting each pair's own
// size and its texts' heap bytes): a form never takes more to keep than it took to send, plus
// 64 KiB. From the first pair that does not fit, every later pair is dropped, multipart fields
// included, so req.form is always a prefix of the whole. The one exception is the field that
// FormValue was asked for when it gathered the form: its first value is kept wherever it
// stands, so that FormValue's answer never depends on the bound. Ordinary forms never reach it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.h"  // also asio::awaitable, after the standard headers

namespace http {

inline constexpr std::size_t kMaxFormBody = 10 * 1024 * 1024;  // 10,485,760
inline constexpr std::size_t kFormSlack = 64 * 1024;

asio::awaitable<void> ParseForm(Request& req);

// The first value of `name` after gathering the form (as ParseForm, keeping `name`'s first
// value even past the bound), or the empty text.
asio::awaitable<std::string> FormValue(Request& req, std::string_view name);

}  // namespace http
