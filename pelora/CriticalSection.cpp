#include "pelora/CriticalSection.h"

// The POSIX results are deliberately ignored: this lock reports no failures.

CriticalSection::CriticalSection() noexcept {
  pthread_mutexattr_t attributes;
  (void)pthread_mutexattr_init(&attributes);
  (void)pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  (void)pthread_mutex_init(&mutex, &attributes);
  (void)pthread_mutexattr_destroy(&attributes);
}

CriticalSection::~CriticalSection() { (void)pthread_mutex_destroy(&mutex); }
