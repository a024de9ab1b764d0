#include "store/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "text/error_message.h"

namespace shortener::store {

namespace {

std::string ErrnoText(const char* what, int err) {
  return std::string(what) + ": " + text::ErrorMessage(err);
}

// The descriptor is shared by all threads. The lock covers only the opening, since the value no
// longer changes once it is valid; a failed open leaves -1, so the next call tries again.
std::expected<void, std::string> ReadUrandom(std::span<unsigned char> out) {
  static std::mutex mu;
  static int fd = -1;
  {
    std::lock_guard lock(mu);
    if (fd < 0) {
      fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::unexpected(ErrnoText("open /dev/urandom", errno));
    }
  }
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoText("read /dev/urandom", errno));
    if (n == 0) return std::unexpected(std::string("read /dev/urandom: unexpected EOF"));
    done += static_cast<size_t>(n);
  }
  return {};
}

// On false, `out` may be partly filled; ReadUrandom then starts from the beginning and overwrites
// it all.
bool FillWithGetrandom(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The first read may block until the kernel's pool is initialised; say so if that takes long.
// Only the very first read can wait, so only it pays for the watchdog. Readiness is asked with a
// read of no bytes (the kernel answers EAGAIN before it looks at the length), so the draw's own
// bytes are the first the pool gives: a probe that took a byte would throw it away.
std::expected<void, std::string> FirstRead(std::span<unsigned char> out) {
  unsigned char none;
  if (getrandom(&none, 0, GRND_NONBLOCK) == 0) {
    return FillWithGetrandom(out) ? std::expected<void, std::string>() : ReadUrandom(out);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
      logging::WriteRaw(
          "random: waiting for the system's random pool to be ready (over 60 s so far)\n");
    }
  });
  auto result = FillWithGetrandom(out) ? std::expected<void, std::string>() : ReadUrandom(out);
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_one();
  watchdog.join();
  return result;
}

}  // namespace

std::expected<void, std::string> ReadRandom(std::span<unsigned char> out) {
  static std::atomic<bool> first_done{false};
  if (!first_done.load(std::memory_order_acquire)) {
    static std::mutex first_mu;
    std::lock_guard lock(first_mu);
    if (!first_done.load(std::memory_order_relaxed)) {
      auto r = FirstRead(out);
      // A failed read leaves the flag false, and the next caller takes the first-read path again.
      // Callers that waited on the mutex during a success find the flag set and go on to the
      // ordinary read.
      if (r) first_done.store(true, std::memory_order_release);
      return r;
    }
  }
  if (FillWithGetrandom(out)) return {};
  return ReadUrandom(out);
}

std::expected<std::string, std::string> GenerateRandomString(int length) {
  return GenerateRandomString(length, ReadRandom);
}

std::expected<std::string, std::string> GenerateRandomString(int length,
                                                             const RandomSource& source) {
  std::string token;
  if (length <= 0) return token;
  const auto want = static_cast<std::size_t>(length);
  token.reserve(want);
  // Each round reads one byte per open position; a discarded 63 leaves its position open for
  // the next round, so every byte read is used, in order.
  unsigned char small[16];
  std::vector<unsigned char> large;
  while (token.size() < want) {
    std::size_t open = want - token.size();
    std::span<unsigned char> bytes(small, std::min(open, sizeof small));
    if (open > sizeof small) {
      large.resize(open);
      bytes = std::span(large.data(), open);
    }
    auto r = source(bytes);
    if (!r) return std::unexpected(r.error());
    for (unsigned char b : bytes) {
      // 256 is a multiple of 64, so the low six bits are uniform and dropping 63 keeps the other
      // indexes equally likely; a remainder by 63 would favour some. Byte 0xCA gives 10, 'A',
      // while 0xFF gives 63 and is dropped.
      unsigned idx = b & 0x3F;
      if (idx != 63) token.push_back(kTokenAlphabet[idx]);
    }
  }
  return token;
}

}  // namespace shortener::store
