// The template parser and renderer on arbitrary bytes. The input up to its first NUL byte is
// the template; the rest is the text handed to it as data. A template that parses is rendered
// with null, with a text, and with a record of texts, flags and a nested record; rendering
// twice gives the same result. Every value printed is escaped for its place, so the marker
// "<\x01" inside the data can never reach the output raw unless the template itself could
// spell it (a template without \x01 and without backslash escapes cannot).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "html/template.h"
#include "html/value.h"

namespace {

// Calls nested in calls multiply the output; a template file is trusted, so inputs with many
// calls only slow the search down.
constexpr std::size_t kMaxCalls = 12;

std::size_t Count(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    ++n;
  }
  return n;
}

void Render(const html::Template& t, const html::Value& data, bool marker_is_foreign) {
  std::string first;
  auto a = t.Execute(first, data);
  std::string second;
  auto b = t.Execute(second, data);
  FUZZ_CHECK(a.has_value() == b.has_value());
  FUZZ_CHECK(first == second);
  if (!a) {
    FUZZ_CHECK(a.error() == b.error());
    FUZZ_CHECK(!a.error().empty());
  }
  if (marker_is_foreign) FUZZ_CHECK(first.find("<\x01") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input = fuzz::AsView(bytes, size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string data_text =
      "<\x01" + std::string(nul == std::string_view::npos ? "" : input.substr(nul + 1));
  if (Count(text, "template") > kMaxCalls) return 0;

  auto parsed = html::Template::Parse("fuzz.html", text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().starts_with("template: "));
    return 0;
  }
  const html::Template& t = **parsed;
  FUZZ_CHECK(t.name() == "fuzz.html");
  const bool foreign =
      text.find('\x01') == std::string_view::npos && text.find('\\') == std::string_view::npos;

  const html::Value text_value = html::Value::Text(data_text);
  const html::Value inner = html::Value::Record({
      {"Text", text_value},
      {"Link", html::Value::Text("javascript:alert(1)//" + data_text)},
      {"Flag", html::Value::Bool(true)},
  });
  const html::Value record = html::Value::Record({
      {"Text", text_value},
      {"Link", html::Value::Text("https://example.com/" + data_text)},
      {"Flag", html::Value::Bool(true)},
      {"Off", html::Value::Bool(false)},
      {"Empty", html::Value::Text("")},
      {"Null", html::Value::Null()},
      {"Inner", inner},
  });
  Render(t, html::Value::Null(), foreign);
  Render(t, text_value, foreign);
  Render(t, record, foreign);
  return 0;
}
