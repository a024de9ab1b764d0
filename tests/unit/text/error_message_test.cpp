/*
 * Checks the system's error texts with their first letter lowered, for a raw errno value as well
 * as for a std::error_code.
 */
#include "text/error_message.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace {

TEST(ErrorMessage, IsTheSystemTextWithALowerCaseFirstLetter) {
  EXPECT_EQ(text::ErrorMessage(ENOENT), "no such file or directory");
  EXPECT_EQ(text::ErrorMessage(ECONNREFUSED), "connection refused");
  EXPECT_EQ(text::ErrorMessage(std::make_error_code(std::errc::connection_reset)),
            "connection reset by peer");
  // A default error_code holds 0, which has a text too.
  EXPECT_EQ(text::ErrorMessage(std::error_code()), "success");
}

}  // namespace
