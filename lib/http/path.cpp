#include "http/path.h"

namespace http {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  const bool trailing_slash = p.back() == '/';

  // Segments are copied into `out` one by one; `out` always starts with "/" and never ends
  // with one except at the root, so ".." can cut back to the previous "/".
  std::string out;
  out.reserve(p.size() + 1);
  out.push_back('/');
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(i, end - i);
    i = end;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      size_t cut = out.rfind('/');
      out.resize(cut == 0 ? 1 : cut);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(seg);
  }
  if (trailing_slash && out.size() > 1) out.push_back('/');
  return out;
}

}  // namespace http
