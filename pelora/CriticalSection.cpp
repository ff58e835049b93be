#include "pelora/CriticalSection.h"

// The POSIX results are deliberately ignored, except where going on would hand an uninitialised
// attribute object to POSIX: this lock reports no failures.

CriticalSection::CriticalSection() noexcept {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) {
    // Only for lack of memory. Without an attribute object the one recursive mutex left is the
    // static initialiser, where the platform has one.
#if defined(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP)
    mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
#else
    (void)pthread_mutex_init(&mutex, nullptr);
#endif
    return;
  }
  (void)pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  (void)pthread_mutex_init(&mutex, &attributes);
  (void)pthread_mutexattr_destroy(&attributes);
}

CriticalSection::~CriticalSection() { (void)pthread_mutex_destroy(&mutex); }
