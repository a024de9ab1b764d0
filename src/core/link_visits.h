// A link's visits as its page shows them, offered by the module that counts visits, so that the
// page names no module.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "html/template.h"

namespace shortener {

class LinkVisits {
 public:
  virtual ~LinkVisits() = default;
  // The page's "Visits" value (Total, People, Bots, Chart), or nullopt while they cannot be
  // read, or NotShown() for a link whose owner keeps its counts to itself (the page then has
  // no visits section at all, as when visits are not counted).
  virtual asio::awaitable<std::optional<html::Value>> PageValue(std::string_view token) const = 0;

  static html::Value NotShown() { return html::Value::Null(); }
  static bool IsNotShown(const html::Value& v) { return v.kind() == html::Value::Kind::kNull; }
};

}  // namespace shortener
