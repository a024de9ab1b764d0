/*
 * Writes a start-up error raw or as a log line; ending the process is left to the caller.
 */
#include "core/startup.h"

#include "log/log.h"

namespace shortener {

void Report(const StartupError& error) {
  if (error.raw) {
    logging::WriteRaw(error.text);
  } else {
    logging::Print(error.text);
  }
}

}  // namespace shortener
