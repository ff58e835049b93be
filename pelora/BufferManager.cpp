#include "pelora/BufferManager.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "pelora/PlrEvent.h"

namespace {

constexpr std::size_t kPageSize = 4096;
// The compiler's figure for the target where it has one (256 on s390x, 64 on x86).
#if defined(__GCC_DESTRUCTIVE_SIZE)
constexpr std::size_t kCacheLine = __GCC_DESTRUCTIVE_SIZE;
#else
constexpr std::size_t kCacheLine = 64;
#endif
// About a sleep and a wake-up together: the longest a thread watches a busy buffer mutex.
constexpr std::int64_t kLockSpinNanoseconds = 20000;

std::int64_t MonotonicNanoseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The spin-wait hint, chosen at compile time: pause on x86, yield on ARM (64-bit, and 32-bit
// from ARMv7). Other targets, s390x among them, have none and get a compiler barrier, as in
// Linux's cpu_relax() there.
void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && __ARM_ARCH >= 7)
  asm volatile("yield");
#else
  asm volatile("" ::: "memory");
#endif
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
}

CBufferManager::~CBufferManager() {
  std::free(buffer);
  delete dataEvent;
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
    UngetMutex();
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
    UngetMutex();
  }
}
