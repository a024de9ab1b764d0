/*
 * Formats server errors, such as code 1062 into "Error 1062: " plus the message, and writes
 * diagnostic lines prefixed with "[mysql]".
 */
#include "mysql/error.h"

#include "log/log.h"

namespace mysql {

Error ServerError(uint16_t code, std::string_view message) {
  std::string text = "Error " + std::to_string(code) + ": ";
  text.append(message);
  return {Error::Kind::kServer, std::move(text), code};
}

void Diagnose(std::string_view text) {
  std::string line = "[mysql] ";
  line += logging::FormatLine(text);
  logging::WriteRaw(line);
}

}  // namespace mysql
