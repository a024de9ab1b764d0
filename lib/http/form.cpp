// Gathering a request's form values.
#include "http/form.h"

#include <algorithm>
#include <optional>

#include "http/media_type.h"
#include "http/multipart.h"
#include "url/url.h"

namespace http {
namespace {

bool MethodHasFormBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// What a kept text costs beyond the pair that holds it.
std::size_t HeapBytes(const std::string& s) {
  static const std::size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? s.capacity() + 1 : 0;
}

std::size_t PairBytes(const std::string& name, const std::string& value) {
  return sizeof(Values::value_type) + HeapBytes(name) + HeapBytes(value);
}

// Appends pairs to a form in order while they fit its budget. Once one does not, every later
// pair is dropped, so that the form stays a prefix of the whole and a lookup never finds a
// later value in place of a dropped earlier one; only the first pair named `wanted_`, if it
// was not kept already, is still added.
class Gatherer {
 public:
  Gatherer(Values& out, std::size_t budget, std::optional<std::string_view> wanted)
      : out_(out), budget_(budget), wanted_(wanted) {}

  // The pairs of url-encoded text, as url::ParseQuery reads them.
  void AddQuery(std::string_view raw) {
    std::string_view name, value;
    while (!Done() && url::NextQueryPair(raw, name, value)) {
      auto n = url::Unescape(name, url::Mode::kQueryComponent);
      if (!n) continue;
      // Past the budget only the wanted pair matters, so no other value is decoded.
      if (dropping_ && !IsWanted(*n)) continue;
      auto v = url::Unescape(value, url::Mode::kQueryComponent);
      if (!v) continue;
      Add(std::move(*n), std::move(*v));
    }
  }

  // A pair costs its size and its texts' heap bytes, unless `charged` is false.
  void Add(std::string name, std::string value, bool charged = true) {
    if (Done()) return;
    bool wanted = IsWanted(name);
    if (!dropping_) {
      std::size_t cost = charged ? PairBytes(name, value) : 0;
      if (cost <= budget_ - used_) {
        used_ += cost;
        found_ = found_ || wanted;
        out_.emplace_back(std::move(name), std::move(value));
        return;
      }
      dropping_ = true;
    }
    if (wanted) {
      found_ = true;
      out_.emplace_back(std::move(name), std::move(value));
    }
  }

 private:
  bool IsWanted(std::string_view name) const { return !found_ && wanted_ && name == *wanted_; }
  // Once pairs are being dropped, nothing more is added after the wanted pair.
  bool Done() const { return dropping_ && (found_ || !wanted_); }

  Values& out_;
  std::size_t budget_;
  std::size_t used_ = 0;
  std::optional<std::string_view> wanted_;
  bool found_ = false;  // the wanted pair is in out_
  bool dropping_ = false;
};

// The most pairs that `raw` can add, for reserving the form at once instead of letting it
// double (and copy) as it grows.
std::size_t MaxPairs(std::string_view raw) {
  return raw.empty() ? 0 : static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) + 1;
}

asio::awaitable<void> Gather(Request& req, std::optional<std::string_view> wanted) {
  if (req.form) co_return;
  Values values;
  std::string_view content_type = req.headers.Value("Content-Type");

  std::string body;
  if (req.body && MethodHasFormBody(req.method) &&
      MediaTypeEssence(content_type) == "application/x-www-form-urlencoded") {
    // One byte past the bound tells a body that is too long; it then counts for nothing.
    auto read = co_await ReadAll(*req.body, kMaxFormBody);
    if (read) {
      body = std::move(*read);
    } else if (read.error().kind == ReadAllError::kTooLarge) {
      req.close_after_answer = true;  // the rest of the body stays unread
    }
  }
  const std::size_t budget = body.size() + req.raw_query.size() + kFormSlack;
  // Room for what the budget holds and the wanted pair past it.
  values.reserve(
      std::min(MaxPairs(body) + MaxPairs(req.raw_query), budget / sizeof(Values::value_type) + 1));
  Gatherer gather(values, budget, wanted);
  gather.AddQuery(body);
  std::string().swap(body);
  gather.AddQuery(req.raw_query);

  if (auto mt = ParseMediaType(content_type); req.body && mt && mt->type == "multipart/form-data") {
    const std::string* boundary = mt->Param("boundary");
    if (boundary && !boundary->empty()) {
      auto form = co_await ReadMultipartForm(*req.body, *boundary);
      if (form) {
        // The multipart reader has bounded these by its own budget, and each took more bytes
        // to send (its boundary and part head) than it takes to keep.
        for (auto& [name, value] : form->values) {
          gather.Add(std::move(name), std::move(value), /*charged=*/false);
        }
        if (!form->temp_files.empty()) {
          req.on_finish.push_back(
              [paths = std::move(form->temp_files)] { RemoveTempFiles(paths); });
        }
      }
    }
  }
  req.form = std::move(values);
}

}  // namespace

asio::awaitable<void> ParseForm(Request& req) { co_await Gather(req, std::nullopt); }

asio::awaitable<std::string> FormValue(Request& req, std::string_view name) {
  co_await Gather(req, name);
  for (const auto& [k, v] : *req.form) {
    if (k == name) co_return v;
  }
  co_return std::string();
}

}  // namespace http
