/*
 * Keeps fields in a flat list scanned from the front, so names may repeat and keep their order.
 */
#include "http/headers.h"

#include <algorithm>

namespace http {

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
    // The views point into the stored values, so changing the list can leave them dangling.
    if (EqualFold(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  // Del comes first because name is moved from below; the new field goes last, wherever the old
  // one stood.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return EqualFold(f.name, name); });
}

}  // namespace http
