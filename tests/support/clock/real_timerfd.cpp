// Preloaded ahead of libfaketime into a server program whose wall clock a
// test or benchmark moves. libfaketime (0.9.10) shifts every absolute
// timerfd deadline by the offset of the wall clock it fakes, monotonic
// timers' too, though the monotonic clock itself is left real
// (FAKETIME_DONT_FAKE_MONOTONIC). Asio arms its one monotonic timerfd with an
// absolute deadline of 1 ns whenever its earliest timer is already due; so
// shifted, that deadline lay hours ahead with the clock set back, or was
// refused with it set forward, and every timer of the event loop (the
// ticker's among them) stopped while requests were still answered. The
// program's timers run on the monotonic clock alone, so its timerfd calls
// go to the kernel as made.
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

extern "C" int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old) noexcept {
  return static_cast<int>(syscall(SYS_timerfd_settime, fd, flags, value, old));
}

extern "C" int timerfd_gettime(int fd, itimerspec* value) noexcept {
  return static_cast<int>(syscall(SYS_timerfd_gettime, fd, value));
}
