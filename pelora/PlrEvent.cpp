#include "pelora/PlrEvent.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "pelora/internal/Timing.h"

// set() and the spinning wait read the flag without the lock, and the library links nothing
// that could emulate an atomic: it must be lock-free on every target.
static_assert(std::atomic<bool>::is_always_lock_free);

namespace {

using pelora::internal::CpuRelax;
using pelora::internal::DeadlineAfter;
using pelora::internal::MonotonicNanoseconds;

// How long an untimed wait watches a clear event before it sleeps: about what a sleep and a
// wake-up cost together, so a wait that ends up sleeping spends at most twice the least.
constexpr std::int64_t kSpinNanoseconds = 4000;

}  // namespace

CPlrEvent::CPlrEvent() noexcept : CPlrEvent(false, false) {}

CPlrEvent::CPlrEvent(bool manualReset, bool initialState) noexcept
    : manualReset(manualReset), signaled(initialState), cond(), mutex() {
  createEvent();
}

CPlrEvent::~CPlrEvent() {
  pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mutex);
}

void CPlrEvent::createEvent() noexcept {
  pthread_condattr_t attr;
  bool created = false;
  if (pthread_condattr_init(&attr) == 0) {
    created = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(&cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!created) {
    std::printf("Failed to create cond\n");
  }
  pthread_mutexattr_t mutexAttr;
  bool mutexCreated = false;
  if (pthread_mutexattr_init(&mutexAttr) == 0) {
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
    // A waiter that saw the event set takes the lock while the setter may still hold it.
    (void)pthread_mutexattr_settype(&mutexAttr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    mutexCreated = pthread_mutex_init(&mutex, &mutexAttr) == 0;
    pthread_mutexattr_destroy(&mutexAttr);
  }
  if (!mutexCreated) {
    std::printf("Failed to create mutex\n");
  }
}

bool CPlrEvent::spinUntilSet() const noexcept {
  if (signaled.load(std::memory_order_relaxed)) {
    return true;
  }
  const std::int64_t deadline = MonotonicNanoseconds() + kSpinNanoseconds;
  do {
    for (int i = 0; i < 16; ++i) {
      CpuRelax();
      if (signaled.load(std::memory_order_relaxed)) {
        return true;
      }
    }
  } while (MonotonicNanoseconds() < deadline);
  return false;
}

void CPlrEvent::clearLocked() noexcept {
  signaled.store(false, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void CPlrEvent::set() noexcept {
  // Fast path: setting a set event changes nothing. The fence orders the caller's earlier
  // writes before the load, against the fence after every clearing (see the header).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (signaled.load(std::memory_order_relaxed)) {
    return;
  }
  if (pthread_mutex_lock(&mutex) != 0) {
    return;
  }
  if (!signaled.load(std::memory_order_relaxed)) {
    signaled.store(true, std::memory_order_relaxed);
    if (manualReset) {
      pthread_cond_broadcast(&cond);
    } else {
      pthread_cond_signal(&cond);
    }
  }
  pthread_mutex_unlock(&mutex);
}

void CPlrEvent::reset() noexcept {
  if (pthread_mutex_lock(&mutex) != 0) {
    return;
  }
  clearLocked();
  pthread_mutex_unlock(&mutex);
}

bool CPlrEvent::wait() noexcept { return waitUntilSet(!manualReset); }

bool CPlrEvent::waitAndReset() noexcept { return waitUntilSet(true); }

bool CPlrEvent::waitUntilSet(bool clear) noexcept {
  (void)spinUntilSet();  // the state is decided under the lock below
  if (pthread_mutex_lock(&mutex) != 0) {
    std::printf("Failed to get lock\n");
    return false;
  }
  while (!signaled.load(std::memory_order_relaxed)) {
    if (pthread_cond_wait(&cond, &mutex) != 0) {
      break;
    }
  }
  const bool result = signaled.load(std::memory_order_relaxed);
  if (result && clear) {
    clearLocked();
  }
  pthread_mutex_unlock(&mutex);
  return result;
}

bool CPlrEvent::wait(int milliseconds) noexcept {
  if (pthread_mutex_lock(&mutex) != 0) {
    return false;
  }
  // A zero or negative timeout only polls: the deadline would already have passed.
  if (!signaled.load(std::memory_order_relaxed) && milliseconds > 0) {
    const timespec deadline = DeadlineAfter(milliseconds);
    while (!signaled.load(std::memory_order_relaxed)) {
      // ETIMEDOUT or a failure: either way the result is the state at this moment.
      if (pthread_cond_timedwait(&cond, &mutex, &deadline) != 0) {
        break;
      }
    }
  }
  const bool result = signaled.load(std::memory_order_relaxed);
  if (result && !manualReset) {
    clearLocked();
  }
  pthread_mutex_unlock(&mutex);
  return result;
}
