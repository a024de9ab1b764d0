// The drawn QR codes kept and drawn off the caller's thread: the cache holds no more entries or
// bytes than it is given, evicting the least recently used; the renderer serves exactly the bytes
// and entity tag that drawing the code gives, draws each code once, and keeps codes of different
// URLs and formats apart; the pool runs jobs on its own threads, at their lower priority, and
// refuses what its queue cannot hold.
#include "pages/qr_cache.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pages/qr.h"

namespace shortener::pages::qr {
namespace {

std::shared_ptr<const Image> Made(std::size_t body_bytes, char fill = 'x') {
  return std::make_shared<const Image>(Image{std::string(body_bytes, fill), "\"t\""});
}

// Keys that land in one shard of the cache, so that one shard's bounds decide.
std::vector<std::string> KeysOfOneShard(std::size_t n) {
  std::vector<std::string> keys;
  const std::size_t shard = std::hash<std::string_view>()("k1000") % ImageCache::kShards;
  for (int i = 1000; keys.size() < n; ++i) {
    std::string k = "k" + std::to_string(i);  // all of one length
    if (std::hash<std::string_view>()(k) % ImageCache::kShards == shard) keys.push_back(k);
  }
  return keys;
}

TEST(QrCache, EvictsTheLeastRecentlyUsedPastItsEntries) {
  // Two entries per shard.
  ImageCache cache(2 * ImageCache::kShards, 1 << 20);
  auto keys = KeysOfOneShard(3);
  cache.Put(keys[0], Made(10));
  cache.Put(keys[1], Made(10));
  ASSERT_TRUE(cache.Find(keys[0]));  // keys[1] is now the least recently used
  cache.Put(keys[2], Made(10));
  EXPECT_TRUE(cache.Find(keys[0]));
  EXPECT_FALSE(cache.Find(keys[1]));
  EXPECT_TRUE(cache.Find(keys[2]));
  ImageCacheStats s = cache.Stats();
  EXPECT_EQ(s.entries, 2u);
  EXPECT_EQ(s.evictions, 1u);
  EXPECT_EQ(s.hits, 3u);
  EXPECT_EQ(s.misses, 1u);

  // However many are put in, no more than the bound are held.
  for (int i = 0; i < 1000; ++i) cache.Put("other" + std::to_string(i), Made(10));
  EXPECT_LE(cache.Stats().entries, 2 * ImageCache::kShards);
}

TEST(QrCache, HoldsNoMoreBytesThanItsBound) {
  const std::size_t body = 1000;
  const std::size_t cost = ImageCache::Cost("k1000", *Made(body));
  // Room for three such entries per shard, and many entries allowed.
  ImageCache cache(1 << 20, 3 * cost * ImageCache::kShards);
  auto keys = KeysOfOneShard(5);
  for (const auto& k : keys) cache.Put(k, Made(body));
  EXPECT_EQ(cache.Stats().entries, 3u);
  EXPECT_LE(cache.Stats().bytes, 3 * cost);
  EXPECT_FALSE(cache.Find(keys[0]));
  EXPECT_FALSE(cache.Find(keys[1]));
  EXPECT_TRUE(cache.Find(keys[4]));

  // An image larger than a shard's share is not kept at all, and takes nothing out.
  cache.Put(keys[0], Made(4 * cost));
  EXPECT_FALSE(cache.Find(keys[0]));
  EXPECT_EQ(cache.Stats().entries, 3u);

  // Putting a key again replaces its entry and its bytes.
  cache.Put(keys[4], Made(body / 2, 'y'));
  EXPECT_EQ(cache.Find(keys[4])->body, std::string(body / 2, 'y'));
  EXPECT_EQ(cache.Stats().entries, 3u);
  EXPECT_EQ(cache.Stats().bytes, 2 * cost + ImageCache::Cost(keys[4], *Made(body / 2)));

  for (int i = 0; i < 5000; ++i) cache.Put("other" + std::to_string(i), Made(body));
  EXPECT_LE(cache.Stats().bytes, 3 * cost * ImageCache::kShards);
}

TEST(QrCache, ManyThreadsAtOnceKeepTheBounds) {
  ImageCache cache(64, 64 * 2000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = "k" + std::to_string((i * 7 + t) % 300);
        if (!cache.Find(key)) cache.Put(key, Made(100 + i % 50));
      }
    });
  }
  for (auto& t : threads) t.join();
  ImageCacheStats s = cache.Stats();
  EXPECT_LE(s.entries, 64u);
  EXPECT_LE(s.bytes, 64u * 2000);
  EXPECT_EQ(s.hits + s.misses, 4u * 2000);
}

// Runs `task` on a context of its own until it is done.
template <typename T>
T RunTask(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  return std::move(*out);
}

TEST(QrRenderer, ServesTheDrawnBytesAndTagAndDrawsEachCodeOnce) {
  Renderer renderer(1);
  struct Case {
    std::string url;
    Format format;
  } cases[] = {{"http://sho.rt/AbCd", Format::kPng},
               {"http://sho.rt/AbCd", Format::kSvg},
               {"https://sho.rt/AbCd", Format::kPng},
               {"https://sho.rt/AbCd", Format::kSvg},
               {"http://sho.rt/AbCe", Format::kPng}};
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      auto got = RunTask(renderer.Get(c.url, c.format));
      ASSERT_TRUE(got) << c.url;
      auto symbol = Encode(c.url);
      ASSERT_TRUE(symbol);
      const std::string want =
          c.format == Format::kPng ? Png(*symbol) : Svg(*symbol, "QR code for " + c.url);
      EXPECT_EQ((*got)->body, want) << c.url << " round " << round;
      EXPECT_EQ((*got)->tag, EntityTag(want));
    }
  }
  RendererStats s = renderer.Stats();
  EXPECT_EQ(s.drawn_png, 3u);
  EXPECT_EQ(s.drawn_svg, 2u);
  EXPECT_EQ(s.cache.hits, 10u);
  EXPECT_EQ(s.cache.entries, 5u);
  EXPECT_EQ(s.busy, 0u);
}

TEST(QrRenderer, AFullQueueIsBusyAndAFailedDrawIsNotKept) {
  // No room in the queue: every code not kept yet is refused.
  Renderer none(1, Renderer::kCacheEntries, Renderer::kCacheBytes, 0);
  auto refused = RunTask(none.Get("http://sho.rt/AbCd", Format::kPng));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RenderFailure::kBusy);
  EXPECT_EQ(none.Stats().busy, 1u);
  EXPECT_EQ(none.Stats().drawn_png, 0u);

  Renderer renderer(1);
  const std::string too_long = "https://" + std::string(3000, 'x') + "/AbCd";
  for (int i = 0; i < 2; ++i) {
    auto failed = RunTask(renderer.Get(too_long, Format::kSvg));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), RenderFailure::kFailed);
  }
  EXPECT_EQ(renderer.Stats().cache.entries, 0u);
  EXPECT_EQ(renderer.Stats().busy, 0u);
}

TEST(QrRenderPool, RunsJobsOnItsOwnThreadsAtItsPriorityAndRefusesPastItsQueue) {
  const int nice_here = getpriority(PRIO_PROCESS, 0);
  RenderPool pool(1, 2, 5);
  EXPECT_EQ(pool.threads(), 1u);
  std::promise<std::thread::id> started;
  int nice_there = -100;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.Offer([&](bool run) {
    EXPECT_TRUE(run);
    nice_there = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    started.set_value(std::this_thread::get_id());
    released.wait();
  }));
  // The first job runs, on a thread that is not this one, and holds the pool's only thread.
  EXPECT_NE(started.get_future().get(), std::this_thread::get_id());
  // Its own thread only runs at the lower priority.
  EXPECT_EQ(nice_there, std::min(nice_here + 5, 19));
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice_here);
  std::vector<std::promise<bool>> ran(3);
  for (std::size_t i = 0; i < ran.size(); ++i) {
    const bool queued = pool.Offer([&ran, i](bool run) { ran[i].set_value(run); });
    EXPECT_EQ(queued, i < 2) << i;
  }
  // The one past the queue was answered "not run" at once, on this thread.
  auto third = ran[2].get_future();
  ASSERT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(third.get());
  release.set_value();
  EXPECT_TRUE(ran[0].get_future().get());
  EXPECT_TRUE(ran[1].get_future().get());
}

TEST(QrRenderPool, JobsStillWaitingWhenItGoesAreRefused) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::optional<bool> waiting;
  {
    RenderPool pool(1, 4);
    pool.Offer([&](bool) {
      started.set_value();
      released.wait();
    });
    started.get_future().wait();
    // Only its refusal lets the running job end, so it cannot have been run.
    pool.Offer([&](bool run) {
      waiting = run;
      release.set_value();
    });
  }
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(*waiting);
}

TEST(QrRenderer, TakesAQuarterOfTheWorkersAndAtLeastOne) {
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1}, {2, 1}, {4, 1},
                                                       {7, 1}, {8, 2}, {16, 4}};
  for (auto [workers, threads] : cases) {
    EXPECT_EQ(Renderer::ThreadsFor(workers), threads) << workers;
  }
}

}  // namespace
}  // namespace shortener::pages::qr
