// What every front end shares: the connection pool, the short-link base (scheme and host), when
// the operator listener is on the metrics to count into, and what the modules add to creating
// links. Filled once at start-up and only read afterwards.
#pragma once

#include <string>

#include "mysql/pool.h"
#include "public_base.h"
#include "store/create.h"

namespace shortener {

namespace operations {
struct Metrics;
}

struct App {
  mysql::Pool& db;
  PublicBase public_base;
  const operations::Metrics* metrics = nullptr;  // null: nothing is counted
  // What the modules add to creating links (the gate, the policy, the reuse rule, the
  // observer; store/create.h): none of it by default.
  store::CreateRules create{};
};

}  // namespace shortener
