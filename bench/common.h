// Helpers shared by the benchmarks: core pinning, clocks, percentiles, spin-waits.
#ifndef PELORA_BENCH_COMMON_H_
#define PELORA_BENCH_COMMON_H_

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// The cores the benchmark threads are pinned to: PELORA_BENCH_CPUS="a,b,..." or else the last
// ones this process may run on (the first cores tend to take the interrupts).
inline const std::vector<int>& Cores() {
  static const std::vector<int> cores = [] {
    std::vector<int> list;
    if (const char* env = std::getenv("PELORA_BENCH_CPUS")) {
      std::stringstream in(env);
      std::string item;
      while (std::getline(in, item, ',')) {
        list.push_back(std::atoi(item.c_str()));
      }
    }
    if (list.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      sched_getaffinity(0, sizeof set, &set);
      for (std::size_t cpu = CPU_SETSIZE; cpu-- > 0;) {
        if (CPU_ISSET(cpu, &set)) {
          list.push_back(static_cast<int>(cpu));
        }
      }
    }
    return list;
  }();
  return cores;
}

// Pins the calling thread to the `index`-th benchmark core (modulo their number).
inline void PinToCore(std::size_t index) {
  const auto& cores = Cores();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(cores[index % cores.size()]), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Undoes PinToCore for the benchmark's main thread.
inline void Unpin() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : Cores()) {
    CPU_SET(static_cast<std::size_t>(cpu), &set);
  }
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until `ready()` holds, yielding the core now and then: the harness's own waiting for
// room or data, the same for every contender.
template <class Ready>
inline void SpinUntil(Ready ready) {
  for (unsigned spins = 0; !ready(); ++spins) {
    if (spins < 4096) {
      CpuRelax();
    } else {
      sched_yield();
    }
  }
}

// Voluntary context switches of the calling thread: how often it slept in the kernel.
inline std::int64_t VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

inline pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True once thread `tid` of this process sleeps in the kernel (state S in /proc).
inline bool IsSleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

inline double Percentile(std::vector<std::int64_t> samples, double fraction) {
  if (samples.empty()) {
    return 0;
  }
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank),
                   samples.end());
  return static_cast<double>(samples[rank]);
}

}  // namespace bench

#endif  // PELORA_BENCH_COMMON_H_
