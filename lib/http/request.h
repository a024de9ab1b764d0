// An HTTP request as a handler sees it: the parsed head, the route variables filled in by the
// router, and the body as a stream. Handlers never see the socket.
// A request belongs to one connection task and is not shared between threads.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"

namespace http {

// The body of a request, read as a stream. Reading the first byte sends the interim
// "100 Continue" answer when the client asked for it.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to out.size() bytes. 0 means the body has ended. On failure (the client closed
  // before the announced length, a malformed chunked body) the error is the read error's text;
  // every later read fails the same way.
  virtual asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<char> out) = 0;
};

// A body of no bytes, for requests without one and for tests.
class EmptyBody final : public Body {
 public:
  asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<char>) override;
};

// A body held in memory, for tests and in-process callers.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<char> out) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

enum class ReadAllError { kRead, kTooLarge };
struct ReadAllFailure {
  ReadAllError kind;
  std::string text;  // the read error's text for kRead
};

// Reads the whole body, at most `limit` bytes. A body holding more than `limit` bytes fails with
// kTooLarge after reading limit + 1 bytes, never buffering more than that.
asio::awaitable<std::expected<std::string, ReadAllFailure>> ReadAll(Body& body, std::size_t limit);

// Name-value pairs in their order of appearance (form values, query values).
using Values = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // the request-target exactly as received
  std::string proto;   // "HTTP/1.1"
  int proto_major = 1;
  int proto_minor = 1;

  // The request-target taken apart. For the absolute form, scheme and authority are set.
  std::string scheme;
  std::string authority;
  std::string path;        // percent-decoded path
  std::string raw_path;    // the path as received, escapes intact
  std::string raw_query;   // everything after the first "?", as received
  bool has_query = false;  // the target held a "?"

  Headers headers;
  std::string host;             // the Host header (or the authority of an absolute target)
  std::int64_t content_length;  // -1 when unknown (chunked)
  std::string remote_addr;      // the client's address as "host:port"

  // Route variables set by the router, e.g. {"token", "AbCd"}.
  std::vector<std::pair<std::string, std::string>> vars;
  std::string_view Var(std::string_view name) const {
    for (const auto& [k, v] : vars) {
      if (k == name) return v;
    }
    return {};
  }

  // Never null: a request without a body has an EmptyBody.
  Body* body = nullptr;

  // Form values, gathered once on first use (see http/form.h).
  std::optional<Values> form;

  // Set by a handler that wants the connection closed after its answer (e.g. it refused a body
  // and left it unread); the server then adds "Connection: close".
  bool close_after_answer = false;

  // Run by the server once the answer is finished (e.g. to delete temporary files).
  std::vector<std::function<void()>> on_finish;

  Request() : content_length(0) {}

  // Makes this the fresh request that the connection's next head is parsed into: a new Request,
  // but for `body` and `remote_addr`, which belong to the connection rather than to one request.
  // The texts and lists a head fills hand their storage, emptied, to the new one, since a
  // connection's requests look alike (a member left off that list only loses its storage).
  void Reset() {
    Request fresh;
    fresh.body = body;
    fresh.remote_addr = std::move(remote_addr);
    using Moved = std::pair<std::string*, std::string*>;
    for (auto [to, from] : std::initializer_list<Moved>{{&fresh.method, &method},
                                                        {&fresh.target, &target},
                                                        {&fresh.proto, &proto},
                                                        {&fresh.scheme, &scheme},
                                                        {&fresh.authority, &authority},
                                                        {&fresh.path, &path},
                                                        {&fresh.raw_path, &raw_path},
                                                        {&fresh.raw_query, &raw_query},
                                                        {&fresh.host, &host}}) {
      from->clear();
      *to = std::move(*from);
    }
    headers.Clear();
    fresh.headers = std::move(headers);
    vars.clear();
    fresh.vars = std::move(vars);
    on_finish.clear();
    fresh.on_finish = std::move(on_finish);
    *this = std::move(fresh);
  }
};

}  // namespace http
