// What every front end shares: the connection pool, the short-link base and, when the operator
// listener is on, the metrics to count into. Filled once at start-up and only read afterwards.
#pragma once

#include <string>

#include "mysql/pool.h"

namespace shortener {

namespace operations {
struct Metrics;
}

struct App {
  mysql::Pool& db;
  std::string public_host;
  const operations::Metrics* metrics = nullptr;  // null: nothing is counted
};

}  // namespace shortener
