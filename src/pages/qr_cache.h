// The QR codes of the link page, drawn once and kept: a code depends only on the short URL
// (scheme, public host, token) and its format, so the bytes drawn for one request are right for
// every later one, whatever happens to the link (the routes still look the token up first, so a
// gone or unknown link is never answered from here).
//
//   ImageCache   the drawn codes with their entity tags, bounded in entries and in bytes,
//                least recently used evicted first; sharded, thread-safe
//   RenderPool   a few threads of their own that run jobs in order, with a bounded queue
//   Renderer     both together: a code from the cache, else drawn on the pool while the
//                request's coroutine waits; "busy" when the queue is full
//
// Drawing a PNG takes about 1.3 ms of CPU (deflate at its best compression); done on a worker,
// it stalls every connection of that worker, and a flood of codes took every worker. On the pool,
// at most max(1, workers / 4) threads draw at a time, so the workers keep serving redirects,
// and a flood that outruns those threads is refused (503 with Retry-After, as a database in
// trouble is) instead of queueing without end. The drawing threads also run at a lower priority,
// so that while redirects keep every CPU busy they take only a small share. A per-process limit of
// concurrent draws on the workers themselves would bound the CPU alike but still block the
// connections that share a worker with a draw.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace metrics {
class Registry;
}

namespace shortener::pages::qr {

// One drawn code: the bytes served and their entity tag (qr::EntityTag of the bytes).
struct Image {
  std::string body;
  std::string tag;
};

struct ImageCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;  // entries dropped to make room
  std::uint64_t entries = 0;    // held now
  std::uint64_t bytes = 0;      // held now, as Cost counts them
};

class ImageCache {
 public:
  // Entries and bytes are split evenly over the shards; an image that alone passes a shard's
  // bytes is not kept.
  static constexpr std::size_t kShards = 16;

  ImageCache(std::size_t max_entries, std::size_t max_bytes);
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  // The image kept under `key`, now the most recently used; null when there is none. Counted
  // as a hit or a miss unless `counted` is false.
  std::shared_ptr<const Image> Find(std::string_view key, bool counted = true);
  // Keeps `image` under `key` (in place of one kept before), evicting the least recently used
  // entries of its shard until both bounds hold.
  void Put(std::string_view key, std::shared_ptr<const Image> image);
  ImageCacheStats Stats() const;

  // What an entry counts against the bytes bound: its key, body and tag, and a fixed part for
  // the bookkeeping around them.
  static std::size_t Cost(std::string_view key, const Image& image);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Image> image;
    std::size_t cost = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Shard {
    mutable std::mutex mu;
    std::list<Entry> lru;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator, Hash, std::equal_to<>> index;
    std::size_t bytes = 0;
    std::uint64_t hits = 0, misses = 0, evictions = 0;
  };
  Shard& ShardOf(std::string_view key);

  const std::size_t shard_entries_;
  const std::size_t shard_bytes_;
  std::unique_ptr<Shard[]> shards_;
};

class RenderPool {
 public:
  // Run on a thread of the pool with true, or (refused, or still waiting when the pool goes)
  // on the thread that offered or destroys it with false. Whatever it throws on the pool is
  // logged and ends only that job.
  using Job = std::move_only_function<void(bool run)>;

  // `threads` (at least 1) threads, at most `queue_limit` jobs waiting for one. With `nice`
  // above 0 the threads run at that lower priority (a nice value): when the CPUs are all busy
  // they get a small share of them, and the rest goes to the other threads of the process.
  RenderPool(std::size_t threads, std::size_t queue_limit, int nice = 0);
  RenderPool(const RenderPool&) = delete;
  RenderPool& operator=(const RenderPool&) = delete;
  // Refuses the jobs still waiting, lets the running ones end, and joins the threads.
  ~RenderPool();

  // Queues `job`; when queue_limit jobs wait already, runs it with false at once instead and
  // answers false.
  bool Offer(Job job);
  std::size_t threads() const { return threads_.size(); }

 private:
  void Loop();

  const std::size_t queue_limit_;
  const int nice_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

enum class Format { kSvg, kPng };

enum class RenderFailure {
  kBusy,    // the pool's queue is full
  kFailed,  // the code could not be drawn (logged)
};

struct RendererStats {
  std::uint64_t drawn_svg = 0;  // codes drawn, by format
  std::uint64_t drawn_png = 0;
  std::uint64_t busy = 0;  // requests refused because the queue was full
  ImageCacheStats cache;
};

class Renderer {
 public:
  // The bounds of the cache: a PNG of a short link is about 300 bytes, an SVG about 3 KiB.
  static constexpr std::size_t kCacheEntries = 8192;
  static constexpr std::size_t kCacheBytes = std::size_t{16} << 20;
  // Draws that may wait per thread of the pool: at 1.3 ms each, about 80 ms of waiting.
  static constexpr std::size_t kQueuePerThread = 64;
  // The drawing threads' priority: while redirects keep every CPU busy, drawing gets about a
  // tenth of what a worker gets; on idle CPUs it runs at full speed.
  static constexpr int kDrawingNice = 10;

  // The pool's threads: max(1, workers / 4).
  static std::size_t ThreadsFor(std::size_t workers);

  explicit Renderer(std::size_t threads, std::size_t cache_entries = kCacheEntries,
                    std::size_t cache_bytes = kCacheBytes,
                    std::size_t queue_per_thread = kQueuePerThread);

  // The code of `url` in `format` ("QR code for URL" is the SVG's accessible name): from the
  // cache on the calling thread, else drawn on the pool; the coroutine resumes on its own
  // executor either way.
  asio::awaitable<std::expected<std::shared_ptr<const Image>, RenderFailure>> Get(std::string url,
                                                                                  Format format);

  RendererStats Stats() const;

 private:
  // Draws the code and keeps it; on a thread of the pool.
  std::expected<std::shared_ptr<const Image>, RenderFailure> Draw(const std::string& key,
                                                                  const std::string& url,
                                                                  Format format);

  ImageCache cache_;
  std::atomic<std::uint64_t> drawn_svg_{0};
  std::atomic<std::uint64_t> drawn_png_{0};
  std::atomic<std::uint64_t> busy_{0};
  // Last: its threads use the cache and the counters, so it goes first.
  RenderPool pool_;
};

// Exports the renderer's counts: shortener_qr_drawn_total{format}, shortener_qr_busy_total,
// shortener_qr_cache_hits_total, _misses_total, _evictions_total, shortener_qr_cache_entries
// and shortener_qr_cache_bytes. `renderer` must outlive the registry's scrapes.
void AddMetrics(metrics::Registry& registry, const Renderer& renderer);

}  // namespace shortener::pages::qr
