#include "http/response_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include "http/date.h"
#include "http/request_parser.h"
#include "http/sniff.h"
#include "http/status.h"
#include "log/log.h"
#include "text/ascii.h"

namespace http {
namespace {

// Bytes gathered before they are handed to the transport while a long body streams out.
constexpr std::size_t kSendThreshold = 8192;
// What a writer kept between answers may keep of a bigger answer's storage.
constexpr std::size_t kKeepCapacity = 4 * kSendThreshold;
constexpr std::size_t kKeepFields = 64;

// Appends the canonical form of a valid header name.
void AppendCanonical(std::string& out, std::string_view name) {
  bool upper = true;
  for (char c : name) {
    out.push_back(upper ? text::ToUpper(c) : text::ToLower(c));
    upper = c == '-';
  }
}

void AppendDecimal(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The current IMF-fixdate, formatted once per second per thread.
std::string_view CurrentDate() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached = FormatHttpDate(now);
    cached_second = now;
  }
  return cached;
}

void AppendStatusLine(std::string& out, bool http11, int status) {
  out.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  char code[3] = {static_cast<char>('0' + status / 100 % 10),
                  static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10)};
  out.append(code, 3);
  out.push_back(' ');
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out.append("status code ");
    AppendDecimal(out, status);
  } else {
    out.append(text);
  }
  out.append("\r\n");
}

// A header value never carries CR or LF: each becomes a blank, so no text can end the head
// early or add a header. Blanks at either end are dropped.
void AppendValue(std::string& out, std::string_view v) {
  v = text::TrimWhitespace(v);
  if (v.empty()) return;
  const std::size_t at = out.size();
  out.append(v);
  if (std::memchr(v.data(), '\r', v.size()) == nullptr &&
      std::memchr(v.data(), '\n', v.size()) == nullptr) {
    return;
  }
  for (std::size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  AppendValue(out, value);
  out.append("\r\n");
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  if (!ValidHeaderName(name)) return std::string(name);
  std::string out;
  out.reserve(name.size());
  AppendCanonical(out, name);
  return out;
}

void AnswerWriter::Reset(const AnswerContext& context) {
  context_ = context;
  headers_.Clear();
  status_ = 0;
  head_formed_ = false;
  ended_ = false;
  chunking_ = false;
  close_ = false;
  failed_ = false;
  declared_length_ = -1;
  written_ = 0;
  held_.clear();
  out_.clear();
}

void AnswerWriter::WriteHeader(int status, std::source_location where) {
  if (status < 100 || status > 999) {
    logging::Print("http: invalid WriteHeader code " + std::to_string(status));
    return;
  }
  if (status_ != 0) {
    std::string_view file = where.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
      file.remove_prefix(slash + 1);
    }
    std::string entry = "http: superfluous response.WriteHeader call from ";
    entry.append(where.function_name());
    entry.append(" (");
    entry.append(file);
    entry.push_back(':');
    entry.append(std::to_string(where.line()));
    entry.push_back(')');
    logging::Print(entry);
    return;
  }
  if (status < 200 && status != 101) {
    AppendInterim(status);
    return;
  }
  status_ = status;
  if (const std::string* cl = headers_.Get("Content-Length"); cl && !cl->empty()) {
    std::int64_t v = -1;
    auto r = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (r.ec == std::errc() && r.ptr == cl->data() + cl->size() && v >= 0) {
      declared_length_ = v;
    } else {
      logging::Print("http: invalid Content-Length of \"" + *cl + "\"");
      headers_.Del("Content-Length");
    }
  }
}

void AnswerWriter::AppendInterim(int status) {
  if (head_formed_) return;
  AppendStatusLine(out_, true, status);
  for (const auto& f : headers_.Fields()) {
    if (ValidHeaderName(f.name)) AppendField(out_, CanonicalHeaderName(f.name), f.value);
  }
  out_.append("\r\n");
}

std::optional<bool> AnswerWriter::WriteNow(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (failed_ || !BodyAllowedForStatus(status_)) return false;
  if (data.empty()) return true;
  if (!Holds(data.size())) return std::nullopt;
  const auto size = static_cast<std::int64_t>(data.size());
  if (declared_length_ >= 0 && written_ + size > declared_length_) return false;
  written_ += size;
  held_.append(data);
  return true;
}

asio::awaitable<bool> AnswerWriter::Write(std::string_view data) {
  if (std::optional<bool> now = WriteNow(data)) co_return *now;
  // The status is set, a body is allowed, and the bytes do not fit in what is held back.
  const auto size = static_cast<std::int64_t>(data.size());
  if (declared_length_ >= 0 && written_ + size > declared_length_) co_return false;
  written_ += size;
  // Like a buffer of kHoldBackBytes: a write that does not fit goes out (straight when
  // nothing is held, else after topping up and sending what is held).
  while (data.size() > kHoldBackBytes - held_.size()) {
    if (held_.empty()) co_return co_await Emit(data);
    std::size_t n = kHoldBackBytes - held_.size();
    held_.append(data.substr(0, n));
    data.remove_prefix(n);
    bool ok = co_await Emit(held_);
    held_.clear();
    if (!ok) co_return false;
  }
  held_.append(data);
  co_return true;
}

asio::awaitable<void> Answered() { co_return; }

std::optional<bool> WriteNow(ResponseWriter& w, std::string_view data) {
  AnswerWriter* answer = AnswerWriterOf(w);
  if (answer == nullptr) return std::nullopt;
  return answer->WriteNow(data);
}

asio::awaitable<bool> AnswerWriter::Emit(std::string_view data) {
  // (g++ 12 mis-compiles co_await inside && and ||, so each await stands alone.)
  if (!head_formed_) {
    bool formed = co_await FormHead(data, false);
    if (!formed) co_return false;
  }
  AppendBody(data);
  if (out_.size() >= kSendThreshold) co_return co_await SendOut();
  co_return true;
}

void AnswerWriter::AppendBody(std::string_view data) {
  if (context_.head || !BodyAllowedForStatus(status_)) return;
  if (chunking_) {
    char hex[20];
    auto r = std::to_chars(hex, hex + sizeof hex, data.size(), 16);
    out_.append(hex, r.ptr);
    out_.append("\r\n");
    out_.append(data);
    out_.append("\r\n");
  } else {
    out_.append(data);
  }
}

asio::awaitable<bool> AnswerWriter::SendOut() {
  bool sent = transport_.SendNow(out_);
  if (sent && !out_.empty()) sent = co_await transport_.Send(out_);
  if (!sent) {
    failed_ = true;
    close_ = true;
  }
  co_return sent;
}

asio::awaitable<bool> AnswerWriter::FormHead(std::string_view first, bool done) {
  if (std::optional<bool> formed = TryFormHead(first, done)) co_return *formed;
  co_return co_await FormHeadAfterBody(first, done);
}

std::optional<bool> AnswerWriter::TryFormHead(std::string_view first, bool done) {
  // Nothing is changed that FormHeadAfterBody would not do again when this returns nullopt.
  if (status_ == 0) WriteHeader(200);
  if (HeaderValuesContainToken(headers_, "Connection", "close")) close_ = true;
  if (!close_ && !context_.close) {
    std::optional<bool> must_close = transport_.BeforeHeadNow();
    if (!must_close) return std::nullopt;
    if (*must_close) close_ = true;
  }
  head_formed_ = true;
  return EndFormHead(first, done);
}

asio::awaitable<bool> AnswerWriter::FormHeadAfterBody(std::string_view first, bool done) {
  head_formed_ = true;
  bool must_close = co_await transport_.BeforeHead();
  if (must_close) close_ = true;
  co_return EndFormHead(first, done);
}

bool AnswerWriter::EndFormHead(std::string_view first, bool done) {
  if (failed_) return false;
  AppendHead(first, done);
  return true;
}

void AnswerWriter::AppendHead(std::string_view first, bool done) {
  const bool body_allowed = BodyAllowedForStatus(status_);
  // The framing is the server's: a Transfer-Encoding set by the handler is dropped.
  headers_.Del("Transfer-Encoding");
  if (!body_allowed) {
    headers_.Del("Content-Length");
    declared_length_ = -1;
    if (status_ == 304) headers_.Del("Content-Type");
  }
  bool has_length = declared_length_ >= 0;
  std::int64_t added_length = -1;
  // A HEAD handler that wrote nothing may have left the body out on purpose, so its length
  // is unknown rather than 0.
  if (done && body_allowed && !has_length && (!context_.head || !first.empty())) {
    added_length = static_cast<std::int64_t>(first.size());
    has_length = true;
  }
  std::string_view content_type;
  if (body_allowed && !first.empty() && !headers_.Has("Content-Type") &&
      headers_.Value("Content-Encoding").empty()) {
    content_type = DetectContentType(first.substr(0, std::min(first.size(), kSniffLen)));
  }

  bool keep_alive = false;
  if (context_.keep_alive_10 && (context_.head || has_length || !body_allowed)) {
    keep_alive = !headers_.Has("Connection");
  } else if (!context_.http11 || context_.close) {
    close_ = true;
  }
  chunking_ = false;
  if (body_allowed && !has_length) {
    if (context_.http11) {
      chunking_ = !context_.head || !first.empty();
    } else if (!context_.head) {
      close_ = true;  // an HTTP/1.0 body of unknown length ends with the connection
    }
  }
  std::string_view connection;
  bool drop_handler_connection = false;
  if (close_) {
    keep_alive = false;
    if (!HeaderValuesContainToken(headers_, "Connection", "close")) {
      connection = "close";
      drop_handler_connection = true;
    }
  } else if (keep_alive) {
    connection = "keep-alive";
  }

  AppendStatusLine(out_, context_.http11, status_);
  // Each name is checked and put in canonical form once, into names_; the few fields are then
  // ordered by it with an insertion sort as they come (stable: equal names keep the handler's
  // order), which needs no buffer, where std::stable_sort allocates one for every answer.
  const auto& fields = headers_.Fields();
  names_.clear();
  order_.clear();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].name;
    if (!ValidHeaderName(name)) continue;  // cannot be written safely
    if (drop_handler_connection && EqualFold(name, "Connection")) continue;
    const SortedName added{names_.size(), name.size(), i};
    AppendCanonical(names_, name);
    const std::string_view added_name = NameOf(added);
    order_.push_back(added);
    std::size_t j = order_.size() - 1;
    for (; j > 0 && added_name < NameOf(order_[j - 1]); --j) order_[j] = order_[j - 1];
    order_[j] = added;
  }
  for (const SortedName& sorted : order_) {
    out_.append(NameOf(sorted));
    out_.append(": ");
    AppendValue(out_, fields[sorted.field].value);
    out_.append("\r\n");
  }
  if (!headers_.Has("Date")) AppendField(out_, "Date", CurrentDate());
  if (added_length >= 0) {
    out_.append("Content-Length: ");
    AppendDecimal(out_, added_length);
    out_.append("\r\n");
  }
  if (!content_type.empty()) AppendField(out_, "Content-Type", content_type);
  if (!connection.empty()) AppendField(out_, "Connection", connection);
  if (chunking_) out_.append("Transfer-Encoding: chunked\r\n");
  out_.append("\r\n");
}

std::optional<bool> AnswerWriter::FinishNow() {
  if (!ended_) {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return false;
    if (!head_formed_) {
      // The usual answer: formed, framed and sent without any coroutine.
      std::optional<bool> formed = TryFormHead(held_, true);
      if (!formed) return std::nullopt;  // Finish reads the rest of the body first
      if (!*formed) return false;
    }
    EndBody();
  }
  if (failed_) return false;
  if (out_.empty()) return true;
  if (!transport_.SendNow(out_)) {
    failed_ = true;
    close_ = true;
    return false;
  }
  if (!out_.empty()) return std::nullopt;
  return true;
}

asio::awaitable<bool> AnswerWriter::Finish() {
  // Once the body has ended, what FinishNow may have left is bytes to send; before, the head
  // may have to wait for the rest of the request body.
  if (!ended_) {
    if (std::optional<bool> now = FinishNow()) co_return *now;
    if (!ended_) {
      const bool formed = co_await FormHeadAfterBody(held_, true);
      if (!formed) co_return false;
      EndBody();
    }
  }
  if (failed_) co_return false;
  if (!out_.empty()) co_return co_await SendOut();
  co_return true;
}

void AnswerWriter::EndBody() {
  ended_ = true;
  // One send for the rest of the body and the last chunk.
  if (!held_.empty()) {
    AppendBody(held_);
    held_.clear();
  }
  if (chunking_ && !context_.head) out_.append("0\r\n\r\n");
  if (declared_length_ >= 0 && !context_.head && written_ != declared_length_) {
    close_ = true;  // the client would wait for bytes that never come, or misread the rest
  }
}

void AnswerWriter::Trim() {
  if (out_.capacity() > kKeepCapacity) std::string().swap(out_);
  if (held_.capacity() > kKeepCapacity) std::string().swap(held_);
  if (order_.capacity() > kKeepFields) std::vector<SortedName>().swap(order_);
  if (names_.capacity() > kKeepCapacity) std::string().swap(names_);
  if (headers_.Fields().capacity() > kKeepFields) headers_ = Headers();
}

void AnswerWriter::Abandon() {
  failed_ = true;
  close_ = true;
  held_.clear();
  out_.clear();
}

}  // namespace http
