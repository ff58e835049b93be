// Helpers shared by the benchmarks: core pinning, clocks, percentiles, spin-waits.
#ifndef PELORA_BENCH_COMMON_H_
#define PELORA_BENCH_COMMON_H_

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

// Whether the command line asks for a smoke run (--pelora_quick): few samples, small volumes.
// Call after benchmark::Initialize, which leaves the flags it does not know in argv.
inline bool QuickRun(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--pelora_quick") {
      return true;
    }
  }
  return false;
}

// The plain peer of an auto-reset event: a flag under a pthread mutex with a condition variable.
class MutexCondition {
 public:
  MutexCondition() = default;
  ~MutexCondition() {
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
  }
  MutexCondition(const MutexCondition&) = delete;
  MutexCondition& operator=(const MutexCondition&) = delete;
  void Set() {
    pthread_mutex_lock(&mutex_);
    if (!set_) {
      set_ = true;
      pthread_cond_signal(&cond_);
    }
    pthread_mutex_unlock(&mutex_);
  }
  void Wait() {
    pthread_mutex_lock(&mutex_);
    while (!set_) {
      pthread_cond_wait(&cond_, &mutex_);
    }
    set_ = false;
    pthread_mutex_unlock(&mutex_);
  }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
  bool set_ = false;
};

// Wake-up latency of a waiter that is surely asleep. A waiter thread on core 1 calls `wait()`;
// the main thread on core 0 waits until the kernel reports it sleeping, stamps the time and calls
// `wake()`. The sample is the time from the stamp to the waiter's return; `drain()` then runs in
// the waiter, to consume whatever woke it. Reports p50_ns and p99_ns.
template <class Wait, class Wake, class Drain>
void SleepingWakeLatency(benchmark::State& state, Wait wait, Wake wake, Drain drain) {
  std::atomic<bool> armed{false};
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> setAt{0};
  std::atomic<std::uint64_t> woken{0};
  std::atomic<pid_t> tid{0};
  std::vector<std::int64_t> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations));
  std::thread waiter([&] {
    PinToCore(1);
    tid = ThreadId();
    for (std::uint64_t n = 1;; ++n) {
      armed.store(true, std::memory_order_release);
      wait();
      const std::int64_t now = NowNs();
      if (stop.load()) {
        break;
      }
      samples.push_back(now - setAt.load(std::memory_order_acquire));
      drain();
      woken.store(n, std::memory_order_release);
    }
  });
  PinToCore(0);
  std::uint64_t n = 0;
  for (auto _ : state) {
    SpinUntil([&] { return armed.load(std::memory_order_acquire); });
    armed.store(false);
    while (!IsSleeping(tid.load())) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    setAt.store(NowNs(), std::memory_order_release);
    wake();
    ++n;
    SpinUntil([&] { return woken.load(std::memory_order_acquire) == n; });
  }
  stop = true;
  wake();
  waiter.join();
  state.counters["p50_ns"] = Percentile(samples, 0.50);
  state.counters["p99_ns"] = Percentile(samples, 0.99);
  Unpin();
}

}  // namespace bench

#endif  // PELORA_BENCH_COMMON_H_
