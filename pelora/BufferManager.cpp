#include "pelora/BufferManager.h"

#include <sched.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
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
// How long WaitForData and WaitForSpace watch for their condition before they sleep: about
// what a sleep and a wake-up cost, as the event's own wait does.
constexpr std::int64_t kWaitSpinNanoseconds = 4000;
// A thread that freezes the buffer watches a busy fast path this many rounds before it yields:
// the longest of them is one PutData copy.
constexpr int kFreezeSpins = 256;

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

// ---- How the two sides share the ring.
//
// Each side owns its position: the producer `writtenTotal` (bytes ever stored), the consumer
// `releasedTotal` (bytes ever given back), each alone on a cache line that the other side only
// reads; each side's gate and private fields sit on a further line of their own. The fill is
// written - released. Each side keeps a copy of the other's total and loads the real one only
// when its copy shows too little room or too little data, or when an exact answer is asked for
// (a fill percentage, FlushBuffer's count).
//
// Bytes travel by release and acquire: a side writes or reads its bytes, then stores its total
// with (at least) release; the other side loads that total with acquire before it touches the
// bytes it covers. So a consumer reads only bytes whose stores happen before its load of
// `writtenTotal`, and a producer writes only over bytes whose reads happen before its load of
// `releasedTotal`; a cached copy is a value loaded that way earlier (or set by a frozen Reset),
// never above the real total, so it errs towards less room and less data. Loads of the pair
// without a gate take `releasedTotal` first: it never exceeds `writtenTotal`, which only grows,
// so the difference never goes negative.
//
// The fast paths run under a gate per side instead of the mutex: `busy` is taken by a
// compare-exchange, which keeps out a second thread of the same side (a PutData from another
// thread, say), and `frozen` is then loaded. A decision that needs both sides takes the mutex
// and freezes both gates: it stores `frozen`, then waits until `busy` is clear. All four are
// sequentially consistent, so as in Dekker's algorithm either the fast path sees `frozen` (and
// falls back to the mutex) or the freezer sees `busy` (and waits for it). A fast path ends with
// a release store of `busy`, which the freezer's load of it acquires: whatever the fast path did
// happens before the decision, and the thaw (a release store of `frozen`, read by the next
// fast path's load) orders the decision before the next fast path. Within a gate or with the
// buffer frozen, a side's other fields are plain variables that no other thread touches.
//
// Wake-ups are Dekker's pattern too. A consumer about to sleep stores `consumerSleeping` and
// clears the event, then loads `writtenTotal`; a producer stores it, then loads
// `consumerSleeping` and sets the event only if it is true. All are sequentially consistent,
// so one of the two loads sees the other side's store, and the event's own guarantee (a set
// that meets a clearing either sets it again or the clearer sees the setter's atomic writes)
// covers the clearing. The producer's wait for room registers `spaceWanted` and
// `spaceWaiters` under the mutex and loads `releasedTotal`; a consumer stores it, then
// loads both, and if a waiter wants no more room than there is, takes the mutex, which the
// waiter holds from its check until pthread_cond_timedwait lets go of it, and broadcasts.
// The cancel flags (`dataSignal`, `spaceCancelled`) are stored before their wake-up and taken
// by an exchange, which reads the latest cancel and so acquires what its caller did before it.

// Both sides read the other's total without a lock, and the library links nothing that could
// emulate an atomic: the totals and flags must be lock-free on every target.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

bool CBufferManager::Enter(Gate& gate) noexcept {
  bool idle = false;
  if (!gate.busy.compare_exchange_strong(idle, true, std::memory_order_seq_cst,
                                         std::memory_order_relaxed)) {
    return false;
  }
  if (gate.frozen.load(std::memory_order_seq_cst)) {
    gate.busy.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

void CBufferManager::Leave(Gate& gate) noexcept {
  gate.busy.store(false, std::memory_order_release);
}

void CBufferManager::Freeze() noexcept {
  producer.gate.frozen.store(true, std::memory_order_seq_cst);
  consumer.gate.frozen.store(true, std::memory_order_seq_cst);
  for (Gate* gate : {&producer.gate, &consumer.gate}) {
    for (int round = 0; gate->busy.load(std::memory_order_seq_cst); ++round) {
      if (round < kFreezeSpins) {
        CpuRelax();
      } else {
        (void)sched_yield();
      }
    }
  }
}

void CBufferManager::Thaw() noexcept {
  consumer.gate.frozen.store(false, std::memory_order_release);
  producer.gate.frozen.store(false, std::memory_order_release);
}

bool CBufferManager::LockMutex() noexcept {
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

bool CBufferManager::Lock() noexcept {
  if (!LockMutex()) {
    return false;
  }
  Freeze();
  return true;
}

void CBufferManager::Unlock() noexcept {
  Thaw();
  if (mutex != nullptr) {
    pthread_mutex_unlock(mutex);
  }
}

bool CBufferManager::GetMutex() noexcept { return Lock(); }

void CBufferManager::UngetMutex() noexcept { Unlock(); }

std::uint64_t CBufferManager::FreshReleased() noexcept {
  producer.releasedSeen = releasedTotal.value.load(std::memory_order_acquire);
  return producer.releasedSeen;
}

std::uint64_t CBufferManager::FreshWritten() noexcept {
  consumer.writtenSeen = writtenTotal.value.load(std::memory_order_acquire);
  return consumer.writtenSeen;
}

void CBufferManager::Signal() noexcept {
  waits.dataSignal.store(true, std::memory_order_seq_cst);
  if (dataEvent != nullptr) {
    dataEvent->setEvent();
  }
}

void CBufferManager::WakeConsumer() noexcept {
  if (waits.consumerSleeping.load(std::memory_order_seq_cst) && dataEvent != nullptr) {
    dataEvent->setEvent();
  }
}

// Called with no gate held and without the mutex. A consumer pays one load of a line nobody
// writes while the producer is awake.
void CBufferManager::WakeProducer() noexcept {
  if (waits.spaceWaiters.load(std::memory_order_seq_cst) == 0) {
    return;
  }
  const std::uint32_t wanted = waits.spaceWanted.load(std::memory_order_seq_cst);
  const std::uint64_t released = releasedTotal.value.load(std::memory_order_seq_cst);
  const std::uint64_t fill = writtenTotal.value.load(std::memory_order_acquire) - released;
  if (fill > capacity || capacity - fill < wanted || !spaceCondReady) {
    return;  // not yet the room it waits for
  }
  // The waiter holds the mutex from its check until it sleeps: taking it here puts the
  // broadcast after the sleep began, or before the check, which then sees the room.
  const bool locked = LockMutex();
  waits.spaceWanted.store(UINT32_MAX, std::memory_order_seq_cst);  // woken waiters re-register
  if (locked && mutex != nullptr) {
    pthread_mutex_unlock(mutex);
  }
  pthread_cond_broadcast(&spaceCond);
}

// ---- Producer.

int CBufferManager::PutData(const unsigned char* data, unsigned long length,
                            unsigned int* fillPercent) noexcept {
  if (data == nullptr || buffer == nullptr || length > INT_MAX) {
    return -1;
  }
  if (length == 0) {
    return 0;
  }
  const auto size = static_cast<std::uint32_t>(length);
  if (Enter(producer.gate)) {
    const std::uint64_t written = writtenTotal.value.load(std::memory_order_relaxed);
    const std::uint32_t pos = producer.writePos;
    const bool fits = written - producer.releasedSeen + size <= capacity ||
                      written - FreshReleased() + size <= capacity;
    if (fits && producer.loan != Loan::kNone) {
      Leave(producer.gate);
      return -5;  // the borrowed run lies where these bytes would go
    }
    if (fits && size <= capacity - pos) {
      CopyBytes(buffer + pos, data, size);
      producer.writePos = capacity - pos == size ? 0 : pos + size;
      // The fill just after the write, as under a lock: `released` is loaded before the piece
      // is published, so it counts the piece whatever the consumer does next.
      if (fillPercent != nullptr) {
        *fillPercent = Percent(written + size - FreshReleased());
      }
      writtenTotal.value.store(written + size, std::memory_order_seq_cst);
      Leave(producer.gate);
      WakeConsumer();
      return static_cast<int>(size);
    }
    Leave(producer.gate);  // a wrap or an overflow: decided under the mutex
  }
  return PutDataLocked(data, size, fillPercent);
}

int CBufferManager::PutDataLocked(const unsigned char* data, std::uint32_t size,
                                  unsigned int* fillPercent) noexcept {
  if (!Lock()) {
    Signal();
    return -2;
  }
  const std::uint64_t written = writtenTotal.value.load(std::memory_order_relaxed);
  producer.releasedSeen = releasedTotal.value.load(std::memory_order_relaxed);
  const std::uint64_t fill = written - producer.releasedSeen;
  if (fill + size > capacity) {
    ResetLocked();
    Unlock();
    Signal();
    WakeProducer();
    return -3;
  }
  if (producer.loan != Loan::kNone) {
    Unlock();
    return -5;
  }
  const std::uint32_t pos = producer.writePos;
  const std::uint32_t first = size < capacity - pos ? size : capacity - pos;
  CopyBytes(buffer + pos, data, first);
  if (first < size) {  // crosses the end of the ring: the rest goes to its start
    CopyBytes(buffer, data + first, size - first);
  }
  // In 64 bits: on rings over 2 GiB the sum can pass 2^32.
  std::uint64_t next = static_cast<std::uint64_t>(pos) + size;
  if (next >= capacity) {
    next -= capacity;
  }
  producer.writePos = static_cast<std::uint32_t>(next);
  writtenTotal.value.store(written + size, std::memory_order_seq_cst);
  if (fillPercent != nullptr) {
    *fillPercent = Percent(fill + size);
  }
  Unlock();
  WakeConsumer();
  return static_cast<int>(size);
}

int CBufferManager::GetSpace(unsigned char** out, int* outLength) noexcept {
  if (buffer == nullptr || out == nullptr || outLength == nullptr) {
    return -1;
  }
  const bool fast = Enter(producer.gate);
  if (!fast && !Lock()) {
    return -2;
  }
  // The free bytes start at the write position and run, wrapping, up to the oldest byte not
  // released. The copy of `released` answers exactly whenever it already reaches the end. Every
  // write keeps written - releasedSeen within the capacity (it refreshes the copy when it needs
  // more room than the copy shows), so the difference below cannot wrap.
  const std::uint64_t written = writtenTotal.value.load(std::memory_order_relaxed);
  const std::uint32_t toEnd = capacity - producer.writePos;
  auto free = static_cast<std::uint32_t>(capacity - (written - producer.releasedSeen));
  if (free < toEnd) {
    free = static_cast<std::uint32_t>(capacity - (written - FreshReleased()));
  }
  std::uint32_t run = free < toEnd ? free : toEnd;
  if (run > INT_MAX) {
    run = INT_MAX;
  }
  if (producer.loan == Loan::kNone) {
    producer.loan = Loan::kBorrowed;
  }  // a cancelled loan stays cancelled until CommitData reports it
  producer.loanLength = run;
  *out = buffer + producer.writePos;
  *outLength = static_cast<int>(run);
  if (fast) {
    Leave(producer.gate);
  } else {
    Unlock();
  }
  return static_cast<int>(run);
}

int CBufferManager::CommitData(unsigned long length, unsigned int* fillPercent) noexcept {
  if (buffer == nullptr) {
    return -1;
  }
  const bool fast = Enter(producer.gate);
  if (!fast && !Lock()) {
    Signal();
    return -2;
  }
  const int result = CommitBody(length, fillPercent);
  if (fast) {
    Leave(producer.gate);
  } else {
    Unlock();
  }
  if (result > 0) {
    WakeConsumer();
  }
  return result;
}

int CBufferManager::CommitBody(unsigned long length, unsigned int* fillPercent) noexcept {
  if (producer.loan == Loan::kCancelled) {
    producer.loan = Loan::kNone;
    return -4;
  }
  if (producer.loan == Loan::kNone || length > producer.loanLength) {
    return -1;
  }
  producer.loan = Loan::kNone;
  if (length == 0) {
    return 0;
  }
  // The run ends at the end of the ring at the latest, so the position wraps at most to 0.
  const auto size = static_cast<std::uint32_t>(length);
  const std::uint32_t pos = producer.writePos;
  producer.writePos = capacity - pos == size ? 0 : pos + size;
  const std::uint64_t written = writtenTotal.value.load(std::memory_order_relaxed) + size;
  if (fillPercent != nullptr) {
    *fillPercent = Percent(written - FreshReleased());  // before publishing, as in PutData
  }
  writtenTotal.value.store(written, std::memory_order_seq_cst);
  return static_cast<int>(size);
}

bool CBufferManager::WaitForSpace(unsigned long length, int milliseconds) noexcept {
  if (buffer == nullptr || !spaceCondReady || length > capacity) {
    return false;
  }
  const auto wanted = static_cast<std::uint32_t>(length);
  // A PutData from another thread between the two loads can make the difference pass the
  // capacity: that counts as no room.
  const auto room = [this, wanted] {
    const std::uint64_t released = releasedTotal.value.load(std::memory_order_seq_cst);
    const std::uint64_t fill = writtenTotal.value.load(std::memory_order_acquire) - released;
    return fill <= capacity && capacity - fill >= wanted;
  };
  const auto cancelled = [this] { return waits.spaceCancelled.load(std::memory_order_seq_cst); };
  if (!room() && !cancelled() && milliseconds > 0) {
    const std::int64_t spinUntil = MonotonicNanoseconds() + kWaitSpinNanoseconds;
    bool done = false;
    do {
      for (int i = 0; i < 16 && !done; ++i) {
        CpuRelax();
        done = room() || cancelled();
      }
    } while (!done && MonotonicNanoseconds() < spinUntil);
    if (!done) {
      if (!LockMutex()) {
        return false;
      }
      const timespec deadline = DeadlineAfter(milliseconds);
      waits.spaceWaiters.fetch_add(1, std::memory_order_seq_cst);
      for (;;) {
        // The want is stored before the room is looked at, so a release either is seen here
        // or sees the want (see the top of this file).
        if (wanted < waits.spaceWanted.load(std::memory_order_relaxed)) {
          waits.spaceWanted.store(wanted, std::memory_order_seq_cst);
        }
        if (room() || cancelled()) {
          break;
        }
        // ETIMEDOUT or a failure: either way the result is the room at this moment.
        if (pthread_cond_timedwait(&spaceCond, mutex, &deadline) != 0) {
          break;
        }
      }
      if (waits.spaceWaiters.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        waits.spaceWanted.store(UINT32_MAX, std::memory_order_seq_cst);
      }
      pthread_mutex_unlock(mutex);
    }
  }
  const bool found = room();
  // Taken by the wait it ends. An exchange, as in WaitForData: it reads the latest cancel, so
  // the producer sees what that canceller did before it.
  if (!found && cancelled()) {
    (void)waits.spaceCancelled.exchange(false, std::memory_order_seq_cst);
  }
  return found;
}

void CBufferManager::CancelSpaceWait() noexcept {
  if (!spaceCondReady) {
    return;
  }
  // The cancel is kept even when the mutex cannot be had: the waiter looks at the flag itself.
  waits.spaceCancelled.store(true, std::memory_order_seq_cst);
  if (LockMutex()) {
    pthread_mutex_unlock(mutex);
  }
  pthread_cond_broadcast(&spaceCond);
}

// ---- Consumer.

int CBufferManager::GetData(unsigned char** out, int length) noexcept {
  if (buffer == nullptr || out == nullptr) {
    return -1;
  }
  if (Enter(consumer.gate)) {
    const int result = GetBody(out, length, false);
    Leave(consumer.gate);
    if (result >= 0) {
      return result;
    }  // a wrapped chunk: its tail is copied under the mutex
  }
  if (!Lock()) {
    return -2;
  }
  const int result = GetBody(out, length, true);
  Unlock();
  return result;
}

// Returns -1 for a chunk whose wrapped tail must be copied when `locked` is false.
int CBufferManager::GetBody(unsigned char** out, int length, bool locked) noexcept {
  // A negative length widens to a huge unsigned value and is refused here.
  const auto wanted = static_cast<std::uint64_t>(static_cast<std::int64_t>(length));
  const std::uint64_t released = releasedTotal.value.load(std::memory_order_relaxed);
  if (consumer.pendingLength != 0 ||
      (consumer.writtenSeen - released < wanted && FreshWritten() - released < wanted)) {
    return 0;
  }
  const auto size = static_cast<std::uint32_t>(length);
  const std::uint32_t readPos = consumer.readPos;
  const std::uint32_t first = capacity - readPos;
  if (first < size) {
    const std::uint32_t tail = size - first;
    if (tail > 2 * blockSize) {  // would run past the spare area
      return 0;
    }
    if (!locked) {
      return -1;
    }
    CopyBytes(buffer + capacity, buffer, tail);
    consumer.nextReadPos = tail;
  } else {
    consumer.nextReadPos = first == size ? 0 : readPos + size;
  }
  consumer.pendingLength = size;
  *out = buffer + readPos;
  return length;
}

void CBufferManager::ReleaseBody() noexcept {
  if (consumer.pendingLength == 0) {
    return;
  }
  consumer.readPos = consumer.nextReadPos;
  const std::uint64_t released =
      releasedTotal.value.load(std::memory_order_relaxed) + consumer.pendingLength;
  consumer.pendingLength = 0;
  releasedTotal.value.store(released, std::memory_order_seq_cst);
}

void CBufferManager::ReleaseData() noexcept {
  if (Enter(consumer.gate)) {
    ReleaseBody();
    Leave(consumer.gate);
  } else if (Lock()) {
    ReleaseBody();
    Unlock();
  } else {
    return;
  }
  WakeProducer();
}

int CBufferManager::FlushBuffer(unsigned char** out, int* outLength) noexcept {
  if (buffer == nullptr || out == nullptr || outLength == nullptr) {
    return -1;
  }
  const bool fast = Enter(consumer.gate);
  if (!fast && !Lock()) {
    return -2;
  }
  const int result = FlushBody(out, outLength);
  if (fast) {
    Leave(consumer.gate);
  } else {
    Unlock();
  }
  WakeProducer();
  return result;
}

int CBufferManager::FlushBody(unsigned char** out, int* outLength) noexcept {
  // Every buffered byte is counted, so the real `written` is loaded.
  const std::uint64_t before = releasedTotal.value.load(std::memory_order_relaxed);
  if (FreshWritten() == before) {
    return 0;
  }
  ReleaseBody();
  // The fill never exceeds the 32-bit capacity, so it fits in 32 bits.
  const auto avail = static_cast<std::uint32_t>(
      consumer.writtenSeen - releasedTotal.value.load(std::memory_order_relaxed));
  const std::uint32_t readPos = consumer.readPos;
  std::uint32_t first = avail < capacity - readPos ? avail : capacity - readPos;
  if (first > INT_MAX) {
    first = INT_MAX;
  }
  const std::uint32_t rest = avail - first;
  consumer.pendingLength = first;
  *outLength = static_cast<int>(first);
  *out = buffer + readPos;
  consumer.nextReadPos = capacity - readPos == first ? 0 : readPos + first;
  return rest > INT_MAX ? INT_MAX : static_cast<int>(rest);
}

void CBufferManager::WaitForData() noexcept {
  if (dataEvent == nullptr) {
    return;
  }
  // Keeps the total it saw, so that a return costs no second load of the producer's line.
  std::uint64_t seen = consumer.waitedWritten;
  const auto pending = [this, &seen] {
    seen = writtenTotal.value.load(std::memory_order_seq_cst);
    return seen != consumer.waitedWritten || waits.dataSignal.load(std::memory_order_seq_cst);
  };
  if (!pending()) {
    const std::int64_t spinUntil = MonotonicNanoseconds() + kWaitSpinNanoseconds;
    bool done = false;
    do {
      for (int i = 0; i < 16 && !done; ++i) {
        CpuRelax();
        done = pending();
      }
    } while (!done && MonotonicNanoseconds() < spinUntil);
    if (!done) {
      // About to sleep: from here on producers set the event (see the top of this file).
      waits.consumerSleeping.store(true, std::memory_order_seq_cst);
      for (;;) {
        dataEvent->resetEvent();
        if (pending()) {
          break;
        }
        (void)dataEvent->waitForEvent();
      }
      waits.consumerSleeping.store(false, std::memory_order_relaxed);
    }
  }
  consumer.waitedWritten = seen;
  // An exchange, not a store: a return for a write never acquired the signal, and a signal
  // stored just after the load would be cleared unseen. Reading the latest one orders what its
  // caller did before it (a stop flag) before this return.
  if (waits.dataSignal.load(std::memory_order_relaxed)) {
    (void)waits.dataSignal.exchange(false, std::memory_order_seq_cst);
  }
}

void CBufferManager::CancelWait() noexcept { Signal(); }

// ---- Decisions for both sides.

void CBufferManager::ResetLocked() noexcept {
  const std::uint64_t written = writtenTotal.value.load(std::memory_order_relaxed);
  releasedTotal.value.store(written, std::memory_order_seq_cst);
  consumer.writtenSeen = written;
  consumer.readPos = 0;
  consumer.nextReadPos = 0;
  consumer.pendingLength = 0;
  producer.releasedSeen = written;
  producer.writePos = 0;
  if (producer.loan == Loan::kBorrowed) {
    producer.loan = Loan::kCancelled;
  }
}

void CBufferManager::Reset() noexcept {
  if (!Lock()) {
    return;
  }
  ResetLocked();
  Unlock();
  WakeProducer();
}
