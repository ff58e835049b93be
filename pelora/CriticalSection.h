// `CriticalSection` is a recursive mutual-exclusion lock over one POSIX mutex of type
// `PTHREAD_MUTEX_RECURSIVE`. A thread that holds it may lock it again without blocking, and
// must unlock it as many times as it locked it; the lock is free once the hold count is back
// at zero. Every `CListElement` and every `CLinkedList` owns one.
//
// Lifetime: the lock must be free when it is destroyed; destroying a held lock is undefined.
//
// Errors: the results of the POSIX calls are not examined and nothing is reported. They fail
// only for lack of resources, on misuse, or when a thread's hold count overflows.
//
// Memory ordering: as with any mutex, everything a thread did before its last `unlock()` is
// visible to the thread whose `lock()` returns next.
//
// Cost: one `pthread_mutex_lock` or `pthread_mutex_unlock` per call, made inline in the caller;
// uncontended, neither enters the kernel. The object embeds the mutex and allocates nothing.
#ifndef PELORA_CRITICALSECTION_H_
#define PELORA_CRITICALSECTION_H_

#include <pthread.h>

#include "pelora/Export.h"

class PELORA_API CriticalSection {
 public:
  // Initialises the mutex as recursive.
  CriticalSection() noexcept;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  // Destroys the mutex. Virtual so that the lock may be deleted through a pointer.
  virtual ~CriticalSection();

  // CriticalSection::lock()
  //
  // Blocks until no other thread holds the lock, then takes it. Returns at once if the calling
  // thread already holds it, raising its hold count by one. Any thread may call it.
  void lock() noexcept { (void)pthread_mutex_lock(&mutex); }

  // CriticalSection::unlock()
  //
  // Lowers the calling thread's hold count by one and frees the lock when it reaches zero.
  // Only the holding thread may call it; from any other thread it is a caller error (POSIX
  // refuses it for a recursive mutex, and the refusal goes unreported).
  void unlock() noexcept { (void)pthread_mutex_unlock(&mutex); }

 private:
  pthread_mutex_t mutex;
};

#endif  // PELORA_CRITICALSECTION_H_
