// The per-thread cache of exchanges (connection_exchange.h).
#include "http/connection_exchange.h"

#include <new>

namespace http {

void Connection::Exchange::Clear() {
  parser.Reset();
  if (big_head) {
    // Texts as long as a huge head's are not kept.
    request = Request();
    request.body = &body;
    big_head = false;
  } else {
    request.Reset();
    request.remote_addr.clear();
  }
  writer.Reset(AnswerContext{});
  writer.Trim();
  rpos = wpos = 0;
  if (cap != kInitialBuffer) {
    buf.reset();
    cap = 0;
  }
  conn = nullptr;
}

namespace {

// Exchanges given back by this thread's connections, for the next request that arrives: a
// thread serving persistent connections one request at a time keeps reusing one or two.
constexpr std::size_t kCachedExchanges = 8;
struct ExchangeCache {
  Connection::Exchange* free[kCachedExchanges] = {};
  std::size_t n = 0;
  ~ExchangeCache();
};
// A connection destroyed while its thread exits must not give back to a cache that is gone.
constinit thread_local bool exchange_cache_gone = false;
thread_local ExchangeCache exchange_cache;
ExchangeCache::~ExchangeCache() {
  exchange_cache_gone = true;
  while (n > 0) delete free[--n];
}

}  // namespace

Connection::Exchange* TakeCachedExchange() noexcept {
  Connection::Exchange* x = nullptr;
  if (!exchange_cache_gone && exchange_cache.n > 0) {
    x = exchange_cache.free[--exchange_cache.n];
  } else {
    x = new (std::nothrow) Connection::Exchange();
    if (x == nullptr) return nullptr;
  }
  if (!x->buf) {
    if (!x->buf.Allocate(kInitialBuffer)) {
      delete x;
      return nullptr;
    }
    x->cap = kInitialBuffer;
  }
  return x;
}

void GiveBackExchange(Connection::Exchange* x) noexcept {
  if (exchange_cache_gone || exchange_cache.n == kCachedExchanges) {
    delete x;
  } else {
    exchange_cache.free[exchange_cache.n++] = x;
  }
}

}  // namespace http
