// The request-head parser on arbitrary bytes. The first byte picks the head budget (small, so
// that "too large" is reached), the second seeds the split points; the rest is the stream. The
// stream is parsed whole on one parser and in growing prefixes on another, as the connection
// feeds it; both must reach the same verdict and the same request. An accepted head must hold
// only valid header names and values free of CR, LF and NUL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "http/request_parser.h"

namespace {

struct Outcome {
  http::RequestParser::Status status;
  http::HeadError error;
  std::size_t head_size;
  bool chunked;
  bool wants_close;
  bool keep_alive_10;
};

Outcome Capture(const http::RequestParser& p, http::RequestParser::Status s) {
  const bool done = s == http::RequestParser::Status::kDone;
  return {s,
          p.Error(),
          done ? p.HeadSize() : 0,
          done && p.Chunked(),
          done && p.WantsClose(),
          done && p.WantsKeepAlive10()};
}

bool SameOutcome(const Outcome& a, const Outcome& b) {
  return a.status == b.status && a.error == b.error && a.head_size == b.head_size &&
         a.chunked == b.chunked && a.wants_close == b.wants_close &&
         a.keep_alive_10 == b.keep_alive_10;
}

bool SameRequest(const http::Request& a, const http::Request& b) {
  if (a.method != b.method || a.target != b.target || a.proto != b.proto ||
      a.proto_major != b.proto_major || a.proto_minor != b.proto_minor || a.scheme != b.scheme ||
      a.authority != b.authority || a.path != b.path || a.raw_path != b.raw_path ||
      a.raw_query != b.raw_query || a.has_query != b.has_query || a.host != b.host ||
      a.content_length != b.content_length) {
    return false;
  }
  const auto& fa = a.headers.Fields();
  const auto& fb = b.headers.Fields();
  if (fa.size() != fb.size()) return false;
  for (std::size_t i = 0; i < fa.size(); ++i) {
    if (fa[i].name != fb[i].name || fa[i].value != fb[i].value) return false;
  }
  return true;
}

void CheckAccepted(std::string_view data, const Outcome& o, const http::Request& req) {
  FUZZ_CHECK(o.head_size > 0 && o.head_size <= data.size());
  FUZZ_CHECK(data[o.head_size - 1] == '\n');
  FUZZ_CHECK(o.error == http::HeadError::kNone);
  FUZZ_CHECK(req.content_length >= -1);
  FUZZ_CHECK((req.content_length == -1) == o.chunked);
  FUZZ_CHECK(!req.headers.Has("Transfer-Encoding"));
  FUZZ_CHECK(!req.method.empty() && http::ValidHeaderName(req.method));
  for (const auto& f : req.headers.Fields()) {
    FUZZ_CHECK(http::ValidHeaderName(f.name));
    FUZZ_CHECK(f.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  FUZZ_CHECK(req.host.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = 64 + static_cast<std::size_t>(bytes[0]) * 16;
  fuzz::Splitter splitter(bytes[1]);
  const std::string_view data = fuzz::AsView(bytes + 2, size - 2);

  http::RequestParser whole(limit);
  http::Request whole_req;
  const Outcome a = Capture(whole, whole.Parse(data, whole_req));
  switch (a.status) {
    case http::RequestParser::Status::kDone:
      CheckAccepted(data, a, whole_req);
      break;
    case http::RequestParser::Status::kError:
      FUZZ_CHECK(a.error != http::HeadError::kNone);
      FUZZ_CHECK(http::RefusalAnswer(a.error).starts_with("HTTP/1.1 "));
      FUZZ_CHECK(a.error != http::HeadError::kTooLarge || data.size() >= limit);
      break;
    case http::RequestParser::Status::kNeedMore:
      FUZZ_CHECK(data.size() < limit);
      break;
  }

  // The same stream arriving in pieces; the bytes of a finished head are not parsed again.
  http::RequestParser split(limit);
  http::Request split_req;
  std::size_t have = 0;
  http::RequestParser::Status s = http::RequestParser::Status::kNeedMore;
  while (have < data.size()) {
    have += std::min(splitter.Next(48), data.size() - have);
    s = split.Parse(data.substr(0, have), split_req);
    if (s != http::RequestParser::Status::kNeedMore) break;
  }
  if (data.empty()) s = split.Parse(data, split_req);
  const Outcome b = Capture(split, s);
  FUZZ_CHECK(SameOutcome(a, b));
  if (a.status == http::RequestParser::Status::kDone) FUZZ_CHECK(SameRequest(whole_req, split_req));

  // A finished parser keeps its verdict; after Reset it parses the stream afresh, identically.
  FUZZ_CHECK(split.Parse(data, split_req) == b.status);
  split.Reset();
  http::Request again_req;
  const Outcome c = Capture(split, split.Parse(data, again_req));
  FUZZ_CHECK(SameOutcome(a, c));
  if (a.status == http::RequestParser::Status::kDone) FUZZ_CHECK(SameRequest(whole_req, again_req));
  return 0;
}
