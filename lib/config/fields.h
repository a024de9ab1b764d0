// The field parsers every module's settings are written with. Each reads one variable through
// an Environment, counts an empty value as absent, and on a bad value gives the one line that
// names the variable and what is wrong with it ("NAME: \"value\" is neither on nor off").
//
// The modules grew their messages one at a time, and those lines are what operators and their
// scripts see, so the small differences between them are kept: how a bad value is quoted
// (Quoting) and which words a choice offers are parameters, never normalised here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shortener {

// Looks a variable up; nullptr when it is not set (std::getenv's contract).
using Environment = std::function<const char*(const char* name)>;

// The process environment.
Environment ProcessEnvironment();

}  // namespace shortener

namespace shortener::settings {

// How a value or a path appears in an error line.
enum class Quoting {
  kEscaped,   // text::Quote: in double quotes, control bytes and bad UTF-8 escaped
  kVerbatim,  // in double quotes as it is
  kBare,      // as it is, without quotes
};

std::string Shown(std::string_view value, Quoting quoting);

// The value of `name`; empty when it is not set or set to "".
std::string_view Get(const Environment& env, const char* name);

// `on_word` or "off" (`fallback` when absent): `NAME: "yes" is neither on nor off`.
std::expected<bool, std::string> OnOff(const Environment& env, const char* name, bool fallback,
                                       Quoting quoting = Quoting::kEscaped,
                                       std::string_view on_word = "on");

// One of two words (`fallback` when absent): `NAME: "ftp" is neither http nor https`.
std::expected<std::string, std::string> Choice(const Environment& env, const char* name,
                                               std::string_view first, std::string_view second,
                                               std::string_view fallback,
                                               Quoting quoting = Quoting::kEscaped);

// A whole number in [min, max]; nullopt when absent:
// `NAME: "x" is not a whole number from 0 to 10`.
std::expected<std::optional<long long>, std::string> Number(const Environment& env,
                                                            const char* name, long long min,
                                                            long long max,
                                                            Quoting quoting = Quoting::kEscaped);

// A whole number of seconds in [min, max]; nullopt when absent:
// `NAME: "5s" is not a whole number of seconds from 1 to 3600`.
std::expected<std::optional<std::chrono::seconds>, std::string> Seconds(const Environment& env,
                                                                        const char* name,
                                                                        long long min,
                                                                        long long max);

// COUNT/UNIT with UNIT s, min or h, and optionally ",burst=N" (the bucket size, COUNT when not
// given): "20/min", "20/min,burst=40". COUNT and N from 1 to kMaxRateCount.
struct Rate {
  std::int64_t count = 0;           // tokens gained per `per`
  std::chrono::nanoseconds per{0};  // 1 s, 1 min or 1 h
  std::int64_t burst = 0;           // bucket size; 0 means `count`
  friend bool operator==(const Rate&, const Rate&) = default;
};
// Beyond this a limit would be no limit; the bound keeps the arithmetic far from overflow.
inline constexpr std::int64_t kMaxRateCount = 1'000'000;

// The text on its own; the error is the part after `NAME: "text": `.
std::expected<Rate, std::string> ParseRate(std::string_view text);
// A rate; nullopt when absent or "off": `NAME: "20/day": the unit is not s, min or h`.
std::expected<std::optional<Rate>, std::string> RateField(const Environment& env, const char* name);

// A secret given in `name` or, instead, in a file named by `file_name` (one trailing line feed,
// and a carriage return before it, are not part of it). The error lines never hold the secret.
struct SecretRules {
  bool both_is_error = false;        // both set: `A and B are both set; set only one`;
                                     // else the value in `name` wins
  Quoting path = Quoting::kEscaped;  // the path in `B: cannot read PATH: <why>`
  bool empty_file_is_error = false;  // `B: PATH is empty`
};
struct Secret {
  std::string value;
  const char* from = nullptr;  // the variable it came from, for later error lines
};
// nullopt when neither variable is set.
std::expected<std::optional<Secret>, std::string> SecretField(const Environment& env,
                                                              const char* name,
                                                              const char* file_name,
                                                              const SecretRules& rules);

}  // namespace shortener::settings
