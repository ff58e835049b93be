// `CBufferManager` is a fixed ring of bytes that carries a stream from one producer thread to
// one consumer thread, with reads in place.
//
// The producer appends pieces of any length with `PutData()`. The consumer sleeps in
// `WaitForData()` until something arrives, then borrows the oldest bytes where they lie: a chunk
// of the length it chooses (`GetData()`) or everything up to the end of the ring
// (`FlushBuffer()`). It works on them in the ring and gives them back with `ReleaseData()`.
// Borrowed bytes are not overwritten before they are released, unless the buffer is emptied by
// `Reset()` or by a refused write.
//
// A chunk that runs past the end of the ring is made contiguous by copying its wrapped tail into
// a spare area of 2 x blockSize bytes just behind the ring, so `GetData()` always returns one
// pointer to one run. A chunk is therefore served whenever it does not wrap or its wrapped tail
// fits in 2 x blockSize bytes; every chunk of up to 2 x blockSize bytes is served.
//
// The ring never grows. A write that does not fit empties the whole buffer, wakes the consumer
// and is refused with -3: the ring was made for live sources that must never block, where
// stale data is worth less than fresh. A producer that must not lose data tracks the fill (the
// fill level `PutData()` reports, or what the consumer has released) and waits for room itself.
//
// Storage: capacity = (requestedSize / blockSize - 1) x blockSize bytes of ring, that is one
// block less than the requested size rounded down to whole blocks, followed by the spare area.
//
// Threads: one producer and one consumer, at the same time.
//   * producer (or any thread): `PutData()`, `CancelWait()`;
//   * consumer (one thread at a time): `GetData()`, `FlushBuffer()`, `ReleaseData()`,
//     `WaitForData()`;
//   * any thread: `Reset()`, `GetError()`, `GetMutex()`/`UngetMutex()`.
// Construction and destruction are not concurrent with anything.
//
// Memory ordering: the bytes of a `PutData()` are visible to the consumer through the pointer
// that a later `GetData()` or `FlushBuffer()` returns, and the consumer's use of a chunk comes
// before any write into its space, because `ReleaseData()` takes the same mutex.
//
// Lock order: one non-recursive mutex guards positions and counters. `PutData()`, `GetData()`,
// `FlushBuffer()`, `ReleaseData()` and `Reset()` take it once each and never while holding it;
// a refused `PutData()` takes it twice, letting go of it before the `Reset()` inside it.
// `WaitForData()`, `CancelWait()` and `GetError()` do not take it. `PutData()` sets the data
// event while it holds the mutex, so the order is buffer mutex, then the event's mutex, never the
// reverse. Copies into the ring and into the spare area are made under the mutex; borrowed bytes
// are read by the consumer without it.
//
// Cost: no allocation after construction. `PutData()` copies its bytes once (in two pieces when
// they cross the end of the ring); `GetData()` copies at most the wrapped tail of its chunk;
// `FlushBuffer()` copies nothing. Every operation is O(1) apart from those copies. The storage is
// page-aligned. The mutex is held only for a copy and a few stores, so a thread that finds it
// busy watches it for about as long as a sleep and a wake-up would cost before it sleeps
// (adaptive where the platform has that). `WaitForData()` waits and clears under one lock of the
// event, after watching it briefly, so a consumer that keeps up with a saturated stream seldom
// sleeps; a `PutData()` that finds the event already set takes no event lock and sends no
// wake-up.
//
// Result codes of `PutData()`, `GetData()` and `FlushBuffer()`: -1, the buffer has no storage
// (construction failed) or an argument is invalid; -2, the mutex could not be taken; -3
// (`PutData()` only), the data did not fit and the buffer was emptied. Zero and positive values
// are described per operation.
#ifndef PELORA_BUFFERMANAGER_H_
#define PELORA_BUFFERMANAGER_H_

#include <pthread.h>

#include <cstdint>

#include "pelora/Export.h"

class CPlrEvent;

class PELORA_API CBufferManager {
 public:
  // The size used when `requestedSize` is 0.
  static constexpr unsigned long kDefaultSize = 4194304;

  // CBufferManager::CBufferManager()
  //
  // The owner, before any other thread uses the object. Builds the ring. Check `GetError()`
  // afterwards: construction fails for a `blockSize` of 0, a `requestedSize` below
  // 3 x `blockSize`, sizes whose storage does not fit in 32 bits, or when memory cannot be had.
  // Allocates the storage, the mutex and the data event.
  CBufferManager(unsigned long blockSize, unsigned long requestedSize) noexcept;

  // CBufferManager::~CBufferManager()
  //
  // The owner, once both threads have stopped using the object. Releases the storage, the event
  // and the mutex.
  ~CBufferManager();

  CBufferManager(const CBufferManager&) = delete;
  CBufferManager& operator=(const CBufferManager&) = delete;

  // CBufferManager::GetError()
  //
  // Any thread. Returns true if construction failed; such an object is good for nothing but
  // destruction, and its data operations return -1 when it has no storage. `const`: it reads a
  // flag set only by the constructor.
  bool GetError() const noexcept { return error; }

  // CBufferManager::PutData()
  //
  // Producer. Appends `length` bytes of `data`, all or nothing, and sets the data event. When
  // `fillPercent` is given it receives the fill after the write, in whole percent (0..100).
  // Returns `length`; 0 for a `length` of 0 (no event); -1 for a null `data`, no storage or a
  // `length` above INT_MAX; -2 if the mutex could not be taken (the consumer is woken);
  // -3 if fill + `length` would exceed the capacity: nothing is stored, the buffer is emptied
  // (a lent chunk included) and the consumer is woken.
  int PutData(const unsigned char* data, unsigned long length, unsigned int* fillPercent) noexcept;

  // CBufferManager::GetData()
  //
  // Consumer. Lends exactly `length` contiguous bytes, the oldest in the buffer, through `*out`.
  // Returns `length`; 0 (nothing changed) if fewer bytes are buffered, `length` is negative, a
  // chunk is still lent, or the chunk wraps with a tail longer than 2 x blockSize. A `length` of
  // 0 with nothing lent points `*out` at the oldest byte and lends nothing. -1 for a null `out`
  // or no storage, -2 if the mutex could not be taken.
  int GetData(unsigned char** out, int length) noexcept;

  // CBufferManager::FlushBuffer()
  //
  // Consumer. Gives back a lent chunk, if any, then lends every buffered byte up to the end of
  // the ring through `*out` and `*outLength` (no copy). Returns the number of buffered bytes
  // beyond that run, at the start of the ring: while it is positive, call again to get them.
  // Returns 0 and leaves `*out` and `*outLength` untouched when the buffer is empty; when all it
  // held was the lent chunk, gives that back, lends a run of 0 bytes and returns 0. -1 for a
  // null argument or no storage, -2 if the mutex could not be taken. Rings over 2 GiB: a run
  // longer than INT_MAX is cut to INT_MAX bytes and the remainder then starts directly after the
  // run, not at the start of the ring; a remainder above INT_MAX is reported as INT_MAX. Either
  // way the next call lends what follows.
  int FlushBuffer(unsigned char** out, int* outLength) noexcept;

  // CBufferManager::ReleaseData()
  //
  // Consumer. Gives back the lent chunk: its bytes leave the fill and their space is free for the
  // producer. Does nothing when nothing is lent or the mutex cannot be taken.
  void ReleaseData() noexcept;

  // CBufferManager::WaitForData()
  //
  // Consumer. Sleeps until the data event is set, then clears it. Returns at once if anything
  // was written, a write was refused or `CancelWait()` was called since the last clearing. It does
  // not look at the fill: after every return take all there is, and treat an empty buffer as a
  // wake-up without data. Returns at once when construction stopped before creating the event.
  void WaitForData() noexcept;

  // CBufferManager::CancelWait()
  //
  // Any thread. Sets the data event, waking the consumer (for example to shut it down).
  void CancelWait() noexcept;

  // CBufferManager::Reset()
  //
  // Any thread. Discards everything buffered, a lent chunk included: the consumer's pointer no
  // longer protects those bytes from later writes. Leaves the event alone. Does nothing if the
  // mutex cannot be taken.
  void Reset() noexcept;

  // CBufferManager::GetMutex(), CBufferManager::UngetMutex()
  //
  // Any thread. Takes and releases the buffer's mutex, for callers that must see the buffer
  // unchanged over several steps. The mutex is not recursive: calling another operation of this
  // buffer while holding it returns -2 or deadlocks. `GetMutex()` returns false if the lock
  // call fails. Without a mutex (failed construction) `GetMutex()` returns true and neither
  // locks anything.
  bool GetMutex() noexcept;
  void UngetMutex() noexcept;

 private:
  std::uint64_t Fill() const noexcept { return totalWritten - totalRead; }
  void ReleaseLocked() noexcept;

  unsigned char* buffer = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t blockSize = 0;
  std::uint32_t pendingLength = 0;
  std::uint32_t writePos = 0;
  std::uint32_t readPos = 0;
  std::uint32_t nextReadPos = 0;
  std::uint64_t totalWritten = 0;
  std::uint64_t totalRead = 0;
  bool error = false;
  CPlrEvent* dataEvent = nullptr;
  pthread_mutex_t* mutex = nullptr;
};

#endif  // PELORA_BUFFERMANAGER_H_
