// CriticalSection against std::recursive_mutex and a plain pthread_mutex_t: uncontended,
// nested two deep (recursive locks only) and contended by two threads on two cores.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <mutex>
#include <string>

#include "common.h"
#include "pelora/CriticalSection.h"

namespace {

class PlainMutex {
 public:
  PlainMutex() = default;
  ~PlainMutex() { pthread_mutex_destroy(&mutex_); }
  PlainMutex(const PlainMutex&) = delete;
  PlainMutex& operator=(const PlainMutex&) = delete;
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

template <class Lock>
void Uncontended(benchmark::State& state) {
  Lock lock;
  for (auto _ : state) {
    lock.lock();
    benchmark::ClobberMemory();
    lock.unlock();
  }
}

template <class Lock>
void Nested(benchmark::State& state) {
  Lock lock;
  for (auto _ : state) {
    lock.lock();
    lock.lock();
    benchmark::ClobberMemory();
    lock.unlock();
    lock.unlock();
  }
}

// Two threads take turns at one lock and a shared counter; the time is per lock and unlock.
template <class Lock>
void Contended(benchmark::State& state) {
  static Lock* lock = nullptr;
  static long counter = 0;
  if (state.thread_index() == 0) {
    lock = new Lock;
    counter = 0;
  }
  bench::PinToCore(static_cast<std::size_t>(state.thread_index()));
  for (auto _ : state) {
    lock->lock();
    ++counter;
    lock->unlock();
  }
  if (state.thread_index() == 0) {
    delete lock;
    lock = nullptr;
  }
  bench::Unpin();
}

void RegisterAll(const std::string& figure, void (*pelora)(benchmark::State&),
                 void (*recursive)(benchmark::State&), void (*plain)(benchmark::State&),
                 int threads) {
  benchmark::RegisterBenchmark((figure + "/pelora").c_str(), pelora)
      ->Threads(threads)
      ->UseRealTime();
  benchmark::RegisterBenchmark((figure + "/std-recursive-mutex").c_str(), recursive)
      ->Threads(threads)
      ->UseRealTime();
  if (plain != nullptr) {
    benchmark::RegisterBenchmark((figure + "/pthread-mutex").c_str(), plain)
        ->Threads(threads)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RegisterAll("lock/uncontended", Uncontended<CriticalSection>, Uncontended<std::recursive_mutex>,
              Uncontended<PlainMutex>, 1);
  // A plain mutex cannot be taken twice by one thread.
  RegisterAll("lock/nested", Nested<CriticalSection>, Nested<std::recursive_mutex>, nullptr, 1);
  RegisterAll("lock/contended", Contended<CriticalSection>, Contended<std::recursive_mutex>,
              Contended<PlainMutex>, 2);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
