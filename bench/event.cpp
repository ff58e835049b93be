// CPlrEvent against the primitives users would wake a thread with: a raw futex,
// std::binary_semaphore, a pthread mutex + condition variable pair and an eventfd.
//
//   * wake/sleeping-waiter: the setter waits until the waiter sleeps in the kernel, then sets;
//     the figures are the p50 and p99 of the time from set() to the waiter's return.
//   * ping-pong: two threads on two cores bounce two auto-reset events; the time is one
//     round trip.
//
// Extra flag: --pelora_quick takes few samples (smoke tests). Built as C++20 for
// std::binary_semaphore.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "pelora/PlrEvent.h"

namespace {

bool quick = false;

// Each signal type is an auto-reset event: Set() releases one Wait().

class Pelora {
 public:
  void Set() { event_.set(); }
  void Wait() { event_.wait(); }

 private:
  CPlrEvent event_{false, false};
};

// The floor: one word, one FUTEX_WAKE per set and one FUTEX_WAIT per sleep.
class RawFutex {
 public:
  void Set() {
    if (word_.exchange(1, std::memory_order_release) == 0) {
      syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }
  void Wait() {
    for (;;) {
      int expected = 1;
      if (word_.compare_exchange_strong(expected, 0, std::memory_order_acquire)) {
        return;
      }
      syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }

 private:
  std::atomic<int> word_{0};
};

class BinarySemaphore {
 public:
  void Set() { semaphore_.release(); }
  void Wait() { semaphore_.acquire(); }

 private:
  std::binary_semaphore semaphore_{0};
};

class EventFd {
 public:
  EventFd() : fd_(eventfd(0, 0)) {}
  ~EventFd() { close(fd_); }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  void Set() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t done = write(fd_, &one, sizeof one);
  }
  void Wait() {
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t done = read(fd_, &value, sizeof value);
  }

 private:
  int fd_;
};

template <class Signal>
void SleepingWaiter(benchmark::State& state) {
  Signal signal;
  bench::SleepingWakeLatency(
      state, [&] { signal.Wait(); }, [&] { signal.Set(); }, [] {});
}

template <class Signal>
void PingPong(benchmark::State& state) {
  Signal ping, pong;
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    bench::PinToCore(1);
    for (;;) {
      ping.Wait();
      if (stop.load(std::memory_order_relaxed)) {
        break;
      }
      pong.Set();
    }
  });
  bench::PinToCore(0);
  const std::int64_t before = bench::VoluntarySwitches();
  for (auto _ : state) {
    ping.Set();
    pong.Wait();
  }
  state.counters["sleeps_per_trip"] =
      static_cast<double>(bench::VoluntarySwitches() - before) /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  stop = true;
  ping.Set();
  partner.join();
  bench::Unpin();
}

template <class Signal>
void RegisterBoth(const char* name) {
  benchmark::RegisterBenchmark((std::string("event/sleeping-waiter/") + name).c_str(),
                               SleepingWaiter<Signal>)
      ->Iterations(quick ? 20 : 2000)
      ->UseRealTime();
}

template <class Signal>
void RegisterPingPong(const char* name) {
  benchmark::RegisterBenchmark((std::string("event/ping-pong/") + name).c_str(), PingPong<Signal>)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quick = bench::QuickRun(argc, argv);
  RegisterBoth<Pelora>("pelora");
  RegisterBoth<RawFutex>("futex");
  RegisterBoth<BinarySemaphore>("binary-semaphore");
  RegisterBoth<bench::MutexCondition>("mutex-condvar");
  RegisterBoth<EventFd>("eventfd");
  RegisterPingPong<Pelora>("pelora");
  RegisterPingPong<RawFutex>("futex");
  RegisterPingPong<BinarySemaphore>("binary-semaphore");
  RegisterPingPong<bench::MutexCondition>("mutex-condvar");
  RegisterPingPong<EventFd>("eventfd");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
