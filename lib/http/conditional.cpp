#include "http/conditional.h"

#include <optional>
#include <string_view>

#include "http/date.h"
#include "text/ascii.h"

namespace http {
namespace {

enum class Cond { kNone, kTrue, kFalse };

// Splits one entity tag (`"x"` or `W/"x"`) off the front of `s`; false when there is none.
bool ScanEntityTag(std::string_view& s) {
  s = text::TrimWhitespace(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return false;
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return false;
  }
  return false;
}

// Walks an If-Match / If-None-Match list. Since no answer here has an entity tag, only "*" can
// match; the walk stops at the first element that is not a well-formed tag.
bool ListHasStar(std::string_view list) {
  while (true) {
    list = text::TrimWhitespace(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    if (!ScanEntityTag(list)) return false;
  }
}

bool IsGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

Cond IfMatch(const Request& req) {
  const std::string* v = req.headers.Get("If-Match");
  if (v == nullptr || v->empty()) return Cond::kNone;
  return ListHasStar(*v) ? Cond::kTrue : Cond::kFalse;
}

Cond IfUnmodifiedSince(const Request& req, const timespec& mtime) {
  const std::string* v = req.headers.Get("If-Unmodified-Since");
  if (v == nullptr || v->empty() || IsEpoch(mtime)) return Cond::kNone;
  std::optional<std::time_t> t = ParseHttpDate(*v);
  if (!t) return Cond::kNone;
  return mtime.tv_sec <= *t ? Cond::kTrue : Cond::kFalse;
}

// kFalse when the list matches (the condition "none match" is false).
Cond IfNoneMatch(const Request& req) {
  const std::string* v = req.headers.Get("If-None-Match");
  if (v == nullptr || v->empty()) return Cond::kNone;
  return ListHasStar(*v) ? Cond::kFalse : Cond::kTrue;
}

// kFalse when not modified since the given date.
Cond IfModifiedSince(const Request& req, const timespec& mtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  const std::string* v = req.headers.Get("If-Modified-Since");
  if (v == nullptr || v->empty() || IsEpoch(mtime)) return Cond::kNone;
  std::optional<std::time_t> t = ParseHttpDate(*v);
  if (!t) return Cond::kNone;
  return mtime.tv_sec <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond IfRange(const Request& req, const timespec& mtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  const std::string* v = req.headers.Get("If-Range");
  if (v == nullptr || v->empty()) return Cond::kNone;
  std::string_view rest = *v;
  if (ScanEntityTag(rest)) return Cond::kFalse;  // no answer here has an entity tag
  std::optional<std::time_t> t = ParseHttpDate(*v);
  if (!t) return Cond::kFalse;
  return *t == mtime.tv_sec ? Cond::kTrue : Cond::kFalse;
}

// Whether one If-None-Match field value names `tag` or is "*".
bool NamesTag(std::string_view value, std::string_view tag) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
    if (i >= value.size()) break;
    if (value[i] == '*') return true;
    if (value.substr(i).starts_with("W/")) i += 2;
    if (i >= value.size() || value[i] != '"') return false;  // not a list of tags
    std::size_t close = value.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if (value.substr(i, close + 1 - i) == tag) return true;
    i = close + 1;
  }
  return false;
}

}  // namespace

bool IfNoneMatchNames(const Request& req, std::string_view tag) {
  for (std::string_view value : req.headers.Values("If-None-Match")) {
    if (NamesTag(value, tag)) return true;
  }
  return false;
}

bool IsEpoch(const timespec& mtime) { return mtime.tv_sec == 0 && mtime.tv_nsec == 0; }

bool NotModifiedSince(const Request& req, const timespec& mtime) {
  return IfModifiedSince(req, mtime) == Cond::kFalse;
}

PreconditionResult CheckPreconditions(const Request& req, const timespec& mtime) {
  PreconditionResult result;
  Cond c = IfMatch(req);
  if (c == Cond::kNone) c = IfUnmodifiedSince(req, mtime);
  if (c == Cond::kFalse) {
    result.outcome = Precondition::kFailed;
    return result;
  }
  switch (IfNoneMatch(req)) {
    case Cond::kFalse:
      result.outcome = IsGetOrHead(req) ? Precondition::kNotModified : Precondition::kFailed;
      return result;
    case Cond::kNone:
      if (IfModifiedSince(req, mtime) == Cond::kFalse) {
        result.outcome = Precondition::kNotModified;
        return result;
      }
      break;
    case Cond::kTrue:
      break;
  }
  result.range = req.headers.Value("Range");
  if (!result.range.empty() && IfRange(req, mtime) == Cond::kFalse) result.range.clear();
  return result;
}

}  // namespace http
