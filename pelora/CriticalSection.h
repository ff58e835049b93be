// `CriticalSection` is a recursive mutual-exclusion lock over one POSIX mutex of type
// `PTHREAD_MUTEX_RECURSIVE`. A thread that holds it may lock it again without blocking, and
// must unlock it as many times as it locked it; the lock is free once the hold count is back
// at zero. Every `CListElement` and every `CLinkedList` owns one.
//
// Lifetime: the lock must be free when it is destroyed; destroying a held lock is undefined.
//
// Threads: any thread may lock; only the holder unlocks.
//
// Memory ordering: as with any mutex, everything a thread did before its last `unlock()` is
// visible to the thread whose `lock()` returns next.
//
// Errors: the results of the POSIX calls are not examined and nothing is reported. They fail
// only for lack of resources, on misuse, or when a thread's hold count overflows. If the mutex
// attribute object cannot be created, the constructor does not use it: it makes the mutex
// recursive with the platform's static initialiser where there is one (glibc), and otherwise
// with default attributes, so that a second `lock()` by the holder then blocks for good.
//
// Inline: `lock()` and `unlock()` are defined in this header, so a program built against it
// calls pthread directly, and the lock's behaviour is fixed by the header it was compiled with,
// not by the installed library.
//
// Cost: one `pthread_mutex_lock` or `pthread_mutex_unlock` per call, made inline in the caller;
// uncontended, neither enters the kernel. The object embeds the mutex and allocates nothing.
#ifndef PELORA_CRITICALSECTION_H_
#define PELORA_CRITICALSECTION_H_

#include <pthread.h>

#include "pelora/Export.h"

class PELORA_API CriticalSection {
 public:
  // CriticalSection::CriticalSection()
  //
  // The owner, before any other thread uses the lock. Initialises the mutex as recursive.
  CriticalSection() noexcept;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  // CriticalSection::~CriticalSection()
  //
  // The owner, with the lock free. Destroys the mutex. Virtual so that the lock may be deleted
  // through a pointer.
  virtual ~CriticalSection();

  // CriticalSection::lock()
  //
  // Any thread. Blocks until no other thread holds the lock, then takes it. Returns at once if
  // the calling thread already holds it, raising its hold count by one.
  void lock() noexcept { (void)pthread_mutex_lock(&mutex); }

  // CriticalSection::unlock()
  //
  // The holding thread only; from any other thread it is a caller error (POSIX refuses it for a
  // recursive mutex, and the refusal goes unreported). Lowers the calling thread's hold count by
  // one and frees the lock when it reaches zero.
  void unlock() noexcept { (void)pthread_mutex_unlock(&mutex); }

 private:
  pthread_mutex_t mutex;
};

#endif  // PELORA_CRITICALSECTION_H_
