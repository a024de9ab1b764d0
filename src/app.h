// What every front end shares: the connection pool and the short-link base. Filled once at
// start-up and only read afterwards.
#pragma once

#include <string>

#include "mysql/pool.h"

namespace shortener {

struct App {
  mysql::Pool& db;
  std::string public_host;
};

}  // namespace shortener
