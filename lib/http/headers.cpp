/*
 * Keeps fields in a vector in insertion order and finds names by linear scan. Fields dropped by
 * Del or Clear pass through Spare into a small pool, from which MakeField supplies Add and Set.
 * Lookups return pointers or views into the stored strings, so changing the list can invalidate
 * them.
 */
#include "http/headers.h"

#include <utility>

namespace http {
namespace {

// Fields kept for reuse, and the longest text whose storage is kept.
constexpr std::size_t kSpareFields = 16;
constexpr std::size_t kSpareCapacity = 256;

}  // namespace

const std::string* Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return &f.value;
  }
  return nullptr;
}

std::string_view Headers::Value(std::string_view name) const {
  const std::string* v = Get(name);
  return v ? std::string_view(*v) : std::string_view();
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

HeaderField Headers::MakeField(std::string_view name, std::string_view value) {
  HeaderField f;
  if (!spare_.empty()) {
    f = std::move(spare_.back());
    spare_.pop_back();
  }
  // Assigning into a pooled string reuses its buffer when the text fits.
  f.name.assign(name);
  f.value.assign(value);
  return f;
}

void Headers::Spare(HeaderField&& f) {
  // Capacity counts, not length: a 10-byte value in a 300-byte buffer is not pooled.
  if (spare_.size() >= kSpareFields || f.name.capacity() > kSpareCapacity ||
      f.value.capacity() > kSpareCapacity) {
    return;
  }
  f.name.clear();
  f.value.clear();
  if (spare_.capacity() == 0) spare_.reserve(kSpareFields);
  spare_.push_back(std::move(f));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(MakeField(name, value));
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The new field is made first: `name` or `value` may be the text of a field Del drops.
  HeaderField f = MakeField(name, value);
  // Passes the copy, since Del may empty the string `name` views mid-scan.
  Del(f.name);
  fields_.push_back(std::move(f));
}

void Headers::Del(std::string_view name) {
  auto out = fields_.begin();
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (EqualFold(it->name, name)) {
      Spare(std::move(*it));
      continue;
    }
    // Deleting X from A, X, B moves B into X's slot; before any match, the test prevents
    // self-moves.
    if (out != it) *out = std::move(*it);
    ++out;
  }
  fields_.erase(out, fields_.end());
}

void Headers::Clear() {
  for (HeaderField& f : fields_) Spare(std::move(f));
  fields_.clear();
}

}  // namespace http
