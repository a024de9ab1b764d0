// The first draw of a fresh process, against a scripted system pool: the token begins at the
// pool's first byte, whether the pool is ready at once or the draw has to wait for it. The pool
// is scripted by defining getrandom in this test binary, which the linker binds the service's
// calls to; it passes every call on to the kernel until a test's child process arms it, so the
// other tests of this binary draw from the real pool.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "store/random.h"

namespace {

struct ScriptedPool {
  bool armed = false;
  bool ready = true;
  unsigned char next = 10;  // the pool's bytes count up from here: 10, 11, ... read "ABC..."
  int reads = 0;            // reads that asked for at least one byte
};
ScriptedPool pool;

}  // namespace

extern "C" ssize_t getrandom(void* buf, size_t length, unsigned int flags) noexcept {
  if (!pool.armed) return syscall(SYS_getrandom, buf, length, flags);
  if (!pool.ready) {
    if ((flags & GRND_NONBLOCK) != 0) {
      errno = EAGAIN;
      return -1;
    }
    pool.ready = true;  // a blocking read returns once the pool is ready
  }
  auto* bytes = static_cast<unsigned char*>(buf);
  for (size_t i = 0; i < length; ++i) bytes[i] = pool.next++;
  if (length > 0) ++pool.reads;
  return static_cast<ssize_t>(length);
}

namespace shortener::store {
namespace {

// Runs in the death test's child, a process of its own started afresh: the first draw there is
// the first read of the process.
[[noreturn]] void DrawFirstToken(bool ready) {
  pool = ScriptedPool{.armed = true, .ready = ready};
  auto token = GenerateRandomString(4);
  std::fprintf(stderr, "token %s, reads %d\n", token ? token->c_str() : "failed", pool.reads);
  std::fflush(stderr);
  std::_Exit(token ? 0 : 1);
}

TEST(FirstDraw, ATokenOfAFreshProcessBeginsAtThePoolsFirstByte) {
  // Each child executes the binary anew, so no draw of this process can have come first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool ready : {true, false}) {
    EXPECT_EXIT(DrawFirstToken(ready), ::testing::ExitedWithCode(0), "token ABCD, reads 1\n")
        << (ready ? "pool ready" : "pool not ready yet");
  }
}

}  // namespace
}  // namespace shortener::store
