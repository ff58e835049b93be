// CPlrEvent: a flag that threads can wait on.
//
// One thread sets the event and others wait until it is set. The kind is fixed at construction:
//
//   * manual reset: the event stays set until reset(); set() wakes every waiter, and every wait
//     returns at once while the event is set;
//   * auto reset: set() wakes at most one waiter, and the waiter that observes the event clears
//     it again, so each set() lets exactly one wait return true.
//
// Several set() calls before a wait count as one: setting an event that is already set changes
// nothing and sends no wake-up.
//
// Memory ordering: everything a thread did before its set() is visible to a thread whose wait
// returned true because of that set(), as with a mutex unlock followed by a lock. A set() that
// finds the event already set releases nothing itself, but it cannot slip past a clearing: if it
// misses a concurrent reset() (or the clearing by a returning wait), everything before it is
// visible to the clearing thread after the clearing, so a consumer that clears and then looks
// for work finds it.
//
// Threads: every operation may be called from any thread, concurrently. Construction and
// destruction are not concurrent with anything: destroying an event while threads wait on it is
// undefined, as destroying a held mutex is.
//
// Locks: each event has one internal mutex (spinning briefly before it sleeps, where the
// platform offers that), held only for the few instructions of an operation and never while
// taking another lock, so an event never takes part in a lock-order cycle. CBufferManager sets
// its event while holding its own mutex (buffer, then event).
//
// Clock: timed waits measure their timeout on CLOCK_MONOTONIC, so stepping the wall clock
// (NTP, date -s) neither stretches nor cuts them short.
//
// Costs: set() on a set event takes no lock (a load and a fence); set() on a clear event,
// reset() and a wait on a set event are one uncontended lock and unlock; set() on a clear event
// with sleeping waiters adds one wake-up call. An untimed wait on a clear event first watches it
// for a few microseconds without the lock, and sleeps only if it stays clear, so a hot exchange
// between two threads need not sleep. No allocation anywhere.
//
// Failures: if the condition variable or the mutex cannot be created, the constructor prints
// "Failed to create cond\n" or "Failed to create mutex\n" on standard output and the object is
// still constructed (POSIX gives no way to wait on it safely afterwards). If a wait cannot take
// the mutex it prints "Failed to get lock\n" and returns false.
#ifndef PELORA_PLREVENT_H_
#define PELORA_PLREVENT_H_

#include <pthread.h>

#include <atomic>

#include "pelora/Export.h"

class CBufferManager;

class PELORA_API CPlrEvent {
 public:
  // An auto-reset event that is not set.
  CPlrEvent() noexcept;
  // An event of the given kind; `initialState` true creates it set.
  CPlrEvent(bool manualReset, bool initialState) noexcept;
  // Destroys the condition variable and the mutex. Does not wake waiters.
  virtual ~CPlrEvent();

  CPlrEvent(const CPlrEvent&) = delete;
  CPlrEvent& operator=(const CPlrEvent&) = delete;

  // Sets the event. If it was clear, wakes all waiters (manual reset) or one (auto reset); if
  // it was already set, does nothing else.
  void set() noexcept;
  // Clears the event. Wakes nobody.
  void reset() noexcept;
  // Blocks until the event is set; an auto-reset event is cleared on the way out. Returns true,
  // or false if the mutex could not be taken or the wait call failed with the event clear.
  bool wait() noexcept;
  // As wait(), but gives up after `milliseconds` (a negative timeout acts as 0). Returns true
  // if the event was found set (clearing an auto-reset event), false on timeout or failure.
  bool wait(int milliseconds) noexcept;

  void setEvent() noexcept { set(); }
  void resetEvent() noexcept { reset(); }
  bool waitForEvent() noexcept { return wait(); }
  bool timedWaitForEvent(int milliseconds) noexcept { return wait(milliseconds); }
  // Polls without blocking; on an auto-reset event a true result consumes the signal.
  bool isSet() noexcept { return wait(0); }
  bool isNotSet() noexcept { return !wait(0); }

  // Kept for source compatibility with callers of the original interface: these overloads
  // touch no state, neither lock nor wait, and return false (nothing was waited for).
  bool waitForEvent(unsigned int /*handle*/) noexcept { return false; }
  bool waitForEvent(unsigned int /*handle*/, int /*milliseconds*/) noexcept { return false; }
  // There is no native handle; always 0.
  int getEventHandle() const noexcept { return 0; }

 private:
  friend class CBufferManager;

  void createEvent() noexcept;
  // Watches for the event to be set, without the lock, for a bounded time; true if it was.
  bool spinUntilSet() const noexcept;
  // Clears the event; the fence pairs with the one of set()'s fast path.
  void clearLocked() noexcept;
  // wait() followed by reset(), under one lock: CBufferManager::WaitForData.
  bool waitAndReset() noexcept;
  // The untimed wait; `clear` clears the event on the way out.
  bool waitUntilSet(bool clear) noexcept;

  bool manualReset;
  // Written only under mutex; read without it by set()'s fast path and the spin of a wait.
  std::atomic<bool> signaled;
  pthread_cond_t cond;
  pthread_mutex_t mutex;
};

#endif  // PELORA_PLREVENT_H_
