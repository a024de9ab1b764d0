// Why start-up stopped: a value handed back from wherever it was found to Main, which prints it
// and ends the process with its status. Features never print their start-up failures or end
// the process themselves.
//
//   status 1  a setting, the blocklist, the database, a missing schema migration: one log line
//   status 2  a page template: written as it is, in the form the template failures always had
#pragma once

#include <string>

namespace shortener {

struct StartupError {
  int status = 1;
  std::string text;
  bool raw = false;  // `text` is written as it is, not as one stamped log line

  // A bad setting, the database or a migration: one log line, status 1.
  static StartupError Line(std::string line) { return {1, std::move(line), false}; }
  // A page template that could not be loaded (`why` from LoadTemplate, core/page_template.h):
  // status 2.
  static StartupError Template(const std::string& why) {
    return {2, "panic: " + why + "\n\nstart-up stopped: a page template could not be loaded\n",
            true};
  }
};

// Prints the error as Main does.
void Report(const StartupError& error);

}  // namespace shortener
