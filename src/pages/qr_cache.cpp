/*
 * Keeps drawn QR codes in memory and draws the absent ones on a small pool of threads. Get looks
 * in the cache on the caller's thread; on a miss it offers a job to the pool and suspends until
 * the result is posted back to its executor. The job runs Draw, which looks in the cache again,
 * draws, and stores the image for later requests. A job the pool refuses completes with kBusy
 * instead. Cache shards and the pool's queue have their own mutexes, and the renderer's counters
 * are atomics.
 */
#include "pages/qr_cache.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "log/log.h"
#include "metrics/registry.h"
#include "pages/qr.h"

namespace shortener::pages::qr {

// ---- ImageCache ----

ImageCache::ImageCache(std::size_t max_entries, std::size_t max_bytes)
    : shard_entries_(std::max<std::size_t>(1, max_entries / kShards)),
      shard_bytes_(std::max<std::size_t>(1, max_bytes / kShards)),
      shards_(new Shard[kShards]) {}

// An estimate, not a measured size: a key of 30 bytes, a body of 300 and a tag of 19 count as 30 +
// 300 + 19 + 160 = 509.
std::size_t ImageCache::Cost(std::string_view key, const Image& image) {
  // The list node, the index's node and bucket, the shared image's control block.
  constexpr std::size_t kBookkeeping = 160;
  return key.size() + image.body.size() + image.tag.size() + kBookkeeping;
}

// Find and Put must pick the same shard for a key, so both come through here. No lock is needed:
// the array itself does not change after construction.
ImageCache::Shard& ImageCache::ShardOf(std::string_view key) {
  return shards_[Hash()(key) % kShards];
}

std::shared_ptr<const Image> ImageCache::Find(std::string_view key, bool counted) {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.index.find(key);
  if (it == s.index.end()) {
    if (counted) ++s.misses;
    return nullptr;
  }
  if (counted) ++s.hits;
  // splice relinks the node without moving it, so the iterator kept in the index stays valid.
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  // The caller gets its own share of the image, which therefore outlives a later eviction.
  return it->second->image;
}

void ImageCache::Put(std::string_view key, std::shared_ptr<const Image> image) {
  if (!image) return;
  const std::size_t cost = Cost(key, *image);
  // Refused before anything is evicted, as it could not fit even in an empty shard. With the
  // default bounds a shard holds 1 MiB and 512 entries.
  if (cost > shard_bytes_) return;
  Shard& s = ShardOf(key);
  // What is evicted is freed after the lock is let go.
  std::list<Entry> gone;
  // Declared after `gone`, so it is destroyed first: the mutex is released before the removed
  // images are freed.
  std::lock_guard lock(s.mu);
  // An entry being replaced leaves first, so its bytes are not counted twice; it does not count as
  // an eviction.
  if (auto it = s.index.find(key); it != s.index.end()) {
    auto entry = it->second;
    s.bytes -= entry->cost;
    s.index.erase(it);
    gone.splice(gone.end(), s.lru, entry);
  }
  // Makes room for one more entry, hence >= on the count: with 512 held of 512 allowed, one goes.
  // The loop can end on an empty shard, since `cost` alone fits.
  while (!s.lru.empty() && (s.lru.size() >= shard_entries_ || s.bytes + cost > shard_bytes_)) {
    auto last = std::prev(s.lru.end());
    s.bytes -= last->cost;
    // The index key is a view into the entry's own string, so it must be erased while the entry
    // still exists.
    s.index.erase(last->key);
    gone.splice(gone.end(), s.lru, last);
    ++s.evictions;
  }
  // The list comes first because the index key views the string inside the new node, which stays
  // at its address until the node is freed.
  s.lru.push_front(Entry{std::string(key), std::move(image), cost});
  s.index.emplace(s.lru.front().key, s.lru.begin());
  s.bytes += cost;
}

ImageCacheStats ImageCache::Stats() const {
  ImageCacheStats out;
  // Locks one shard at a time, so under load the totals are not a picture of a single instant.
  for (std::size_t i = 0; i < kShards; ++i) {
    const Shard& s = shards_[i];
    std::lock_guard lock(s.mu);
    out.hits += s.hits;
    out.misses += s.misses;
    out.evictions += s.evictions;
    out.entries += s.lru.size();
    out.bytes += s.bytes;
  }
  return out;
}

// ---- RenderPool ----

RenderPool::RenderPool(std::size_t threads, std::size_t queue_limit, int nice)
    : queue_limit_(queue_limit), nice_(nice) {
  threads = std::max<std::size_t>(1, threads);
  threads_.reserve(threads);
  // A new thread may enter Loop at once, which needs the mutex, condition variable and queue built
  // already; threads_ is declared after them.
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

RenderPool::~RenderPool() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taking the waiting jobs under the same lock that sets stopping_ leaves none for a thread to
    // start and lets no later Offer add one.
    left.swap(queue_);
  }
  ready_.notify_all();
  for (Job& job : left) job(false);
  for (std::thread& t : threads_) t.join();
}

bool RenderPool::Offer(Job job) {
  {
    std::lock_guard lock(mu_);
    // The limit counts waiting jobs only; those being drawn have left the queue.
    if (!stopping_ && queue_.size() < queue_limit_) {
      queue_.push_back(std::move(job));
      ready_.notify_one();
      return true;
    }
  }
  // Runs after the lock is released, so the job's own code never executes under mu_ here.
  job(false);
  return false;
}

void RenderPool::Loop() {
  // Linux keeps a nice value per thread. Raising it is always allowed; if it fails anyway the
  // thread just runs at the usual priority.
  if (nice_ > 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice_);
  for (;;) {
    // Declared inside the loop, so a finished job and what it captured are gone before the next
    // wait.
    Job job;
    {
      std::unique_lock lock(mu_);
      // The predicate covers spurious wake-ups and jobs queued before this thread began to wait.
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // A job that throws (memory running out) ends itself, not the thread.
    try {
      job(true);
    } catch (const std::exception& e) {
      logging::Print(std::string("qr: a drawing job failed: ") + e.what());
    } catch (...) {
      logging::Print("qr: a drawing job failed");
    }
  }
}

// ---- Renderer ----

namespace {

using Result = std::expected<std::shared_ptr<const Image>, RenderFailure>;

// The cache's key: the format, then the short URL.
std::string KeyOf(std::string_view url, Format format) {
  // The one-letter prefix keeps the two formats of a URL apart: "p" plus the URL for PNG, "s" plus
  // the URL for SVG.
  std::string key(1, format == Format::kPng ? 'p' : 's');
  key += url;
  return key;
}

// Runs `work` on `pool` and completes with its result on the awaiting coroutine's executor
// (never inline on a pool thread), or with kBusy when the pool's queue is full.
template <typename Work, typename Token>
auto OnPool(RenderPool& pool, Work work, Token&& token) {
  return asio::async_initiate<Token, void(Result)>(
      [&pool](auto handler, Work work) {
        // Read from the handler before it is moved away below. Tracking outstanding work keeps the
        // executor's context from running dry while the job is on the pool.
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        pool.Offer([handler = std::move(handler), ex = std::move(ex),
                    work = std::move(work)](bool run) mutable {
          // Stands as the answer when the job is refused and `work` does not run.
          Result result = std::unexpected(RenderFailure::kBusy);
          if (run) {
            // Caught here rather than left to Loop, so that the waiting coroutine is still
            // resumed, with kFailed.
            try {
              result = work();
            } catch (const std::exception& e) {
              logging::Print(std::string("qr: ") + e.what());
              result = std::unexpected(RenderFailure::kFailed);
            }
          }
          // Posting also matters on refusal, when this runs inside Offer: the coroutine is not
          // resumed in the middle of its own initiation.
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      token, std::move(work));
}

}  // namespace

std::size_t Renderer::ThreadsFor(std::size_t workers) {
  // 16 workers give 4 threads; 3 workers give 3 / 4 = 0, raised to 1.
  return std::max<std::size_t>(1, workers / 4);
}

// The queue limit grows with the pool: 2 threads at 64 each let 128 jobs wait. Zero threads count
// as one, as in RenderPool.
Renderer::Renderer(std::size_t threads, std::size_t cache_entries, std::size_t cache_bytes,
                   std::size_t queue_per_thread)
    : cache_(cache_entries, cache_bytes),
      pool_(threads, std::max<std::size_t>(1, threads) * queue_per_thread, kDrawingNice) {}

asio::awaitable<Result> Renderer::Get(std::string url, Format format) {
  std::string key = KeyOf(url, format);
  if (std::shared_ptr<const Image> kept = cache_.Find(key)) co_return kept;
  // (g++ 12: the job is named before the await, not a temporary inside it.)
  auto draw = [this, key = std::move(key), url = std::move(url), format] {
    return Draw(key, url, format);
  };
  Result drawn = co_await OnPool(pool_, std::move(draw), asio::use_awaitable);
  if (!drawn && drawn.error() == RenderFailure::kBusy) {
    busy_.fetch_add(1, std::memory_order_relaxed);
  }
  co_return drawn;
}

Result Renderer::Draw(const std::string& key, const std::string& url, Format format) {
  // Asked for again while this one waited in the queue: drawn already.
  if (std::shared_ptr<const Image> kept = cache_.Find(key, false)) return kept;
  auto symbol = Encode(url);
  if (!symbol) {
    logging::Print(symbol.error());
    return std::unexpected(RenderFailure::kFailed);
  }
  auto image = std::make_shared<Image>();
  if (format == Format::kPng) {
    image->body = Png(*symbol);
    drawn_png_.fetch_add(1, std::memory_order_relaxed);
  } else {
    image->body = Svg(*symbol, "QR code for " + url);
    drawn_svg_.fetch_add(1, std::memory_order_relaxed);
  }
  image->tag = EntityTag(image->body);
  std::shared_ptr<const Image> done = std::move(image);
  cache_.Put(key, done);
  // Returned even if Put declined to keep it for its size.
  return done;
}

RendererStats Renderer::Stats() const {
  RendererStats s;
  s.drawn_svg = drawn_svg_.load(std::memory_order_relaxed);
  s.drawn_png = drawn_png_.load(std::memory_order_relaxed);
  s.busy = busy_.load(std::memory_order_relaxed);
  s.cache = cache_.Stats();
  return s;
}

void AddMetrics(metrics::Registry& registry, const Renderer& renderer) {
  using metrics::Type;
  const Renderer* r = &renderer;
  auto add = [&](const char* name, const char* help, Type type, auto read) {
    // Copies the pointer and the reader, as `add` and its locals are gone by the time of a scrape.
    // Each callback takes fresh Stats, which locks the shards in turn.
    registry.AddCallback(name, help, type, [r, read]() -> std::optional<double> {
      return static_cast<double>(read(r->Stats()));
    });
  };
  registry.AddCallbackVec("shortener_qr_drawn_total", "QR codes drawn (not found in the cache).",
                          Type::kCounter, {{"format", {"svg", "png"}}}, [r] {
                            RendererStats s = r->Stats();
                            // The order must match the label values above: svg, then png.
                            return std::vector<double>{static_cast<double>(s.drawn_svg),
                                                       static_cast<double>(s.drawn_png)};
                          });
  add("shortener_qr_busy_total", "QR code requests answered 503: too many codes waiting.",
      Type::kCounter, [](const RendererStats& s) { return s.busy; });
  add("shortener_qr_cache_hits_total", "QR codes served from the cache.", Type::kCounter,
      [](const RendererStats& s) { return s.cache.hits; });
  add("shortener_qr_cache_misses_total", "QR code lookups that found no drawn code.",
      Type::kCounter, [](const RendererStats& s) { return s.cache.misses; });
  add("shortener_qr_cache_evictions_total", "Drawn QR codes dropped to make room.", Type::kCounter,
      [](const RendererStats& s) { return s.cache.evictions; });
  add("shortener_qr_cache_entries", "Drawn QR codes held now.", Type::kGauge,
      [](const RendererStats& s) { return s.cache.entries; });
  add("shortener_qr_cache_bytes", "Bytes of the drawn QR codes held now.", Type::kGauge,
      [](const RendererStats& s) { return s.cache.bytes; });
}

}  // namespace shortener::pages::qr
