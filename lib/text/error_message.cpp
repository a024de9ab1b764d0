/*
 * Fetches the system's message for an error and lower-cases its first letter.
 */
#include "text/error_message.h"

#include <cstring>

#include "text/ascii.h"

namespace text {

std::string ErrorMessage(int err) { return LowerFirst(std::strerror(err)); }

std::string ErrorMessage(const std::error_code& ec) { return LowerFirst(ec.message()); }

}  // namespace text
