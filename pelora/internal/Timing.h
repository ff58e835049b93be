// The monotonic clock, the spin-wait hint and timed-wait deadlines shared by the library's
// sources. Internal: not installed, and hidden like every inline function of the library.
#ifndef PELORA_INTERNAL_TIMING_H_
#define PELORA_INTERNAL_TIMING_H_

#include <cstdint>
#include <ctime>

namespace pelora::internal {

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;

// CLOCK_MONOTONIC in nanoseconds. An int64 holds about 292 years of uptime.
inline std::int64_t MonotonicNanoseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

// The spin-wait hint, chosen at compile time: pause on x86, yield on ARM (64-bit, and 32-bit
// from ARMv7). Other targets, s390x among them, have none and get a compiler barrier, as in
// Linux's cpu_relax() there.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && __ARM_ARCH >= 7)
  asm volatile("yield");
#else
  asm volatile("" ::: "memory");
#endif
}

// The absolute CLOCK_MONOTONIC time `milliseconds` from now, for pthread_cond_timedwait on a
// condition variable set to that clock. Callers pass a positive timeout.
//
// Overflow: the sum is taken in 64-bit nanoseconds. INT_MAX milliseconds are under 2.2e15 ns
// and the monotonic clock (time since boot) stays below 9.2e18 ns for 292 years, so the sum
// cannot overflow. The seconds come out below 2^31 for 68 years of uptime, so they fit a 32-bit
// time_t too, and the remainder keeps tv_nsec in [0, 1e9).
inline timespec DeadlineAfter(int milliseconds) noexcept {
  const std::int64_t at =
      MonotonicNanoseconds() + static_cast<std::int64_t>(milliseconds) * kNanosecondsPerMillisecond;
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(at / kNanosecondsPerSecond);
  deadline.tv_nsec = static_cast<long>(at % kNanosecondsPerSecond);
  return deadline;
}

}  // namespace pelora::internal

#endif  // PELORA_INTERNAL_TIMING_H_
