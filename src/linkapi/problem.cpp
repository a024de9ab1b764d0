#include "linkapi/problem.h"

#include <nlohmann/json.hpp>

namespace shortener::linkapi {

std::string ProblemTypeUri(const ProblemType& type) {
  return std::string(kProblemBase) + std::string(type.slug);
}

std::string ProblemBody(const ProblemType& type, std::string_view detail) {
  nlohmann::json j = {{"type", ProblemTypeUri(type)},
                      {"title", type.title},
                      {"status", type.status},
                      {"detail", detail}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> AnswerProblem(http::ResponseWriter& w, const ProblemType& type,
                                    std::string_view detail) {
  w.Header().Set("Content-Type", "application/problem+json");
  w.Header().Set("Cache-Control", "no-store");
  if (type.status == 401) w.Header().Set("WWW-Authenticate", "Bearer");
  if (type.status == 503) w.Header().Set("Retry-After", "1");
  w.WriteHeader(type.status);
  std::string body = ProblemBody(type, detail);
  co_await w.Write(body);
}

}  // namespace shortener::linkapi
