/*
 * Builds values by setting the kind and the one member that belongs to it, while the others keep
 * their defaults.
 */
#include "html/value.h"

namespace html {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.flag_ = b;
  return v;
}

Value Value::Text(std::string s) {
  Value v;
  v.kind_ = Kind::kText;
  v.text_ = std::move(s);
  return v;
}

Value Value::Record(Fields fields) {
  Value v;
  v.kind_ = Kind::kRecord;
  v.fields_ = std::make_shared<const Fields>(std::move(fields));
  return v;
}

const Value::Fields& Value::fields() const {
  // A value that is no record has a null fields_; this empty list lets Find run on it and return
  // nullptr.
  static const Fields kNoFields;
  return fields_ ? *fields_ : kNoFields;
}

const Value* Value::Find(std::string_view name) const {
  for (const auto& [field_name, value] : fields()) {
    // With duplicate names the first in order wins.
    if (field_name == name) return &value;
  }
  return nullptr;
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return flag_;
    case Kind::kText:
      return !text_.empty();
    case Kind::kRecord:
      return !fields().empty();
  }
  return false;
}

}  // namespace html
