/*
 * Turns the outcome of key authentication into either the key for the calling handler or a problem
 * answer, with a detail text for each kind of failure.
 */
#include "linkapi/context.h"

#include "linkapi/problem.h"

namespace shortener::linkapi {

asio::awaitable<std::optional<ApiKey>> RequireKey(const LinkApiContext& ctx,
                                                  const http::Request& req,
                                                  http::ResponseWriter& w) {
  auto key = co_await ctx.keys.Authenticate(req.headers);
  if (key) co_return std::move(*key);
  switch (key.error()) {
    case AuthFailure::kMissing:
      co_await AnswerProblem(w, problem::kUnauthorized,
                             "send the key as \"Authorization: Bearer <key>\"");
      break;
    case AuthFailure::kRejected:
      co_await AnswerProblem(w, problem::kUnauthorized, "the key is unknown or revoked");
      break;
    case AuthFailure::kUnavailable:
      co_await AnswerProblem(w, problem::kUnavailable, "the key could not be checked; try again");
      break;
  }
  // The answer is already written at this point, so a caller that gets nullopt must stop and write
  // nothing more to w.
  co_return std::nullopt;
}

}  // namespace shortener::linkapi
