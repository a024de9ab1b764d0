/*
 * Formats the wait in seconds into the refusal text for excess creations.
 */
#include "abuse/front_ends.h"

#include <string>

namespace shortener::abuse {

std::string TooManyText(std::int64_t retry_after) {
  return "Too many links created; try again in " + std::to_string(retry_after) + " s";
}

}  // namespace shortener::abuse
