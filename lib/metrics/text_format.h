// The pieces of the Prometheus text exposition format (version 0.0.4) that the registry
// writes: name rules, the escapes of help texts and label values, and number formatting.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace metrics {

// The media type of the exposition.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__" (reserved for Prometheus itself).
bool ValidLabelName(std::string_view name);

// A help text: backslash and line feed become \\ and \n.
void AppendEscapedHelp(std::string& out, std::string_view help);
// A label value: backslash, double quote and line feed become \\, \" and \n.
void AppendEscapedLabelValue(std::string& out, std::string_view value);

// A sample value: "NaN", "+Inf", "-Inf"; whole numbers below 2^53 in magnitude as integers
// ("1024", "-3"); anything else with the fewest digits that read back as the same double, as
// a plain decimal from 1e-4 to 1e21 ("0.0005", "2.5") and in exponent form outside ("1e-05",
// "1.5e+300").
void AppendDouble(std::string& out, double v);
void AppendUnsigned(std::string& out, std::uint64_t v);

}  // namespace metrics
