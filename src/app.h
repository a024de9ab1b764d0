// What the handlers share: the connection pool, the short-link base, the parsed templates and
// the paths of the files they serve. Filled once at start-up and only read afterwards.
#pragma once

#include <string>

#include "mysql/pool.h"
#include "pages/templates.h"

namespace shortener {

struct App {
  mysql::Pool& db;
  std::string public_host;
  const pages::Templates& templates;
  std::string about_page;
  std::string asset_dir;
};

}  // namespace shortener
