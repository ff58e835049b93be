/*
 * Cuts the caller's byte stream into pieces and has one thread per connection send them, bounding
 * what is held by the window. Write waits for room, adds the run to the checksum, publishes it as
 * pieces under mutex_ and wakes threads. Each Serve thread takes the lowest unsent piece, sends it
 * unlocked through SendTaken, then marks it done. Collect frees done pieces from the front, after
 * a send or when Confirmed raises the confirmed position, and the eventfd then wakes a writer
 * blocked in WaitFor. The first connection failure stops all the threads, and Broken turns it into
 * a cut or a final failure.
 */
#include "net/stream/Sender.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "net/stream/Heartbeat.h"
#include "net/stream/SignalsBlocked.h"
#include "net/wire/Records.h"
#include "net/wire/Wire.h"

namespace pipetool {
namespace {

// How often a waiting writer looks whether the heartbeat gave the receiver up.
constexpr int kSettledPollMs = 100;

// Steady clock, so that periods and compression times cannot jump when the wall clock is set.
std::int64_t NowNanos() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A thread's compressor; null (its pieces go raw) when zstd has no memory for it.
std::unique_ptr<PieceCompressor> MakeCompressor() {
  try {
    return std::make_unique<PieceCompressor>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// The window is at least 1 because stream positions are reduced modulo window_. The eventfd is
// nonblocking so that WaitFor can drain it without hanging when there is no news.
FrameSender::FrameSender(std::vector<Transport*> links, std::string peer, std::uint32_t window)
    : links_(std::move(links)),
      peer_(std::move(peer)),
      window_(std::max<std::uint32_t>(window, 1)),
      event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The threads are joined before the eventfd is closed, since they write to it after each piece.
FrameSender::~FrameSender() {
  Stop();
  if (event_ >= 0) {
    close(event_);
  }
}

void FrameSender::Stop() {
  bool busy = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const Piece& piece : pieces_) {
      // An owner of 0 or more is the index of a connection now sending; kUnsent and kDone are both
      // negative. Idle connections are thus not shut down, and stay usable.
      busy = busy || piece.owner >= 0;
    }
  }
  if (busy) {
    ShutDown();  // a thread blocked on a peer that does not read returns
  }
  StopThreads();
}

void FrameSender::Attach(Heartbeat* beat) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    beat_ = beat;
  }
  if (beat_ == nullptr) {
    return;
  }
  // The heartbeat may be attached after bytes were written, so it first learns how far the stream
  // already goes.
  beat_->Sent(frontier_);
  if (!unlinked_) {
    beat_->AnswerDue(endSent_);  // on a rejoin, Resume says
  }
}

bool FrameSender::Fail(const std::string& message, int error) {
  broken_ = true;
  cut_ = false;
  error_ = message;
  // Set last, because assigning the message may allocate and change errno.
  errno = error;
  return false;
}

void FrameSender::ShutDown() noexcept {
  for (Transport* link : links_) {
    shutdown(link->Fd(), SHUT_WR);  // frees blocked writers; the receiver may still say why
  }
}

void FrameSender::Signal() noexcept {
  const std::uint64_t one = 1;
  (void)write(event_, &one, sizeof one);
}

// Raises confirmed_ to the larger of the two positions: a failed exchange reloads `known`, and the
// loop ends once it is no longer below `position`. A late or repeated confirmation therefore never
// moves it back.
void FrameSender::Confirmed(std::uint64_t position) {
  std::uint64_t known = confirmed_.load(std::memory_order_relaxed);
  while (known < position &&
         !confirmed_.compare_exchange_weak(known, position, std::memory_order_acq_rel)) {
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    Collect();
  }
  Signal();
}

void FrameSender::Collect() {
  // Without a heartbeat nothing confirms: what is written is let go.
  const std::uint64_t confirmed = beat_ != nullptr ? ConfirmedBytes() : UINT64_MAX;
  // Stops at the first piece that is not done, so a piece being sent stays in the deque, and its
  // bytes stay held, whatever has been confirmed.
  while (!pieces_.empty() && pieces_.front().owner == kDone) {
    Piece& front = pieces_.front();
    if (front.position + front.length <= confirmed) {
      pieces_.pop_front();
      // Popping the front shifts every index down by one, so next_ follows; the check keeps it
      // from wrapping below zero.
      next_ = next_ > 0 ? next_ - 1 : 0;
      continue;
    }
    if (confirmed > front.position) {
      // Frees part of a piece: with [0, 1 MiB) done and 256 KiB confirmed, the piece becomes [256
      // KiB, 1 MiB) and the writer gains 256 KiB of room.
      Skip(front, confirmed);
    }
    break;
  }
}

// Later pieces may already be out on faster connections; they do not count, as only an unbroken
// run from the start is reported.
std::uint64_t FrameSender::Written() const {
  for (const Piece& piece : pieces_) {
    if (piece.owner != kDone) {
      return piece.position;
    }
  }
  return frontier_;
}

void FrameSender::Publish(std::uint64_t position, const unsigned char* data, std::size_t length) {
  // A short run joins the piece before it while that waits for a connection, where it goes on
  // in memory: fewer records.
  if (!pieces_.empty()) {
    Piece& last = pieces_.back();
    // Only an unsent piece may grow: a thread sends from its own copy of the piece, so bytes
    // joined after it was taken would never go out. The address test also keeps a piece from
    // running across the pool's end.
    if (last.owner == kUnsent && last.length < kPieceBytes && last.data + last.length == data) {
      const std::size_t more = std::min(length, kPieceBytes - last.length);
      last.length += more;
      position += more;
      data += more;
      length -= more;
    }
  }
  while (length > 0) {
    Piece piece;
    piece.position = position;
    piece.data = data;
    piece.length = std::min(length, kPieceBytes);
    pieces_.push_back(piece);
    position += piece.length;
    data += piece.length;
    length -= piece.length;
  }
}

void FrameSender::Skip(Piece& piece, std::uint64_t to) noexcept {
  const auto skipped = static_cast<std::size_t>(to - piece.position);
  piece.position = to;
  piece.data += skipped;
  piece.length -= skipped;
}

// Called by each Write, and does nothing while threads run. Clearing quit_ lets them start again
// after StopThreads; existing packers are kept, including null ones, which are not tried again.
void FrameSender::StartThreads() {
  if (!threads_.empty() || links_.empty()) {
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    quit_ = false;
  }
  while (compressing_ && packers_.size() < links_.size()) {
    packers_.push_back(MakeCompressor());
  }
  const SignalsBlocked blocked;  // the tool's signals go to the writer
  for (std::size_t k = 0; k < links_.size(); ++k) {
    threads_.emplace_back([this, k] { Serve(k); });
  }
}

void FrameSender::StopThreads() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that no thread can miss it between testing its condition and going to
    // sleep. Pieces not yet taken stay unsent in the deque.
    quit_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
  threads_.clear();
}

void FrameSender::Serve(std::size_t k) {
  PieceCompressor* const packer = k < packers_.size() ? packers_[k].get() : nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  const auto unsent = [this] {
    while (next_ < pieces_.size() && pieces_[next_].owner != kUnsent) {
      ++next_;
    }
    return next_ < pieces_.size();
  };
  for (;;) {
    work_.wait(lock, [&] { return quit_ || failedLink_ >= 0 || unsent(); });
    if (quit_ || failedLink_ >= 0) {
      return;
    }
    // Marked as owned and copied before unlocking: the mark keeps other threads, Publish and
    // Collect off the piece, and the copy stays valid while the deque changes during the send.
    pieces_[next_].owner = static_cast<int>(k);
    const Piece taken = pieces_[next_++];
    Heartbeat* beat = beat_;
    Transport& link = *links_[k];
    lock.unlock();
    const int error = SendTaken(link, beat, k, taken, packer);
    lock.lock();
    // Only done pieces before it can have gone meanwhile.
    const auto at = std::lower_bound(
        pieces_.begin(), pieces_.end(), taken.position,
        [](const Piece& piece, std::uint64_t position) { return piece.position < position; });
    if (error != 0) {
      at->owner = kUnsent;
      // Moves next_ back to the returned piece if it had passed it, keeping the rule that no piece
      // before next_ is unsent.
      next_ = std::min(next_, static_cast<std::size_t>(at - pieces_.begin()));
      // Only the first failure is kept. Idle threads wake and leave; those still sending finish
      // their piece and leave on the next turn.
      if (failedLink_ < 0) {
        failedLink_ = static_cast<int>(k);
        failedError_ = error;
      }
      work_.notify_all();
      Signal();
      return;
    }
    at->owner = kDone;
    Collect();
    Signal();
  }
}

void FrameSender::NoteLevel(int level) noexcept {
  // Zero means that no level is noted yet, so the first one always replaces it. Levels 3 then 5
  // give lowest 3 and highest 5.
  int low = lowest_.load(std::memory_order_relaxed);
  while ((low == 0 || level < low) &&
         !lowest_.compare_exchange_weak(low, level, std::memory_order_relaxed)) {
  }
  int high = highest_.load(std::memory_order_relaxed);
  while (level > high && !highest_.compare_exchange_weak(high, level, std::memory_order_relaxed)) {
  }
}

int FrameSender::SendTaken(Transport& link, Heartbeat* beat, std::size_t k, const Piece& piece,
                           PieceCompressor* packer) {
  const unsigned char* data = piece.data;
  // Compressed before the record starts: keepalives may go out meanwhile.
  const int level = level_.load(std::memory_order_relaxed);
  std::size_t frame = 0;
  if (packer != nullptr && level != kRawLevel) {
    const std::int64_t start = NowNanos();
    // A result of 0 means the piece goes out raw. The time is counted even then, since the
    // processor time was spent all the same.
    frame = packer->Compress(data, piece.length, level);
    compressNanos_.fetch_add(static_cast<std::uint64_t>(NowNanos() - start),
                             std::memory_order_relaxed);
    if (frame > 0) {
      NoteLevel(level);
    }
  }
  int error = 0;
  {
    std::unique_lock<std::mutex> hold;  // no keepalive in the middle of a record
    if (beat != nullptr) {
      hold = std::unique_lock<std::mutex>(beat->WriteLock(k));
    }
    error = frame > 0
                ? SendCompressedPiece(link, piece.position, piece.length, packer->Frame(), frame)
                : SendPiece(link, piece.position, data, piece.length);
    if (beat != nullptr) {
      beat->Wrote(k);
    }
  }
  if (error == 0) {
    pieceBytes_.fetch_add(piece.length, std::memory_order_relaxed);
    wireBytes_.fetch_add(frame > 0 ? frame : piece.length, std::memory_order_relaxed);
  }
  return error;
}

void FrameSender::Compress(const CompressChoice& choice, int start) {
  compressing_ = true;
  if (choice.automatic) {
    adaptive_ = std::make_unique<AdaptiveLevel>(start, kAutoCeiling);
    // The starting level is taken from the controller, so the threads have one before the first
    // period is over.
    level_.store(adaptive_->Level(), std::memory_order_relaxed);
    periodStart_ = NowNanos();
  } else {
    level_.store(choice.level, std::memory_order_relaxed);
  }
}

void FrameSender::Adapt() {
  if (!adaptive_) {
    return;
  }
  const std::int64_t now = NowNanos();
  constexpr std::int64_t kPeriod = std::int64_t{kLevelPeriodMs} * 1000000;
  // A period lasts at least 100 ms (100,000,000 ns) and needs at least one fill sample, which also
  // keeps the average below from dividing by zero.
  if (now - periodStart_ < kPeriod || fillCount_ == 0) {
    return;
  }
  LevelSample sample;
  sample.seconds = static_cast<double>(now - periodStart_) / 1e9;
  sample.threads = static_cast<unsigned>(std::max<std::size_t>(links_.size(), 1));
  sample.ringFill = fillSum_ / fillCount_;
  const std::uint64_t pieces = PieceBytes();
  const std::uint64_t wire = WireBytes();
  const std::uint64_t nanos = compressNanos_.load(std::memory_order_relaxed);
  sample.streamBytes = pieces - periodPieces_;
  sample.wireBytes = wire - periodWire_;
  // Summed over all threads, so it can exceed `seconds`: four threads busy for 0.1 s give 0.4.
  sample.compressSeconds = static_cast<double>(nanos - periodNanos_) / 1e9;
  level_.store(adaptive_->Feed(sample), std::memory_order_relaxed);
  periodStart_ = now;
  periodPieces_ = pieces;
  periodWire_ = wire;
  periodNanos_ = nanos;
  fillSum_ = 0;
  fillCount_ = 0;
}

bool FrameSender::WaitFor(const std::function<bool()>& ready, std::size_t& failed, int& error) {
  for (;;) {
    // Drained before the state is checked: news that comes after the check leaves the counter set
    // and poll returns at once. Draining afterwards could swallow it and leave the writer asleep.
    std::uint64_t count = 0;
    (void)read(event_, &count, sizeof count);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (failedLink_ >= 0) {
        failed = static_cast<std::size_t>(failedLink_);
        error = failedError_;
        return false;
      }
      if (ready()) {
        return true;
      }
    }
    // Given up by the heartbeat (the receiver closed, fell silent or failed) while nothing is
    // being written that would notice.
    if (beat_ != nullptr && beat_->Settled()) {
      failed = 0;
      error = EPIPE;
      return false;
    }
    pollfd p{event_, POLLIN, 0};
    if (poll(&p, 1, beat_ != nullptr ? kSettledPollMs : -1) < 0 && errno == EINTR) {
      failed = 0;
      error = EINTR;
      return false;
    }
  }
}

ssize_t FrameSender::Broken(std::size_t k, int error) {
  // Comes first so that threads blocked in a write return while the receiver's last word is read.
  ShutDown();
  if (error == EINTR) {
    Fail("interrupted", EINTR);
    return -1;
  }
  std::string dead;
  const std::string why = ReceiverSays(dead);
  const std::string reason = !dead.empty() ? dead : links_[k]->Failure();
  // The order decides the outcome: an interruption is final, then a failure the receiver reported,
  // and only an unexplained break becomes a cut when Retain was called.
  if (interrupted_) {
    Fail("interrupted", EINTR);
  } else if (!why.empty()) {
    Fail(why, error);  // the receiver failed: nothing to resume
  } else if (retain_) {
    cut_ = true;
    cutReason_ = reason;
    errno = ECONNRESET;
  } else {
    std::uint64_t written = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      written = Written();
    }
    Fail(!dead.empty() ? dead
                       : "connection to " + peer_ + " failed after " + std::to_string(written) +
                             " bytes: " + reason,
         error);
  }
  return -1;
}

ssize_t FrameSender::Write(const void* data, std::size_t length) {
  if (broken_ || cut_) {
    errno = EPIPE;
    return -1;
  }
  if (length == 0) {
    return 0;
  }
  StartThreads();
  if (adaptive_) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t base = pieces_.empty() ? frontier_ : pieces_.front().position;
    // The share of the window in use as Write is entered, before any wait: 12 MiB held of 16 MiB
    // adds 0.75.
    fillSum_ += static_cast<double>(frontier_ - base) / window_;
    ++fillCount_;
  }
  Adapt();
  std::size_t room = 0;
  std::size_t failed = 0;
  int error = 0;
  const auto hasRoom = [&] {
    const std::uint64_t base = pieces_.empty() ? frontier_ : pieces_.front().position;
    room = static_cast<std::size_t>(window_ - (frontier_ - base));
    return room > 0;
  };
  // On failure frontier_ and the checksum are untouched, so none of this call's bytes count as
  // taken.
  if (!WaitFor(hasRoom, failed, error)) {
    return Broken(failed, error);
  }
  const std::size_t n = std::min(length, room);
  const auto* bytes = static_cast<const unsigned char*>(data);
  const auto at = static_cast<std::size_t>(frontier_ % window_);
  // The part that fits before the pool's end. With a 16 MiB window, frontier_ at 15 MiB and n of 3
  // MiB, 1 MiB goes to the end and 2 MiB to the start.
  const std::size_t first = std::min(n, window_ - at);
  if (inPlace_) {
    checksum_.Update(bytes, n);
  } else {
    if (!pool_) {
      pool_.reset(new (std::nothrow) unsigned char[window_]);
      if (!pool_) {
        (void)Fail("no memory for a window of " + std::to_string(window_) + " bytes", ENOMEM);
        return -1;
      }
    }
    // Needs no lock: the room found above is covered by no piece, so no thread reads there until
    // Publish.
    CopyAndSum(pool_.get() + at, bytes, first);
    CopyAndSum(pool_.get(), bytes + first, n - first);
  }
  if (beat_ != nullptr) {
    beat_->Sent(frontier_ + n);  // before the receiver can confirm any of it
  }
  std::size_t added = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    added = pieces_.size();
    if (inPlace_) {
      Publish(frontier_, bytes, n);
    } else {
      Publish(frontier_, pool_.get() + at, first);
      Publish(frontier_ + first, pool_.get(), n - first);
    }
    added = pieces_.size() - added;
    frontier_ += n;
  }
  // One thread for one piece (or for bytes that joined the last one): the others sleep on.
  if (added > 1) {
    work_.notify_all();
  } else {
    work_.notify_one();
  }
  // May be less than `length` when the window had less room; the caller passes the rest again.
  return static_cast<ssize_t>(n);
}

void FrameSender::CopyAndSum(unsigned char* to, const unsigned char* from, std::size_t n) {
  // A slice at a time, summed while it is still in the cache: one pass over memory, not two.
  constexpr std::size_t kSlice = std::size_t{64} << 10;
  for (std::size_t done = 0; done < n; done += kSlice) {
    const std::size_t length = std::min(kSlice, n - done);
    std::memcpy(to + done, from + done, length);
    checksum_.Update(to + done, length);
  }
}

}  // namespace pipetool
