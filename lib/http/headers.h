// An ordered list of HTTP header fields with case-insensitive name lookup.
// Used for request headers (as received) and for the headers a handler sets on its answer.
// Not thread-safe; each request owns its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/ascii.h"

namespace http {

struct HeaderField {
  std::string name;
  std::string value;
};

// ASCII case-insensitive equality, as header names compare.
using text::EqualFold;

class Headers {
 public:
  // The first value of `name`, or nullptr when absent.
  const std::string* Get(std::string_view name) const;
  // The first value of `name`, or the empty text.
  std::string_view Value(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  void Add(std::string name, std::string value);
  // Replaces every field named `name` by one with `value`.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<HeaderField>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace http
