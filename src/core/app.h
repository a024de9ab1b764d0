// What every front end shares: the connection pool, the short-link base (scheme and host) and what
// the modules add to creating links. Filled once at start-up and only read afterwards.
#pragma once

#include <string>

#include "core/public_base.h"
#include "mysql/pool.h"
#include "store/create.h"

namespace shortener {

struct App {
  mysql::Pool& db;
  PublicBase public_base;
  // What the modules add to creating links (the gate, the policy, the reuse rule, the
  // observer; store/create.h): none of it by default.
  store::CreateRules create{};
};

}  // namespace shortener
