#include "config/fields.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "text/ascii.h"
#include "text/decimal.h"
#include "text/quote.h"

namespace shortener {

Environment ProcessEnvironment() {
  return [](const char* name) { return std::getenv(name); };
}

}  // namespace shortener

namespace shortener::settings {

namespace {

std::string Line(const char* name, std::string_view what) {
  std::string out(name);
  out.append(": ");
  out.append(what);
  return out;
}

std::optional<std::int64_t> Count(std::string_view digits) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  if (n < 1 || n > kMaxRateCount) return std::nullopt;
  return n;
}

std::expected<std::chrono::nanoseconds, std::string> Unit(std::string_view unit) {
  if (unit == "s") return std::chrono::seconds(1);
  if (unit == "min") return std::chrono::minutes(1);
  if (unit == "h") return std::chrono::hours(1);
  return std::unexpected(std::string("the unit is not s, min or h"));
}

std::expected<std::string, std::string> ReadFile(const char* file_name, std::string_view path,
                                                 Quoting quoting) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) {
    const int why = errno;
    return std::unexpected(
        Line(file_name, "cannot read " + Shown(path, quoting) + ": " + std::strerror(why)));
  }
  std::ostringstream content;
  content << in.rdbuf();
  std::string value = content.str();
  // A file written by an editor or `echo` ends in a line feed that is not part of the secret.
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return value;
}

}  // namespace

std::string Shown(std::string_view value, Quoting quoting) {
  switch (quoting) {
    case Quoting::kEscaped:
      return text::Quote(value);
    case Quoting::kVerbatim:
      return "\"" + std::string(value) + "\"";
    case Quoting::kBare:
      break;
  }
  return std::string(value);
}

std::string_view Get(const Environment& env, const char* name) {
  const char* v = env(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

std::expected<bool, std::string> OnOff(const Environment& env, const char* name, bool fallback,
                                       Quoting quoting, std::string_view on_word) {
  auto word = Choice(env, name, on_word, "off", fallback ? on_word : "off", quoting);
  if (!word) return std::unexpected(word.error());
  return *word == on_word;
}

std::expected<std::string, std::string> Choice(const Environment& env, const char* name,
                                               std::string_view first, std::string_view second,
                                               std::string_view fallback, Quoting quoting) {
  std::string_view v = Get(env, name);
  if (v.empty()) return std::string(fallback);
  if (v == first || v == second) return std::string(v);
  return std::unexpected(Line(name, Shown(v, quoting) + " is neither " + std::string(first) +
                                        " nor " + std::string(second)));
}

std::expected<std::optional<long long>, std::string> Number(const Environment& env,
                                                            const char* name, long long min,
                                                            long long max, Quoting quoting) {
  std::string_view v = Get(env, name);
  if (v.empty()) return std::nullopt;
  auto n = text::ParseDecimal(v, min, max);
  if (!n) {
    return std::unexpected(Line(name, Shown(v, quoting) + " is not a whole number from " +
                                          std::to_string(min) + " to " + std::to_string(max)));
  }
  return *n;
}

std::expected<std::optional<std::chrono::seconds>, std::string> Seconds(const Environment& env,
                                                                        const char* name,
                                                                        long long min,
                                                                        long long max) {
  std::string_view v = Get(env, name);
  if (v.empty()) return std::nullopt;
  auto n = text::ParseDecimal(v, min, max);
  if (!n) {
    return std::unexpected(Line(name, text::Quote(v) + " is not a whole number of seconds from " +
                                          std::to_string(min) + " to " + std::to_string(max)));
  }
  return std::chrono::seconds(*n);
}

std::expected<Rate, std::string> ParseRate(std::string_view text) {
  std::string_view main = text;
  std::string_view options;
  if (std::size_t comma = text.find(','); comma != std::string_view::npos) {
    main = text.substr(0, comma);
    options = text.substr(comma + 1);
  }
  std::size_t slash = main.find('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(std::string("not COUNT/UNIT[,burst=N], e.g. 20/min"));
  }
  Rate r;
  auto count = Count(text::TrimBlanks(main.substr(0, slash)));
  if (!count) {
    return std::unexpected("the count is not a whole number from 1 to " +
                           std::to_string(kMaxRateCount));
  }
  r.count = *count;
  auto per = Unit(text::TrimBlanks(main.substr(slash + 1)));
  if (!per) return std::unexpected(per.error());
  r.per = *per;
  r.burst = r.count;
  if (options.empty()) return r;
  options = text::TrimBlanks(options);
  constexpr std::string_view kBurst = "burst=";
  if (!options.starts_with(kBurst)) {
    return std::unexpected(std::string("after the comma only burst=N may follow"));
  }
  auto burst = Count(text::TrimBlanks(options.substr(kBurst.size())));
  if (!burst) {
    return std::unexpected("the burst is not a whole number from 1 to " +
                           std::to_string(kMaxRateCount));
  }
  r.burst = *burst;
  return r;
}

std::expected<std::optional<Rate>, std::string> RateField(const Environment& env,
                                                          const char* name) {
  std::string_view v = Get(env, name);
  if (v.empty() || v == "off") return std::nullopt;
  auto rate = ParseRate(v);
  if (!rate) return std::unexpected(Line(name, text::Quote(v) + ": " + rate.error()));
  return *rate;
}

std::expected<std::optional<Secret>, std::string> SecretField(const Environment& env,
                                                              const char* name,
                                                              const char* file_name,
                                                              const SecretRules& rules) {
  std::string_view direct = Get(env, name);
  std::string_view path = Get(env, file_name);
  if (!direct.empty() && !path.empty() && rules.both_is_error) {
    return std::unexpected(std::string(name) + " and " + file_name + " are both set; set only one");
  }
  if (!direct.empty()) return Secret{std::string(direct), name};
  if (path.empty()) return std::nullopt;
  auto value = ReadFile(file_name, path, rules.path);
  if (!value) return std::unexpected(value.error());
  if (value->empty() && rules.empty_file_is_error) {
    return std::unexpected(Line(file_name, Shown(path, rules.path) + " is empty"));
  }
  return Secret{std::move(*value), file_name};
}

}  // namespace shortener::settings
