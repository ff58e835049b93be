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
// stale data is worth less than fresh. A producer that must not lose data writes in place
// instead (`GetSpace()`, `CommitData()`) and sleeps in `WaitForSpace()` while there is no room.
//
// Storage: capacity = (requestedSize / blockSize - 1) x blockSize bytes of ring, that is one
// block less than the requested size rounded down to whole blocks, followed by the spare area.
//
// Threads: one producer and one consumer, at the same time.
//   * producer (or any thread): `PutData()`, `CancelWait()` (a `PutData()` while the producer
//     has a run on loan is refused, see "Writing in place");
//   * producer (one thread at a time): `GetSpace()`, `CommitData()`, `WaitForSpace()`;
//   * consumer (one thread at a time): `GetData()`, `FlushBuffer()`, `ReleaseData()`,
//     `WaitForData()`;
//   * any thread: `Reset()`, `GetError()`, `GetMutex()`/`UngetMutex()`, `CancelSpaceWait()`.
// Construction and destruction are not concurrent with anything.
//
// Memory ordering: the bytes of a `PutData()` or a `CommitData()` are visible to the consumer
// through the pointer that a later `GetData()` or `FlushBuffer()` returns, and the consumer's use
// of a chunk comes before any write into its space after its `ReleaseData()` (or the give-back in
// `FlushBuffer()`). Each side publishes its total of bytes stored or given back with a release
// store, and the other side loads it with acquire before it touches the bytes it covers; no
// lock is needed for that. A decision taken under the mutex (`Reset()`, a refused write, a
// wrapped chunk's copy, a held `GetMutex()`) comes after, or before, each other operation as a
// whole: it waits until the lock-free paths in flight have ended, and those that start meanwhile
// wait for it.
//
// Lock order: one non-recursive mutex. The lock-free paths take no lock of the buffer: `PutData()`
// of a piece that fits before the end of the ring, `GetSpace()`, `CommitData()`, `GetData()` of a
// chunk that lies whole before the end of the ring, `ReleaseData()`, `FlushBuffer()`. They fall
// back to the mutex, once, for what needs both sides (a piece across the end or one that does not
// fit, a chunk whose tail wraps) and whenever another thread holds the buffer. `Reset()` and
// `GetMutex()` take it once. `WaitForSpace()` takes it only to sleep, on a condition variable of
// the buffer that lets go of the mutex while it waits; whatever frees room and `CancelSpaceWait()`
// take it only to wake a producer that sleeps. `WaitForData()`, `CancelWait()` and `GetError()`
// never take it. Waking the consumer sets the data event after the buffer's mutex is released,
// so the event's mutex is never taken under it. Copies into the ring are made without the mutex
// by lock-free paths and under it by locked ones; borrowed bytes are read by the consumer, and a
// borrowed run is written by the producer, without it.
//
// Cost: no allocation after construction. `PutData()` copies its bytes once (in two pieces when
// they cross the end of the ring); `GetData()` copies at most the wrapped tail of its chunk;
// `FlushBuffer()` copies nothing. Every operation is O(1) apart from those copies. The storage is
// page-aligned. Each side's totals and positions sit on a cache line of their own; a lock-free
// path costs one compare-exchange and a few stores on its own side's line, and reads the other
// side's line only when its copy of the other's total shows too little room or data, or when an
// exact answer is asked for (a fill percentage, `FlushBuffer()`'s count). The data event is
// touched only when the consumer sleeps or is about to, and the producer's condition variable
// only when it sleeps: while both sides are awake no operation makes a system call. Both waits
// watch for their condition for a few microseconds before they sleep. A locked path that finds
// the mutex busy watches it for about as long as a sleep and a wake-up would cost before it
// sleeps (adaptive where the platform has that).
//
// Result codes of `PutData()`, `GetData()` and `FlushBuffer()`: -1, the buffer has no storage
// (construction failed) or an argument is invalid; -2, the mutex could not be taken (only where
// the call takes it); -3 (`PutData()` only), the data did not fit and the buffer was emptied; -4
// (`CommitData()` only), the borrowed run was cancelled; -5 (`PutData()` only), a run is on loan
// to the producer, so the bytes were not stored. Zero and positive values are described per
// operation.
#ifndef PELORA_BUFFERMANAGER_H_
#define PELORA_BUFFERMANAGER_H_

#include <pthread.h>

#include <atomic>
#include <cstddef>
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
  // `fillPercent` is given it receives the fill just after the write, in whole percent (0..100).
  // Returns `length`; 0 for a `length` of 0 (no event); -1 for a null `data`, no storage or a
  // `length` above INT_MAX; -2 if the mutex could not be taken (the consumer is woken);
  // -3 if fill + `length` would exceed the capacity: nothing is stored, the buffer is emptied
  // (a lent chunk included), a run borrowed with `GetSpace()` is cancelled and the consumer is
  // woken; -5 if it fits but a run is on loan (see "Writing in place"): nothing is stored and
  // the loan is left as it was. A piece that fits before the end of the ring takes no lock.
  int PutData(const unsigned char* data, unsigned long length, unsigned int* fillPercent) noexcept;

  // CBufferManager::GetData()
  //
  // Consumer. Lends exactly `length` contiguous bytes, the oldest in the buffer, through `*out`.
  // Returns `length`; 0 (nothing changed) if fewer bytes are buffered, `length` is negative, a
  // chunk is still lent, or the chunk wraps with a tail longer than 2 x blockSize. A `length` of
  // 0 with nothing lent points `*out` at the oldest byte and lends nothing. -1 for a null `out`
  // or no storage, -2 if the mutex could not be taken. A chunk that lies whole before the end of
  // the ring takes no lock; one that wraps takes the mutex for the copy of its tail.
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
  // way the next call lends what follows. Takes no lock; -2 only while another thread holds the
  // buffer and its mutex then fails.
  int FlushBuffer(unsigned char** out, int* outLength) noexcept;

  // CBufferManager::ReleaseData()
  //
  // Consumer. Gives back the lent chunk: its bytes leave the fill and their space is free for the
  // producer. Does nothing when nothing is lent (or while another thread holds the buffer, if its
  // mutex then fails). Takes no lock; wakes a producer sleeping in `WaitForSpace()` once the room
  // it waits for is there.
  void ReleaseData() noexcept;

  // CBufferManager::WaitForData()
  //
  // Consumer. Sleeps until the data event is set, then clears it. Returns at once if anything
  // was written, a write was refused or `CancelWait()` was called since the last clearing. It does
  // not look at the fill: after every return take all there is, and treat an empty buffer as a
  // wake-up without data. Returns at once when construction stopped before creating the event.
  // Watches for a write for a few microseconds before it sleeps; only then do writes set the
  // event, so a consumer that keeps up costs the producer no event operation.
  void WaitForData() noexcept;

  // CBufferManager::CancelWait()
  //
  // Any thread. Sets the data event, waking the consumer (for example to shut it down).
  void CancelWait() noexcept;

  // CBufferManager::Reset()
  //
  // Any thread. Discards everything buffered, a lent chunk included: the consumer's pointer no
  // longer protects those bytes from later writes. Leaves the event alone. Cancels a run
  // borrowed with `GetSpace()` (which stays on loan until its `CommitData()`, see "Writing in
  // place") and wakes a producer sleeping in `WaitForSpace()`. Does nothing if the mutex cannot
  // be taken. Waits for the lock-free paths in flight, at most one copy.
  void Reset() noexcept;

  // CBufferManager::GetMutex(), CBufferManager::UngetMutex()
  //
  // Any thread. Takes and releases the buffer's mutex, for callers that must see the buffer
  // unchanged over several steps: while it is held every operation of either side waits for it,
  // lock-free paths included (`GetMutex()` waits for those in flight, at most one copy, and those
  // that start meanwhile fall back to the mutex). `WaitForData()`, `CancelWait()` and
  // `GetError()` do not wait, nor does a `WaitForSpace()` that finds its room or a cancel
  // before it would sleep (it changes nothing but the cancel it takes). The mutex is not recursive:
  // calling another operation of this buffer while holding it returns -2 or deadlocks. `GetMutex()`
  // returns false if the lock call fails. Without a mutex (failed construction) `GetMutex()`
  // returns true and neither locks anything.
  bool GetMutex() noexcept;
  void UngetMutex() noexcept;

  // --------------------------------------------------------------------------------------------
  // Writing in place and waiting for room.
  //
  // A producer that must not lose data borrows the free run at the write position with
  // `GetSpace()`, fills it without the lock (read(2) straight into the ring, for example) and
  // appends what it wrote with `CommitData()`. When there is no room it sleeps in `WaitForSpace()`
  // until the consumer releases enough; `CancelSpaceWait()` wakes it from any thread, for shutdown.
  //
  //   unsigned char* run;
  //   int room;
  //   if (ring.GetSpace(&run, &room) < 0) fail();
  //   if (room == 0) { ring.WaitForSpace(1, 100); continue; }
  //   const int n = Produce(run, room);         // plain writes, no lock held
  //   ring.CommitData(n, &fill);
  //
  // One run is borrowed at a time, by one producer thread. The loan lasts from `GetSpace()` until
  // the `CommitData()` that ends it. While a run is on loan only its borrower writes into the
  // ring: a `PutData()` from any thread that would store is refused with -5 and changes nothing.
  // The loan is cancelled by whatever empties the ring: `Reset()`, and a `PutData()` refused with
  // -3. A cancelled run stays the borrower's, still written perhaps, until its next
  // `CommitData()`, so `PutData()` is refused meanwhile too. That `CommitData()` returns -4 and
  // stores nothing, even if `GetSpace()` was called again in between (it then lends the run at the
  // new write position, and the loan stays cancelled); then the producer borrows again.
  //
  // Memory ordering: the producer's plain writes into a borrowed run, before `CommitData()`, are
  // visible to the consumer through the pointer that a later `GetData()` or `FlushBuffer()`
  // returns (a release store and an acquire load of the producer's total). Likewise the
  // consumer's reads of a chunk are finished before its `ReleaseData()`, and a run that
  // `GetSpace()` borrows afterwards over those bytes can be written without racing with them.

  // CBufferManager::GetSpace()
  //
  // Producer. Borrows the free contiguous run at the write position, up to the end of the ring or
  // up to the oldest byte not yet released, whichever comes first: `*out` points at it and
  // `*outLength` receives its length (capped at INT_MAX; 0 when the ring is full). Returns that
  // length. Nothing of the run is visible to the consumer, nor counted in the fill, before
  // `CommitData()`. A second call while a run is borrowed borrows again at the same position (the
  // run may have grown, and what was written into it stays), unless the loan was cancelled (see
  // above). -1 for a null argument or no storage, -2 if another thread holds the buffer and the
  // mutex then fails. Cost: no lock and no copy; it reads the consumer's total only when its copy
  // shows less free room than the bytes up to the end of the ring.
  int GetSpace(unsigned char** out, int* outLength) noexcept;

  // CBufferManager::CommitData()
  //
  // Producer. Appends the first `length` bytes of the borrowed run and ends the loan. Sets the data
  // event and reports the fill in `*fillPercent` (when given) exactly as `PutData()` does. Returns
  // `length`; 0 for a `length` of 0 (the loan ends, no event); -1 for no storage, nothing borrowed,
  // or a `length` longer than the borrowed run (the loan stays); -2 if the mutex could not be taken
  // (only while another thread holds the buffer; the loan stays, the consumer is woken as by
  // `PutData()`); -4 if the run was cancelled since it was borrowed (by `Reset()` or a `PutData()`
  // refused with -3): nothing is stored and the loan ends. Cost: no lock and no copy; it reads the
  // consumer's total only for `fillPercent`.
  int CommitData(unsigned long length, unsigned int* fillPercent) noexcept;

  // CBufferManager::WaitForSpace()
  //
  // Producer (one thread at a time). Sleeps until at least `length` bytes are free, at most
  // `milliseconds` (measured on the monotonic clock; negative acts as 0, which only looks). Returns
  // true if that much is free on return. Returns false on timeout, if it must sleep and the mutex
  // could not be taken, for a `length` above the capacity or without storage, and after
  // `CancelSpaceWait()`. Woken by `ReleaseData()`, the give-back in `FlushBuffer()`, `Reset()` and
  // `CancelSpaceWait()`. It counts free bytes wherever they lie, not contiguous ones: after it
  // returned true, and with no other thread writing meanwhile, `GetSpace()` lends at least the
  // smaller of `length` and the bytes from the write position to the end of the ring; the rest of
  // the room follows at the start of the ring once that run is committed. Cost: room that is there
  // is seen without a lock; otherwise it watches for a few microseconds before it takes the mutex
  // and sleeps.
  bool WaitForSpace(unsigned long length, int milliseconds) noexcept;

  // CBufferManager::CancelSpaceWait()
  //
  // Any thread. Makes one `WaitForSpace()` return false: the one sleeping now, or else the next one
  // that finds too little room, which returns at once (so a cancel just before the wait begins is
  // not lost). The cancel is held until such a wait takes it; waits that find their room return
  // true and leave it held. `Reset()` does not clear it. As with `CancelWait()`, a producer that is
  // being stopped checks its own stop flag after each wait. The cancel is recorded without the
  // lock, so it holds even when the mutex cannot be taken. Cost: one lock and a wake-up.
  void CancelSpaceWait() noexcept;

  // Costs for the consumer: `ReleaseData()`, `FlushBuffer()` and `Reset()` load one field, on a
  // line nobody writes while the producer is awake, to learn whether a producer sleeps in
  // `WaitForSpace()`, and only when the room it waits for is there take the mutex to wake it.
  // Without a sleeping producer they pay no lock and no system call more.

 private:
  // Each side's fields share a cache line with nothing the other side writes on its hot path.
  static constexpr std::size_t kLine = 64;
  enum class Loan : std::uint8_t { kNone, kBorrowed, kCancelled };

  // A side's gate: `busy` while one of its lock-free paths runs, `frozen` while a thread holding
  // the mutex decides for both sides (see BufferManager.cpp).
  struct Gate {
    std::atomic<bool> busy{false};
    std::atomic<bool> frozen{false};
  };

  bool Enter(Gate& gate) noexcept;
  static void Leave(Gate& gate) noexcept;
  void Freeze() noexcept;
  void Thaw() noexcept;
  bool Lock() noexcept;
  void Unlock() noexcept;
  bool LockMutex() noexcept;
  void ResetLocked() noexcept;
  void WakeConsumer() noexcept;
  void WakeProducer() noexcept;
  void Signal() noexcept;
  std::uint64_t FreshReleased() noexcept;
  std::uint64_t FreshWritten() noexcept;
  int PutDataLocked(const unsigned char* data, std::uint32_t size,
                    unsigned int* fillPercent) noexcept;
  int CommitBody(unsigned long length, unsigned int* fillPercent) noexcept;
  int GetBody(unsigned char** out, int length, bool locked) noexcept;
  void ReleaseBody() noexcept;
  int FlushBody(unsigned char** out, int* outLength) noexcept;
  unsigned int Percent(std::uint64_t fill) const noexcept {
    return static_cast<unsigned int>(fill * 100 / capacity);
  }

  // Fixed at construction.
  unsigned char* buffer = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t blockSize = 0;
  bool error = false;
  bool spaceCondReady = false;  // `spaceCond` was initialised
  CPlrEvent* dataEvent = nullptr;
  pthread_mutex_t* mutex = nullptr;
  pthread_cond_t spaceCond = {};  // on the monotonic clock, with `mutex`

  // Each total has a line of its own, which the other side reads; each side's gate and private
  // fields another, which only that side writes while the buffer is not frozen.
  struct alignas(kLine) Total {
    std::atomic<std::uint64_t> value{0};
  };
  Total writtenTotal;   // bytes ever stored, by the producer
  Total releasedTotal;  // bytes ever given back, by the consumer

  struct alignas(kLine) Producer {
    Gate gate;
    std::uint64_t releasedSeen = 0;  // the producer's view of `releasedTotal`
    std::uint32_t writePos = 0;
    std::uint32_t loanLength = 0;
    Loan loan = Loan::kNone;
  } producer;

  struct alignas(kLine) Consumer {
    Gate gate;
    std::uint64_t writtenSeen = 0;    // the consumer's view of `writtenTotal`
    std::uint64_t waitedWritten = 0;  // `writtenTotal` when WaitForData last returned
    std::uint32_t readPos = 0;
    std::uint32_t nextReadPos = 0;
    std::uint32_t pendingLength = 0;  // the lent chunk
  } consumer;

  // Waits and wake-ups: written only when a side goes to sleep or is cancelled.
  struct alignas(kLine) Waits {
    std::atomic<bool> consumerSleeping{false};
    std::atomic<bool> dataSignal{false};         // CancelWait or a refused write, not yet seen
    std::atomic<bool> spaceCancelled{false};     // a CancelSpaceWait not yet taken by a wait
    std::atomic<std::uint32_t> spaceWaiters{0};  // producers in WaitForSpace
    std::atomic<std::uint32_t> spaceWanted{UINT32_MAX};  // the least room one waits for
  } waits;
};

#endif  // PELORA_BUFFERMANAGER_H_
