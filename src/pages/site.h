// What the web pages need beside the shared App: the parsed templates, the about page and the
// asset directory. Filled once at start-up and only read afterwards.
#pragma once

#include <string>

#include "core/app.h"
#include "pages/templates.h"

namespace shortener::pages {

struct Site {
  const App& app;
  const Templates& templates;
  std::string about_page;
  std::string asset_dir;
};

}  // namespace shortener::pages
