#include "pelora/PlrEvent.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

// The absolute CLOCK_MONOTONIC time `milliseconds` from now. Summed in 64-bit microseconds so
// that no int timeout overflows, and carried into seconds so tv_nsec stays below 1e9.
timespec DeadlineAfter(int milliseconds) noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t micros = static_cast<std::int64_t>(now.tv_nsec / 1000) +
                              static_cast<std::int64_t>(milliseconds) * 1000;
  timespec deadline{};
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(micros / 1000000);
  deadline.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
  return deadline;
}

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
  if (pthread_mutex_init(&mutex, nullptr) != 0) {
    std::printf("Failed to create mutex\n");
  }
}

void CPlrEvent::set() noexcept {
  if (pthread_mutex_lock(&mutex) != 0) {
    return;
  }
  if (!signaled) {
    signaled = true;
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
  signaled = false;
  pthread_mutex_unlock(&mutex);
}

bool CPlrEvent::wait() noexcept {
  if (pthread_mutex_lock(&mutex) != 0) {
    std::printf("Failed to get lock\n");
    return false;
  }
  while (!signaled) {
    if (pthread_cond_wait(&cond, &mutex) != 0) {
      break;
    }
  }
  const bool result = signaled;
  if (!manualReset) {
    signaled = false;
  }
  pthread_mutex_unlock(&mutex);
  return result;
}

bool CPlrEvent::wait(int milliseconds) noexcept {
  if (pthread_mutex_lock(&mutex) != 0) {
    return false;
  }
  // A zero or negative timeout only polls: the deadline would already have passed.
  if (!signaled && milliseconds > 0) {
    const timespec deadline = DeadlineAfter(milliseconds);
    while (!signaled) {
      // ETIMEDOUT or a failure: either way the result is the state at this moment.
      if (pthread_cond_timedwait(&cond, &mutex, &deadline) != 0) {
        break;
      }
    }
  }
  const bool result = signaled;
  if (!manualReset) {
    signaled = false;
  }
  pthread_mutex_unlock(&mutex);
  return result;
}
