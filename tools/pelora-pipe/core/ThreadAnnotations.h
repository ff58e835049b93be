// Clang's thread-safety annotations for the tool's shared state, and a mutex that carries them.
// Other compilers see plain code.
#ifndef PELORA_PIPE_CORE_THREADANNOTATIONS_H_
#define PELORA_PIPE_CORE_THREADANNOTATIONS_H_

#include <mutex>

#if defined(__clang__)
// Clang checks these attributes only under -Wthread-safety; without that flag a missing lock
// compiles without a warning.
#define PIPE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PIPE_THREAD_ANNOTATION(x)
#endif

#define PIPE_CAPABILITY(x) PIPE_THREAD_ANNOTATION(capability(x))
#define PIPE_SCOPED_CAPABILITY PIPE_THREAD_ANNOTATION(scoped_lockable)
#define PIPE_GUARDED_BY(x) PIPE_THREAD_ANNOTATION(guarded_by(x))
#define PIPE_REQUIRES(...) PIPE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PIPE_ACQUIRE(...) PIPE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PIPE_RELEASE(...) PIPE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace pipetool {

// Not recursive, like the std::mutex inside: a thread that already holds it must not call Lock
// again.
class PIPE_CAPABILITY("mutex") Mutex {
 public:
  void Lock() PIPE_ACQUIRE() { mutex_.lock(); }
  void Unlock() PIPE_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds the mutex from construction to the end of the scope, so an early return or an exception
// releases it too. It keeps a reference, so the Mutex must outlive it.
class PIPE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) PIPE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() PIPE_RELEASE() { mutex_.Unlock(); }
  // A copy would unlock the same mutex a second time.
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_CORE_THREADANNOTATIONS_H_
