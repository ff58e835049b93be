#include "pelora/BufferManager.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "pelora/PlrEvent.h"
#include "pelora/internal/Timing.h"

namespace {

using pelora::internal::CpuRelax;
using pelora::internal::DeadlineAfter;
using pelora::internal::MonotonicNanoseconds;

constexpr std::size_t kPageSize = 4096;
// The compiler's figure for the target where it has one (256 on s390x, 64 on x86).
#if defined(__GCC_DESTRUCTIVE_SIZE)
constexpr std::size_t kCacheLine = __GCC_DESTRUCTIVE_SIZE;
#else
constexpr std::size_t kCacheLine = 64;
#endif
// About a sleep and a wake-up together: the longest a thread watches a busy buffer mutex.
constexpr std::int64_t kLockSpinNanoseconds = 20000;

// A condition variable whose timed waits run on the monotonic clock, so that a step of the wall
// clock neither ends a wait for room early nor stretches it.
bool InitMonotonicCond(pthread_cond_t* cond) noexcept {
  pthread_condattr_t attributes;
  if (pthread_condattr_init(&attributes) != 0) {
    return false;
  }
  const bool done = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                    pthread_cond_init(cond, &attributes) == 0;
  (void)pthread_condattr_destroy(&attributes);
  return done;
}

void* AlignedAlloc(std::size_t alignment, std::size_t size) noexcept {
  void* memory = nullptr;
  return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
}

// The lock is held only for a copy and a few stores, so where the platform offers it the mutex
// spins briefly before it sleeps: a thread that slept in the kernel for a lock that was freed a
// microsecond later would cost more than the copy. It stays non-recursive.
bool InitMutex(pthread_mutex_t* mutex) noexcept {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) {
    return false;
  }
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
  (void)pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
  const bool done = pthread_mutex_init(mutex, &attributes) == 0;
  (void)pthread_mutexattr_destroy(&attributes);
  return done;
}

// On x86, memcpy of large blocks (rep movsb) runs several times slower on some CPUs when the
// destination lies a few bytes past the source modulo 4 KiB, as a ring position does past a
// page-aligned source. Pieces of 2 KiB take memcpy's vector loop, which does not mind. Other
// targets have no rep movsb and copy in one piece.
void CopyBytes(unsigned char* to, const unsigned char* from, std::size_t length) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  constexpr std::size_t kPiece = 2048;
  constexpr std::uintptr_t kShortDistance = 64;
  const std::uintptr_t distance =
      (reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(from)) % kPageSize;
  if (distance != 0 && distance < kShortDistance) {
    for (; length > kPiece; length -= kPiece, to += kPiece, from += kPiece) {
      std::memcpy(to, from, kPiece);
    }
  }
#endif
  std::memcpy(to, from, length);
}

}  // namespace

CBufferManager::CBufferManager(unsigned long blockSize, unsigned long requestedSize) noexcept {
  constexpr std::uint64_t kMax32 = UINT32_MAX;
  const std::uint64_t block = blockSize;
  const std::uint64_t requested = requestedSize != 0 ? requestedSize : kDefaultSize;
  // Sizes are checked in 64 bits so that nothing is silently truncated to the 32-bit fields.
  if (block == 0 || block > kMax32 || requested > kMax32 || 3 * block > kMax32 ||
      requested < 3 * block) {
    error = true;
    return;
  }
  this->blockSize = static_cast<std::uint32_t>(block);
  const std::uint64_t ring = (requested / block - 1) * block;
  const std::uint64_t storage = ring + 2 * block;
  if (storage > kMax32) {
    error = true;
    return;
  }

  dataEvent = new (std::nothrow) CPlrEvent(true, false);
  capacity = static_cast<std::uint32_t>(ring);
  // Page-aligned storage: memcpy slows down several times on some CPUs when its destination
  // sits at an odd offset from the source, and malloc puts large blocks 16 bytes past a page.
  buffer = static_cast<unsigned char*>(AlignedAlloc(kPageSize, static_cast<std::size_t>(storage)));
  // The mutex gets a cache line of its own, apart from whatever the heap puts beside it.
  constexpr std::size_t kMutexLines = (sizeof(pthread_mutex_t) + kCacheLine - 1) / kCacheLine;
  mutex = static_cast<pthread_mutex_t*>(AlignedAlloc(kCacheLine, kMutexLines * kCacheLine));
  if (dataEvent == nullptr || buffer == nullptr || mutex == nullptr) {
    error = true;
  }
  if (mutex != nullptr && !InitMutex(mutex)) {
    std::free(mutex);
    mutex = nullptr;
    error = true;
  }
  if (mutex != nullptr) {
    spaceCondReady = InitMonotonicCond(&spaceCond);
    if (!spaceCondReady) {
      error = true;
    }
  }
}

CBufferManager::~CBufferManager() {
  std::free(buffer);
  delete dataEvent;
  if (spaceCondReady) {
    pthread_cond_destroy(&spaceCond);
  }
  if (mutex != nullptr) {
    pthread_mutex_destroy(mutex);
    std::free(mutex);
  }
}

bool CBufferManager::GetMutex() noexcept {
  if (mutex == nullptr) {
    return true;
  }
  int tried = pthread_mutex_trylock(mutex);
  if (tried == EBUSY) {
    // The holder is copying one piece, which can take microseconds: longer than the adaptive
    // mutex spins, far shorter than a sleep and a wake-up. Watch for a bounded time first.
    const std::int64_t deadline = MonotonicNanoseconds() + kLockSpinNanoseconds;
    do {
      for (int i = 0; i < 32; ++i) {
        CpuRelax();
      }
      tried = pthread_mutex_trylock(mutex);
    } while (tried == EBUSY && MonotonicNanoseconds() < deadline);
  }
  // Still busy, or an error: the blocking call sleeps or reports it.
  return tried == 0 || pthread_mutex_lock(mutex) == 0;
}

void CBufferManager::UngetMutex() noexcept {
  if (mutex != nullptr) {
    pthread_mutex_unlock(mutex);
  }
}

int CBufferManager::PutData(const unsigned char* data, unsigned long length,
                            unsigned int* fillPercent) noexcept {
  if (data == nullptr || buffer == nullptr || length > INT_MAX) {
    return -1;
  }
  if (length == 0) {
    return 0;
  }
  if (!GetMutex()) {
    CancelWait();
    return -2;
  }
  const auto size = static_cast<std::uint32_t>(length);
  if (Fill() + size > capacity) {
    UngetMutex();
    Reset();
    CancelWait();
    return -3;
  }
  const std::uint32_t first = size < capacity - writePos ? size : capacity - writePos;
  CopyBytes(buffer + writePos, data, first);
  if (first < size) {  // crosses the end of the ring: the rest goes to its start
    CopyBytes(buffer, data + first, size - first);
  }
  // In 64 bits: on rings over 2 GiB the sum can pass 2^32.
  std::uint64_t next = static_cast<std::uint64_t>(writePos) + size;
  if (next >= capacity) {
    next -= capacity;
  }
  writePos = static_cast<std::uint32_t>(next);
  totalWritten += size;
  if (loan == Loan::kBorrowed) {  // the bytes went where the borrowed run lies
    loan = Loan::kCancelled;
  }
  if (fillPercent != nullptr) {
    *fillPercent = static_cast<unsigned int>(Fill() * 100 / capacity);
  }
  CancelWait();
  UngetMutex();
  return static_cast<int>(size);
}

int CBufferManager::GetData(unsigned char** out, int length) noexcept {
  if (buffer == nullptr || out == nullptr) {
    return -1;
  }
  if (!GetMutex()) {
    return -2;
  }
  // A negative length widens to a huge unsigned value and is refused here.
  if (static_cast<std::uint64_t>(static_cast<std::int64_t>(length)) > Fill() ||
      pendingLength != 0) {
    UngetMutex();
    return 0;
  }
  const auto size = static_cast<std::uint32_t>(length);
  const std::uint32_t first = capacity - readPos;
  if (first < size) {
    const std::uint32_t tail = size - first;
    if (tail > 2 * blockSize) {  // would run past the spare area
      UngetMutex();
      return 0;
    }
    CopyBytes(buffer + capacity, buffer, tail);
    nextReadPos = tail;
  } else {
    nextReadPos = readPos + size;
    if (nextReadPos == capacity) {
      nextReadPos = 0;
    }
  }
  pendingLength = size;
  *out = buffer + readPos;
  UngetMutex();
  return length;
}

void CBufferManager::ReleaseLocked() noexcept {
  readPos = nextReadPos;
  totalRead += pendingLength;
  pendingLength = 0;
}

void CBufferManager::ReleaseData() noexcept {
  if (GetMutex()) {
    ReleaseLocked();
    const bool wake = spaceWaiters != 0 && WakeProducerLocked();
    UngetMutex();
    if (wake) {
      WakeProducer();
    }
  }
}

int CBufferManager::FlushBuffer(unsigned char** out, int* outLength) noexcept {
  if (buffer == nullptr || out == nullptr || outLength == nullptr) {
    return -1;
  }
  if (!GetMutex()) {
    return -2;
  }
  if (Fill() == 0) {
    UngetMutex();
    return 0;
  }
  ReleaseLocked();
  const bool wake = spaceWaiters != 0 && WakeProducerLocked();
  // The fill never exceeds the 32-bit capacity, so it fits in 32 bits.
  const auto avail = static_cast<std::uint32_t>(Fill());
  std::uint32_t first = avail < capacity - readPos ? avail : capacity - readPos;
  if (first > INT_MAX) {
    first = INT_MAX;
  }
  const std::uint32_t rest = avail - first;
  pendingLength = first;
  *outLength = static_cast<int>(first);
  *out = buffer + readPos;
  nextReadPos = readPos + first;
  if (nextReadPos == capacity) {
    nextReadPos = 0;
  }
  UngetMutex();
  if (wake) {
    WakeProducer();
  }
  return rest > INT_MAX ? INT_MAX : static_cast<int>(rest);
}

void CBufferManager::WaitForData() noexcept {
  if (dataEvent != nullptr) {
    (void)dataEvent->waitAndReset();  // the wait and the clearing under one event lock
  }
}

void CBufferManager::CancelWait() noexcept {
  if (dataEvent != nullptr) {
    dataEvent->setEvent();
  }
}

void CBufferManager::Reset() noexcept {
  if (GetMutex()) {
    writePos = 0;
    readPos = 0;
    nextReadPos = 0;
    totalWritten = 0;
    totalRead = 0;
    pendingLength = 0;
    if (loan == Loan::kBorrowed) {
      loan = Loan::kCancelled;
    }
    const bool wake = spaceWaiters != 0 && WakeProducerLocked();
    UngetMutex();
    if (wake) {
      WakeProducer();
    }
  }
}

// Waking the producer. A producer that finds too little room registers in `spaceWaiters` and
// `spaceWanted` and checks the fill in one critical section, which ends only inside
// pthread_cond_timedwait: that releases the mutex and blocks as one step. Whatever frees space
// (ReleaseData, FlushBuffer's give-back, Reset) changes the fill in a critical section of the
// same mutex and reads the registration there. So either the release comes first, and the
// producer sees the room and does not sleep, or it comes after, and the mutex orders the
// registration before the read: the releaser sees it and broadcasts. POSIX lets the broadcast
// come after the unlock; it still counts as issued after the producer blocked, because the
// releaser took the mutex after the producer released it. No wake-up is lost, no atomics are
// needed, and a consumer pays a load and a compare when nobody waits.
//
// The releaser wakes the producer only once the room it waits for is there, so a consumer that
// gives back many small chunks does not wake it for each. Woken producers that sleep again
// register their want again. The callers test `spaceWaiters` themselves before calling: member
// functions of an exported class are called through the PLT even inside the library.
bool CBufferManager::WakeProducerLocked() noexcept {
  if (spaceWaiters == 0 || capacity - Fill() < spaceWanted) {
    return false;
  }
  spaceWanted = UINT32_MAX;
  return true;
}

void CBufferManager::WakeProducer() noexcept {
  if (spaceCondReady) {
    pthread_cond_broadcast(&spaceCond);
  }
}

int CBufferManager::GetSpace(unsigned char** out, int* outLength) noexcept {
  if (buffer == nullptr || out == nullptr || outLength == nullptr) {
    return -1;
  }
  if (!GetMutex()) {
    return -2;
  }
  // The free bytes start at the write position and run, wrapping, up to the read position.
  const std::uint32_t free = capacity - static_cast<std::uint32_t>(Fill());
  const std::uint32_t toEnd = capacity - writePos;
  std::uint32_t run = free < toEnd ? free : toEnd;
  if (run > INT_MAX) {
    run = INT_MAX;
  }
  loan = Loan::kBorrowed;
  loanLength = run;
  *out = buffer + writePos;
  *outLength = static_cast<int>(run);
  UngetMutex();
  return static_cast<int>(run);
}

int CBufferManager::CommitData(unsigned long length, unsigned int* fillPercent) noexcept {
  if (buffer == nullptr) {
    return -1;
  }
  if (!GetMutex()) {
    CancelWait();
    return -2;
  }
  if (loan == Loan::kCancelled) {
    loan = Loan::kNone;
    UngetMutex();
    return -4;
  }
  if (loan == Loan::kNone || length > loanLength) {
    UngetMutex();
    return -1;
  }
  loan = Loan::kNone;
  if (length == 0) {
    UngetMutex();
    return 0;
  }
  // The run ends at the end of the ring at the latest, so the position wraps at most to 0.
  const auto size = static_cast<std::uint32_t>(length);
  writePos = capacity - writePos == size ? 0 : writePos + size;
  totalWritten += size;
  if (fillPercent != nullptr) {
    *fillPercent = static_cast<unsigned int>(Fill() * 100 / capacity);
  }
  CancelWait();
  UngetMutex();
  return static_cast<int>(size);
}

bool CBufferManager::WaitForSpace(unsigned long length, int milliseconds) noexcept {
  if (buffer == nullptr || !spaceCondReady || length > capacity) {
    return false;
  }
  if (!GetMutex()) {
    return false;
  }
  const auto wanted = static_cast<std::uint32_t>(length);
  if (capacity - Fill() < wanted && !spaceCancelled && milliseconds > 0) {
    const timespec deadline = DeadlineAfter(milliseconds);
    ++spaceWaiters;
    while (capacity - Fill() < wanted && !spaceCancelled) {
      if (wanted < spaceWanted) {
        spaceWanted = wanted;
      }
      // ETIMEDOUT or a failure: either way the result is the room at this moment.
      if (pthread_cond_timedwait(&spaceCond, mutex, &deadline) != 0) {
        break;
      }
    }
    if (--spaceWaiters == 0) {
      spaceWanted = UINT32_MAX;
    }
  }
  const bool room = capacity - Fill() >= wanted;
  if (!room) {
    spaceCancelled = false;  // a pending cancel is taken by the wait it ends
  }
  UngetMutex();
  return room;
}

void CBufferManager::CancelSpaceWait() noexcept {
  if (!spaceCondReady) {
    return;
  }
  if (GetMutex()) {
    spaceCancelled = true;
    UngetMutex();
  }
  WakeProducer();
}
