/*
 * Turns the bytes of one request head into a Request, or into the error whose raw answer
 * RefusalAnswer builds. Parse only looks for line ends, resuming where the previous call stopped,
 * and once it meets the empty line it hands the whole head to ParseHead. ParseHead runs
 * ParseRequestLine, collects the fields, lets ParseFraming settle how the body is delimited, and
 * then checks version, host, names and values. The outcome stays in the parser's members, so Reset
 * must run before the next request is parsed.
 */
#include "http/request_parser.h"

#include <cstring>

#include "text/ascii.h"
#include "url/url.h"

namespace http {
namespace {

constexpr std::string_view kRefusalHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The line ending at `end` (the index of its "\n"), without its "\r".
std::string_view LineBefore(std::string_view data, std::size_t start, std::size_t end) {
  // At most one "\r" is dropped, and the guard keeps an empty line from looking at the byte before
  // `start`. "\r\n" and a bare "\n" both give an empty line.
  if (end > start && data[end - 1] == '\r') --end;
  return data.substr(start, end - start);
}

bool ValidHostByte(unsigned char c) {
  if (text::IsAlnum(c)) return true;
  // strchr also finds the terminating zero of its string, so a zero byte would pass without the
  // second test.
  return std::strchr("!$%&'()*+,-.:;=[]_~", c) != nullptr && c != 0;
}

// An empty host passes: an empty Host field is accepted, unlike a missing one.
bool ValidHost(std::string_view host) {
  for (unsigned char c : host) {
    if (!ValidHostByte(c)) return false;
  }
  return true;
}

// A header value may hold any byte but the control bytes other than the horizontal tab.
bool ValidHeaderValue(std::string_view value) {
  // The bytes are read as unsigned so that 0x80 and above pass; as a signed char they would be
  // negative and count as control bytes.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool ParseVersion(std::string_view v, int& major, int& minor) {
  if (v == "HTTP/1.1") {
    major = minor = 1;
    return true;
  }
  if (v == "HTTP/1.0") {
    major = 1;
    minor = 0;
    return true;
  }
  // The size test comes first because the fixed positions 5 to 7 are read after it. "HTTP/2.0" is
  // well formed here and gives 2 and 0; ParseHead refuses it later as unsupported.
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// Decimal digits only, at most 2^63 - 1.
bool ParseLength(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, so `n` never overflows. With n = 922337203685477580, a further 7
    // gives exactly the maximum and passes, while for an 8 the bound drops to 922337203685477579
    // and the number is refused.
    if (n > (static_cast<std::uint64_t>(INT64_MAX) - (c - '0')) / 10) return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = static_cast<std::int64_t>(n);
  return true;
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!text::IsTokenChar(c)) return false;
  }
  return true;
}

bool ListHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    // Without a comma `comma` is npos, and substr then takes the whole rest as the last element.
    if (EqualFold(text::TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool HeaderValuesContainToken(const Headers& headers, std::string_view name,
                              std::string_view token) {
  for (const auto& f : headers.Fields()) {
    if (EqualFold(f.name, name) && ListHasToken(f.value, token)) return true;
  }
  return false;
}

std::string RefusalAnswer(HeadError error) {
  std::string_view detail;
  int code = 400;
  std::string_view reason = "Bad Request";
  switch (error) {
    case HeadError::kTooLarge:
      code = 431;
      reason = "Request Header Fields Too Large";
      break;
    case HeadError::kUnsupportedTransferEncoding: {
      // Returned apart from the others because its body is not a repeat of the status line's text.
      std::string out = "HTTP/1.1 501 Not Implemented";
      out.append(kRefusalHeaders);
      out.append("Unsupported transfer encoding");
      return out;
    }
    case HeadError::kUnsupportedVersion:
      code = 505;
      reason = "HTTP Version Not Supported";
      detail = "unsupported protocol version";
      break;
    case HeadError::kMissingHost:
      detail = "missing required Host header";
      break;
    case HeadError::kMalformedHost:
      detail = "malformed Host header";
      break;
    case HeadError::kInvalidHeaderName:
      detail = "invalid header name";
      break;
    case HeadError::kInvalidHeaderValue:
      detail = "invalid header value";
      break;
    case HeadError::kNone:
    case HeadError::kBadRequest:
      break;
  }
  // `text` is written twice, in the status line and as the body: kUnsupportedVersion gives "505
  // HTTP Version Not Supported: unsupported protocol version" in both places.
  std::string text = std::to_string(code);
  text.push_back(' ');
  text.append(reason);
  if (!detail.empty()) {
    text.append(": ");
    text.append(detail);
  }
  std::string out = "HTTP/1.1 ";
  out.append(text);
  out.append(kRefusalHeaders);
  out.append(text);
  return out;
}

void RequestParser::Reset() {
  scanned_ = 0;
  line_start_ = 0;
  have_request_line_ = false;
  head_size_ = 0;
  error_ = HeadError::kNone;
  chunked_ = false;
  framing_suspect_ = false;
  wants_close_ = false;
  wants_keep_alive_10_ = false;
}

RequestParser::Status RequestParser::Parse(std::string_view data, Request& req) {
  // Both outcomes stick until Reset: a refused head stays refused, and after kDone more body bytes
  // neither parse the head again nor touch `req`.
  if (error_ != HeadError::kNone) return Status::kError;
  if (head_size_ != 0) return Status::kDone;
  // Only the first `limit_` bytes can belong to an acceptable head.
  const std::size_t end = std::min(data.size(), limit_);
  while (scanned_ < end) {
    const void* nl = std::memchr(data.data() + scanned_, '\n', end - scanned_);
    if (nl == nullptr) {
      // `line_start_` stays put, so the unfinished line is taken whole from `data` once its "\n"
      // arrives in a later call.
      scanned_ = end;
      break;
    }
    std::size_t pos = static_cast<const char*>(nl) - data.data();
    std::string_view line = LineBefore(data, line_start_, pos);
    scanned_ = pos + 1;
    line_start_ = pos + 1;
    if (!have_request_line_) {
      if (line.empty()) return Fail(HeadError::kBadRequest);
      have_request_line_ = true;
      continue;
    }
    if (line.empty()) {
      // A non-zero size is what marks the head as done, so it goes back to 0 when ParseHead
      // refuses.
      head_size_ = pos + 1;
      HeadError e = ParseHead(data.substr(0, head_size_), req);
      if (e != HeadError::kNone) {
        head_size_ = 0;
        return Fail(e);
      }
      return Status::kDone;
    }
  }
  // Reached only when no complete head lies within the limit. A head that ends exactly at byte
  // `limit_` has already returned kDone above.
  if (data.size() >= limit_) return Fail(HeadError::kTooLarge);
  return Status::kNeedMore;
}

HeadError RequestParser::ParseHead(std::string_view head, Request& req) {
  std::size_t nl = head.find('\n');
  if (HeadError e = ParseRequestLine(LineBefore(head, 0, nl), req); e != HeadError::kNone) {
    return e;
  }

  req.headers.Clear();
  // A field is added once the next line shows that no folded continuation follows. Its name
  // and value are read where they are in the head; only a folded value is put together.
  std::string_view name;
  std::string_view value;
  std::string folded;
  bool is_folded = false;
  bool pending = false;
  std::size_t start = nl + 1;
  for (;;) {
    // The search always succeeds, since Parse passes a head that ends with its empty line, and
    // that line breaks the loop.
    std::size_t end = head.find('\n', start);
    std::string_view line = LineBefore(head, start, end);
    start = end + 1;
    if (line.empty()) break;
    if (text::IsBlank(line.front())) {
      // An obsolete line folding continues the previous field's value.
      if (!pending) return HeadError::kBadRequest;
      std::string_view more = text::TrimBlanks(line);
      if (!more.empty()) {
        if (!is_folded) {
          // `value` is a view into the head and cannot grow, so the first continuation copies it.
          // "X: a" followed by "  b" gives "a b"; a continuation of blanks alone adds nothing.
          folded.assign(value);
          is_folded = true;
        }
        folded.push_back(' ');
        folded.append(more);
      }
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeadError::kBadRequest;
    // The previous field must be added before `name` and `value` are overwritten with the new one.
    if (pending) req.headers.Add(name, is_folded ? std::string_view(folded) : value);
    name = line.substr(0, colon);
    value = text::TrimBlanks(line.substr(colon + 1));
    is_folded = false;
    pending = true;
  }
  if (pending) req.headers.Add(name, is_folded ? std::string_view(folded) : value);

  // Framing comes before the version test, so an HTTP/2.0 head with an unsupported transfer coding
  // is answered 501, not 505.
  if (HeadError e = ParseFraming(req); e != HeadError::kNone) return e;
  if (req.proto_major != 1) return HeadError::kUnsupportedVersion;

  const std::string* host = nullptr;
  int hosts = 0;
  for (const auto& f : req.headers.Fields()) {
    if (EqualFold(f.name, "Host")) {
      // The pointer is taken after ParseFraming has done its removals; the field list must not
      // change while `host` is in use.
      if (hosts++ == 0) host = &f.value;
    }
  }
  const bool at_least_11 = req.proto_minor >= 1;
  if (at_least_11 && hosts == 0 && req.method != "CONNECT") return HeadError::kMissingHost;
  if (hosts > 1) return HeadError::kBadRequest;
  if (host != nullptr && !ValidHost(*host)) return HeadError::kMalformedHost;
  for (const auto& f : req.headers.Fields()) {
    // Names were cut at the colon without trimming, so "Name : v" keeps its blank and is refused
    // here.
    if (!ValidHeaderName(f.name)) return HeadError::kInvalidHeaderName;
    if (!ValidHeaderValue(f.value)) return HeadError::kInvalidHeaderValue;
  }

  // An authority in the request target wins over the Host field.
  req.host = !req.authority.empty() ? req.authority : (host ? *host : std::string());
  const bool must_close =
      framing_suspect_ || HeaderValuesContainToken(req.headers, "Connection", "close");
  if (req.proto_minor == 0) {
    wants_keep_alive_10_ =
        !must_close && HeaderValuesContainToken(req.headers, "Connection", "keep-alive");
    // HTTP/1.0 closes unless keep-alive was asked for and nothing forces a close; later minor
    // versions stay open unless something does.
    wants_close_ = !wants_keep_alive_10_;
  } else {
    wants_close_ = must_close;
  }
  return HeadError::kNone;
}

HeadError RequestParser::ParseRequestLine(std::string_view line, Request& req) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return HeadError::kBadRequest;
  std::string_view method = line.substr(0, sp1);
  std::string_view rest = line.substr(sp1 + 1);
  std::size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return HeadError::kBadRequest;
  std::string_view target = rest.substr(0, sp2);
  std::string_view proto = rest.substr(sp2 + 1);

  int major = 0;
  int minor = 0;
  // `proto` is everything after the second space, so a target containing a space leaves extra text
  // here and is refused.
  if (!ParseVersion(proto, major, minor)) return HeadError::kBadRequest;
  if (!ValidHeaderName(method)) return HeadError::kBadRequest;

  // CONNECT names only an authority ("host:port"); parse it as the authority of a link.
  const bool just_authority = method == "CONNECT" && !target.starts_with('/');
  auto parsed = just_authority ? url::ParseRequestUri("http://" + std::string(target))
                               : url::ParseRequestUri(target);
  if (!parsed) return HeadError::kBadRequest;

  req.method.assign(method);
  req.target.assign(target);
  req.proto.assign(proto);
  req.proto_major = major;
  req.proto_minor = minor;
  req.scheme = just_authority ? std::string() : std::move(parsed->scheme);
  req.authority = std::move(parsed->host);
  req.path = std::move(parsed->path);
  req.raw_path = std::move(parsed->raw_path);
  req.raw_query = std::move(parsed->raw_query);
  req.has_query = parsed->has_query;
  return HeadError::kNone;
}

HeadError RequestParser::ParseFraming(Request& req) {
  chunked_ = false;
  // A head with both framings, or a transfer coding HTTP/1.0 does not have, is read here one
  // way and may have been read another way by a proxy in front: whatever follows its body could
  // be a request smuggled past that proxy, so the connection ends after the answer.
  framing_suspect_ = false;
  if (req.headers.Has("Transfer-Encoding")) {
    // Only HTTP/1.1 has transfer codings; an HTTP/1.0 client's header is ignored. Exactly one
    // "chunked" is accepted: anything else is where request smuggling lives.
    const bool has_codings = req.proto_major > 1 || (req.proto_major == 1 && req.proto_minor >= 1);
    // Must be worked out before the Del calls below remove the fields it looks at.
    framing_suspect_ = !has_codings || req.headers.Has("Content-Length");
    if (has_codings) {
      auto values = req.headers.Values("Transfer-Encoding");
      // Two fields, or one such as "gzip, chunked", are refused; the comparison ignores case only.
      if (values.size() != 1 || !EqualFold(values[0], "chunked")) {
        return HeadError::kUnsupportedTransferEncoding;
      }
      chunked_ = true;
    }
    // Also removed for HTTP/1.0, where Content-Length alone then gives the body's size.
    req.headers.Del("Transfer-Encoding");
  }

  auto lengths = req.headers.Values("Content-Length");
  if (lengths.size() > 1) {
    for (std::string_view v : lengths) {
      // Repeats must match as text: "5" and "5" pass, "5" and "05" do not. This holds for a
      // chunked request too, although its length is then dropped.
      if (text::TrimBlanks(v) != text::TrimBlanks(lengths[0])) return HeadError::kBadRequest;
    }
  }
  if (chunked_) {
    req.headers.Del("Content-Length");
    // -1 stands for a length not known in advance; a request with neither framing field gets 0,
    // meaning no body.
    req.content_length = -1;
    return HeadError::kNone;
  }
  req.content_length = 0;
  if (!lengths.empty() && !text::TrimBlanks(lengths[0]).empty()) {
    if (!ParseLength(text::TrimBlanks(lengths[0]), req.content_length)) {
      return HeadError::kBadRequest;
    }
  }
  return HeadError::kNone;
}

}  // namespace http
