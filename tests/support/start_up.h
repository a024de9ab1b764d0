// A check for tests of settings the binary refuses at start-up.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "support/service_process.h"

namespace testing_support {

// Starts `p` and expects it to end on its own with status 1, having written exactly one log line,
// `line` after the line's date and time. Fatal failures when it does not start or does not end.
inline void ExpectStartUpRefused(testsvc::ServiceProcess& p, const std::string& line) {
  ASSERT_TRUE(p.Start());
  std::optional<int> status = p.WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(status) << line;
  EXPECT_EQ(*status, 1) << line;
  EXPECT_TRUE(std::regex_match(p.Stderr(), std::regex("[0-9/]+ [0-9:]+ (.*)\n")) &&
              p.Stderr().find(line + "\n") != std::string::npos)
      << p.Stderr();
}

}  // namespace testing_support
