// The parameters of a prepared statement, each bound on the server as a string.
//
// Written as a braced list at the call site (`db.QueryRow(sql, {link, token})`). It is a small
// value type with one constructor per count rather than an initializer_list, because g++ 12
// rejects the initializer_list's backing array as a temporary inside a calling coroutine
// ("array used as initializer"). Longer lists can be passed as a span, which must outlive the
// call. Used by Pool and Connection.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace mysql {

class Params {
 public:
  Params() = default;
  Params(std::string_view a) : inline_{a}, count_(1) {}
  Params(std::string_view a, std::string_view b) : inline_{a, b}, count_(2) {}
  Params(std::string_view a, std::string_view b, std::string_view c)
      : inline_{a, b, c}, count_(3) {}
  Params(std::string_view a, std::string_view b, std::string_view c, std::string_view d)
      : inline_{a, b, c, d}, count_(4) {}
  Params(std::span<const std::string_view> many) : external_(many), use_external_(true) {}
  Params(const std::vector<std::string_view>& many)
      : Params(std::span<const std::string_view>(many)) {}

  std::span<const std::string_view> span() const {
    if (use_external_) return external_;
    return {inline_.data(), count_};
  }

 private:
  std::array<std::string_view, 4> inline_{};
  size_t count_ = 0;
  std::span<const std::string_view> external_;
  bool use_external_ = false;
};

}  // namespace mysql
