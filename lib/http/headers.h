// An ordered list of HTTP header fields with case-insensitive name lookup.
// Used for request headers (as received) and for the headers a handler sets on its answer.
// A list that is cleared and filled again (a connection's next request or answer) reuses the
// storage of a few short fields it dropped, so the usual fields cost no allocation.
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

  void Add(std::string_view name, std::string_view value);
  // Replaces every field named `name` by one with `value`.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear();

  const std::vector<HeaderField>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  HeaderField MakeField(std::string_view name, std::string_view value);
  // Keeps the storage of a dropped field for a later one, if it is short and there is room.
  void Spare(HeaderField&& f);

  std::vector<HeaderField> fields_;
  std::vector<HeaderField> spare_;  // dropped fields, their strings emptied
};

}  // namespace http
