// What every front end shares: the connection pool, the short-link base, when the operator
// listener is on the metrics to count into, and when a feature decides which stored tokens may
// be handed out again, its rule. Filled once at start-up and only read afterwards.
#pragma once

#include <string>

#include "mysql/pool.h"

namespace shortener {

namespace operations {
struct Metrics;
}
namespace store {
class TokenReuse;
}

struct App {
  mysql::Pool& db;
  std::string public_host;
  const operations::Metrics* metrics = nullptr;    // null: nothing is counted
  const store::TokenReuse* token_reuse = nullptr;  // null: any stored token (store/shorten.h)
};

}  // namespace shortener
