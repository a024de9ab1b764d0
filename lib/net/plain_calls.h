// send, recv, pread, open and close as plain system calls. In a process with more than one
// thread, glibc makes each of these a cancellation point and wraps the call in bookkeeping for
// asynchronous cancellation (two calls into libpthread around every system call, about 1 % of
// the CPU of a small answer here). No thread of this process is ever cancelled, so the
// bookkeeping buys nothing. Each returns what the glibc function returns and sets errno alike.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace net {

inline ssize_t PlainSend(int fd, const void* data, std::size_t size, int flags) {
  return ::syscall(SYS_sendto, fd, data, size, flags, nullptr, 0);
}

inline ssize_t PlainRecv(int fd, void* into, std::size_t size, int flags) {
  return ::syscall(SYS_recvfrom, fd, into, size, flags, nullptr, nullptr);
}

inline ssize_t PlainPread(int fd, void* into, std::size_t size, off_t offset) {
  return ::syscall(SYS_pread64, fd, into, size, offset);
}

inline int PlainOpen(const char* path, int flags) {
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, 0));
}

inline int PlainClose(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }

}  // namespace net
