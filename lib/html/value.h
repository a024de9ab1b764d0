// html::Value: the data handed to a template. It is null (no data), a flag, a text, or a
// record of named fields kept in order. Values are immutable and cheap to copy (a record's
// fields are shared), so one value may be rendered by many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace html {

class Value {
 public:
  enum class Kind { kNull, kBool, kText, kRecord };
  using Fields = std::vector<std::pair<std::string, Value>>;

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Text(std::string s);
  static Value Record(Fields fields);

  Kind kind() const { return kind_; }
  bool AsBool() const { return flag_; }                // meaningful for kBool only
  const std::string& AsText() const { return text_; }  // meaningful for kText only
  const Fields& fields() const;                        // empty unless kRecord

  // The field called exactly `name` (letter case counts), or nullptr when a record lacks it.
  const Value* Find(std::string_view name) const;

  // Template truth: false, the empty text, null and the empty record are false.
  bool Truth() const;

 private:
  Kind kind_ = Kind::kNull;
  bool flag_ = false;
  std::string text_;
  std::shared_ptr<const Fields> fields_;
};

}  // namespace html
