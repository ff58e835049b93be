// `CPlrEvent` is a flag that threads can wait on: one thread sets the event and others wait
// until it is set. The kind is fixed at construction:
//
//   * manual reset: the event stays set until `reset()`; `set()` wakes every waiter, and every
//     wait returns at once while the event is set;
//   * auto reset: `set()` wakes at most one waiter, and the wait that returns true clears the
//     event again, so each `set()` that finds the event clear lets exactly one wait return true.
//
// A `set()` that finds the event already set changes nothing and sends no wake-up, so several
// `set()` calls before a wait count as one: one wait returns true for all of them.
//
// Lifetime: construction and destruction are not concurrent with anything; destroying an event
// while threads wait on it is undefined, as destroying a held mutex is.
//
// Threads: every operation may be called from any thread, concurrently.
//
// Memory ordering: everything a thread did before its `set()` is visible to a thread whose wait
// returned true because of that `set()`, as with a mutex unlock followed by a lock. A `set()`
// that finds the event already set takes no lock and releases nothing itself. It cannot slip
// past a concurrent clearing (a `reset()` or the clearing by a returning wait): either it sets
// the event again, or the clearing thread, after the clearing, sees the setter's earlier writes
// to atomic objects. Two sequentially consistent fences make that guarantee, and they create no
// happens-before for plain data: the clearing thread may read the setter's plain writes only
// when both threads also take a lock that guards them. So publish the work itself in an atomic
// or under such a lock (as `CBufferManager` does with its counters, under its mutex), and after
// a clearing look there for work before waiting again.
//
// Lock order: each event has one internal mutex (adaptive where the platform offers that), held
// only for the few instructions of an operation and never while taking another lock, so an
// event never takes part in a lock-order cycle. `CBufferManager` sets its event while holding its
// own mutex (buffer, then event).
//
// Clock: timed waits measure their timeout on CLOCK_MONOTONIC, so stepping the wall clock
// (NTP, date -s) neither stretches nor cuts them short.
//
// Cost: `set()` on a set event takes no lock (a fence and a load); `set()` on a clear event,
// `reset()` and a wait on a set event are one uncontended lock and unlock; `set()` on a clear
// event with sleeping waiters adds one wake-up call. An untimed wait on a clear event first
// watches it without the lock, for about as long as a sleep and a wake-up cost, and sleeps only
// if it stays clear, so a hot exchange between two threads need not sleep. Timed waits do not
// watch. No allocation anywhere.
//
// Errors: if the condition variable or the mutex cannot be created, the constructor prints
// "Failed to create cond\n" or "Failed to create mutex\n" on standard output and the object is
// still constructed (POSIX gives no way to wait on it safely afterwards). If the untimed wait
// cannot take the mutex it prints "Failed to get lock\n" and returns false; the timed wait
// returns false, and `set()` and `reset()` do nothing, without printing anything.
#ifndef PELORA_PLREVENT_H_
#define PELORA_PLREVENT_H_

#include <pthread.h>

#include <atomic>

#include "pelora/Export.h"

class CBufferManager;

class PELORA_API CPlrEvent {
 public:
  // CPlrEvent::CPlrEvent()
  //
  // The owner, before any other thread uses the object. The first form makes an auto-reset
  // event that is not set; the second an event of the given kind, set if `initialState` is true.
  // Prints a line for a condition variable or mutex that cannot be created (see Errors).
  CPlrEvent() noexcept;
  CPlrEvent(bool manualReset, bool initialState) noexcept;

  // CPlrEvent::~CPlrEvent()
  //
  // The owner, once no thread uses or waits on the event. Destroys the condition variable and
  // the mutex. Does not wake waiters.
  virtual ~CPlrEvent();

  CPlrEvent(const CPlrEvent&) = delete;
  CPlrEvent& operator=(const CPlrEvent&) = delete;

  // CPlrEvent::set()
  //
  // Any thread. Sets the event. If it was clear, wakes all waiters (manual reset) or one (auto
  // reset); if it was already set, does nothing else.
  void set() noexcept;

  // CPlrEvent::reset()
  //
  // Any thread. Clears the event. Wakes nobody.
  void reset() noexcept;

  // CPlrEvent::wait()
  //
  // Any thread. Blocks until the event is set; an auto-reset event is cleared on the way out.
  // Returns true, or false if the mutex could not be taken (after printing "Failed to get
  // lock\n") or the wait call failed with the event clear.
  bool wait() noexcept;

  // CPlrEvent::wait(int)
  //
  // Any thread. As `wait()`, but gives up after `milliseconds` (0 or a negative timeout only
  // polls). Returns true if the event was found set (clearing an auto-reset event), false on
  // timeout or failure, printing nothing.
  bool wait(int milliseconds) noexcept;

  // CPlrEvent::setEvent(), resetEvent(), waitForEvent(), timedWaitForEvent()
  //
  // Any thread. Other names for `set()`, `reset()`, `wait()` and `wait(int)`, defined here.
  void setEvent() noexcept { set(); }
  void resetEvent() noexcept { reset(); }
  bool waitForEvent() noexcept { return wait(); }
  bool timedWaitForEvent(int milliseconds) noexcept { return wait(milliseconds); }

  // CPlrEvent::isSet(), CPlrEvent::isNotSet()
  //
  // Any thread. Polls without blocking (`wait(0)`) and returns its result or its negation; on an
  // auto-reset event, finding it set consumes the signal.
  bool isSet() noexcept { return wait(0); }
  bool isNotSet() noexcept { return !wait(0); }

  // CPlrEvent::waitForEvent(unsigned int), waitForEvent(unsigned int, int), getEventHandle()
  //
  // Any thread. Kept for source compatibility with callers of the original interface: the two
  // overloads touch no state, neither lock nor wait, and return false (nothing was waited for);
  // there is no native handle, so `getEventHandle()` returns 0. It is `const`, as it reads
  // nothing.
  bool waitForEvent(unsigned int /*handle*/) noexcept { return false; }
  bool waitForEvent(unsigned int /*handle*/, int /*milliseconds*/) noexcept { return false; }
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
