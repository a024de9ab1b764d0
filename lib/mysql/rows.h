// A result set's rows as text: what Pool::Query hands out for reads of several rows or columns.
//
// Values are kept row-major, each as the text a single-value read gives for it (integers as
// decimal digits, DATETIME in RFC 3339 UTC form, strings and bytes as sent; see value.h), NULL as
// nullopt. A statement without a result set gives zero columns and zero rows. Built by the
// result reader; a plain value afterwards, safe to move between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mysql {

class Rows {
 public:
  Rows() = default;
  // `values` holds rows × columns values, row after row.
  Rows(size_t columns, std::vector<std::optional<std::string>> values)
      : columns_(columns), values_(std::move(values)) {}

  size_t columns() const { return columns_; }
  size_t size() const { return columns_ == 0 ? 0 : values_.size() / columns_; }
  bool empty() const { return size() == 0; }

  // The value in `row` and `column`; an index out of range is a programming error and throws
  // std::out_of_range, as a vector's at() does.
  const std::optional<std::string>& at(size_t row, size_t column) const {
    if (column >= columns_ || row >= size()) throw std::out_of_range("mysql::Rows::at");
    return values_[row * columns_ + column];
  }

 private:
  size_t columns_ = 0;
  std::vector<std::optional<std::string>> values_;
};

}  // namespace mysql
