/*
 * Receives one byte stream over several connections at once and hands it on in order. Each
 * connection has a reader thread that takes records and puts their bytes straight at their stream
 * position, in a ring of window_ bytes or in the buffer lent by ReadInPlace. The thread in Next
 * hands on the gapless part between delivered_ and inOrder_, and sleeps on event_ when there is
 * none. mutex_ guards the ranges, marks and failure state that both sides use; the bytes
 * themselves move without it. After a cut, Relink resumes at delivered_ with new connections, and
 * Answer finally tells the sender the outcome.
 */
#include "net/stream/Receiver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "net/stream/SignalsBlocked.h"
#include "net/wire/Hello.h"
#include "net/wire/Records.h"

namespace pipetool {
namespace {

// True if [position, end) overlaps a range of `ranges`.
bool Overlaps(const std::map<std::uint64_t, std::uint64_t>& ranges, std::uint64_t position,
              std::uint64_t end) {
  // The ranges never overlap one another, so the two neighbours of `position` decide it. With
  // 100..200 stored, a query for 150..250 is caught by the earlier neighbour (200 > 150), while
  // 200..250 passes because ends are exclusive.
  auto after = ranges.upper_bound(position);
  if (after != ranges.end() && after->first < end) {
    return true;
  }
  return after != ranges.begin() && std::prev(after)->second > position;
}

}  // namespace

// A window of at least 1 keeps every `% window_` defined. Members initialise in their declaration
// order, so window_ has to be declared before pool_, whose size comes from it.
FrameReceiver::FrameReceiver(std::vector<Transport*> links, std::string peer, std::uint32_t window)
    : links_(std::move(links)),
      peer_(std::move(peer)),
      window_(std::max<std::uint32_t>(window, 1)),
      pool_(new (std::nothrow) unsigned char[window_]),
      event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The readers signal event_ until they end, so they are joined before the descriptor is closed.
FrameReceiver::~FrameReceiver() {
  StopReaders(false);
  if (event_ >= 0) {
    close(event_);
  }
}

// The eventfd adds signals up until Next reads it, so several wake-ups may merge into one. That is
// enough, since Next looks at the whole shared state each time. A write refused because the
// counter is full leaves the descriptor readable anyway.
void FrameReceiver::Signal() noexcept {
  const std::uint64_t one = 1;
  (void)write(event_, &one, sizeof one);
}

bool FrameReceiver::Silent() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return silent_;
}

// Next calls this each time; it does nothing while readers_ is filled. StopReaders empties
// readers_, which is how the first read after Relink starts threads on the new connections.
void FrameReceiver::StartReaders() {
  if (!readers_.empty() || links_.empty()) {
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set before a thread exists: Serve counts running_ down, and Next takes zero to mean that
    // nothing more can arrive.
    running_ = links_.size();
    live_.assign(links_.size(), true);
  }
  const SignalsBlocked blocked;  // the tool's signals go to the thread in Read
  for (std::size_t k = 0; k < links_.size(); ++k) {
    readers_.emplace_back([this, k] { Serve(k); });
  }
}

void FrameReceiver::StopReaders(bool keepFirst) {
  // A reader waits for its connection: ending the connection's reading side frees it. The
  // first connection's reader stops by itself after the end record; its connection then stays
  // whole for the answer when `keepFirst`.
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // live_ is still empty if no reader was ever started, hence the second bound. With `keepFirst`
    // and a first reader that has already ended, connection 0 alone is spared.
    for (std::size_t k = 0; k < links_.size() && k < live_.size(); ++k) {
      if (live_[k] || !keepFirst || k > 0) {
        shutdown(links_[k]->Fd(), SHUT_RD);
      }
    }
  }
  // The lock is released by now, because a reader takes mutex_ on its way out of Serve and a join
  // under it would never return.
  for (std::thread& reader : readers_) {
    reader.join();
  }
  readers_.clear();
}

// Body of one reader thread: takes records until Take returns false. The Unpacker belongs to this
// thread alone, so its buffers need no lock. If it can't be allocated, the loop is skipped and the
// failure recorded here is what Next reports.
void FrameReceiver::Serve(std::size_t k) {
  std::unique_ptr<Unpacker> unpacker;
  if (decompress_) {
    try {
      unpacker = std::make_unique<Unpacker>(kMaxRecord);
    } catch (const std::bad_alloc&) {
      const std::lock_guard<std::mutex> lock(mutex_);
      (void)Stop(Failure::kDamaged, "no memory to expand compressed pieces");
    }
  }
  while ((!decompress_ || unpacker) && Take(k, unpacker.get())) {
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  --running_;
  live_[k] = false;
  // Next has to look again even when no bytes came, since running_ may just have reached zero.
  Signal();
}

// Records why the stream fails; the caller holds mutex_. The first failure stays, except that
// damage replaces a cut. `ended` says that the connection closed between two records; otherwise
// brokenLink_ makes Next treat a cut as final without waiting for the other readers. The constant
// false lets a reader return the result directly and so stop.
bool FrameReceiver::Stop(Failure failure, const std::string& text, bool ended) {
  // Damage counts over a cut: another connection may simply have ended first.
  if (failure_ == Failure::kNone || (failure_ == Failure::kCut && failure == Failure::kDamaged)) {
    silent_ = silent_ && failure == Failure::kCut;
    failure_ = failure;
    failureText_ = text;
  }
  brokenLink_ = brokenLink_ || !ended;
  Signal();
  return false;
}

// Gives the text for a failed read, with mutex_ held. It sets silent_ as a side effect, and only
// while no failure is recorded, so it has to run before the Stop that it feeds.
std::string FrameReceiver::Why(std::size_t k, int error) {
  const bool silent = error == EAGAIN && !silence_.empty();
  if (failure_ == Failure::kNone) {
    silent_ = silent;  // with the cut that Stop records next
  }
  return silent ? silence_ : links_[k]->Failure();
}

// Takes one record from connection `k`; true means go on with the next. The type and length checks
// come before the payload is read, so the handlers can subtract their fixed parts without wrapping
// and get at least one byte of data or frame.
bool FrameReceiver::Take(std::size_t k, Unpacker* unpacker) {
  Transport& link = *links_[k];
  unsigned char bytes[kRecordHeader];
  std::size_t have = 0;
  int status;
  // `have` keeps the count read so far across EINTR, so a retry goes on in the middle of the
  // header. It also tells a close between records (0) from one inside a header.
  while ((status = ReadExactly(link, bytes, sizeof bytes, have)) < 0 && errno == EINTR) {
  }
  if (status <= 0) {
    const int error = errno;
    const std::lock_guard<std::mutex> lock(mutex_);
    return Stop(Failure::kCut, status < 0 ? Why(k, error) : "", status == 0 && have == 0);
  }
  RecordHeader header;
  const bool known = DecodeRecordHeader(bytes, header);
  if (known && header.type == RecordType::kKeepalive && header.length == 0) {
    return true;  // the sender is there
  }
  if (known && header.type == RecordType::kData && header.length > kPiecePosition &&
      header.length <= kMaxRecord) {
    return TakePiece(k, header.length);
  }
  if (known && header.type == RecordType::kCompressed && unpacker != nullptr &&
      header.length > kCompressedPrefix && header.length <= kMaxRecord) {
    return TakeCompressed(k, header.length, *unpacker);
  }
  if (known && header.type == RecordType::kEnd && k == 0 && header.length >= kEndFixed &&
      header.length <= kEndFixed + kMaxMessage) {
    return TakeEnd(header.length);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // The empty text makes Report fall back to its own message with the byte count.
  return Stop(Failure::kDamaged, "");
}

// Says why a piece can't be accepted, or returns an empty string if it can; the caller holds
// mutex_. The wrap test comes first because the later ones rely on `end` not being below
// `position`. With delivered_ at 1000 and a window of 4096, a piece may end at 5096 but not at
// 5097. That bound also keeps two accepted pieces from sharing a place in the ring.
std::string FrameReceiver::Refusal(std::uint64_t position, std::uint64_t end) const {
  const std::string sender =
      "damaged stream: the sender at " + peer_ + " sent bytes at " + std::to_string(position);
  if (end < position) {
    return sender + " past the end of any stream";
  }
  if (position < inOrder_ || Overlaps(held_, position, end) || Overlaps(reading_, position, end)) {
    return sender + " twice";
  }
  if (end > delivered_ + window_) {
    return sender + " past its window (" + std::to_string(window_) + " bytes from " +
           std::to_string(delivered_) + ")";
  }
  if (endSeen_ && end > end_.bytes) {
    return "damaged stream: the end record counts " + std::to_string(end_.bytes) +
           " bytes, but the sender at " + peer_ + " sent bytes at " + std::to_string(position);
  }
  return "";
}

// Reserves the place for a piece, with mutex_ held, so that it can be filled without the lock. A
// raw piece may be split: with room lent for 1000..1500, the piece 1400..1700 puts 100 bytes at
// lent_ + 400 and 200 in the pool. With `whole`, as for decompressed output, a piece that doesn't
// fit the room goes to the pool entirely. Each successful claim needs one later call of Placed.
bool FrameReceiver::Claim(std::uint64_t position, std::uint64_t end, bool whole, Place& place) {
  const std::string refusal = Refusal(position, end);
  if (!refusal.empty()) {
    return Stop(Failure::kDamaged, refusal);
  }
  reading_[position] = end;
  place = Place{};
  // position >= inOrder_ >= delivered_ >= lentStart_.
  if (lent_ != nullptr && position < lentEnd_ && (!whole || end <= lentEnd_)) {
    place.lent = lent_ + (position - lentStart_);
    place.lentBytes = static_cast<std::size_t>(std::min(end, lentEnd_) - position);
    inLent_[position] = position + place.lentBytes;
    ++lending_;
  }
  return true;
}

void FrameReceiver::Placed(std::uint64_t position, const Place& place, bool kept) {
  if (place.lentBytes == 0) {
    return;
  }
  // An entry that stays in inLent_ tells Next that these bytes are already in the caller's buffer
  // and need no copy.
  if (!kept) {
    inLent_.erase(position);
  }
  if (--lending_ == 0) {
    lendingDone_.notify_all();
  }
}

// Ends the loan of the caller's buffer by moving what lies there, and is not handed on yet, to its
// places in the pool. The wait releases mutex_ so that readers can finish writing; clearing lent_
// sooner would leave them writing into memory the caller has back.
void FrameReceiver::TakeBack(std::unique_lock<std::mutex>& lock) {
  // Whatever is written there now has arrived: claims past the room go to the pool.
  lendingDone_.wait(lock, [this] { return lending_ == 0; });
  for (const auto& [from, to] : inLent_) {
    const auto n = static_cast<std::size_t>(to - from);
    const unsigned char* source = lent_ + (from - lentStart_);
    const auto at = static_cast<std::size_t>(from % window_);
    const std::size_t first = std::min(n, window_ - at);
    std::memcpy(pool_.get() + at, source, first);
    std::memcpy(pool_.get(), source + first, n - first);
  }
  inLent_.clear();
  lent_ = nullptr;
}

// Turns a claim into held bytes and moves inOrder_ over every range that now joins on. With
// inOrder_ at 0, the arrival of 100..200 changes nothing; when 0..100 follows, inOrder_ goes to
// 200 and Next is woken. The caller holds mutex_.
void FrameReceiver::Arrived(std::uint64_t position, std::uint64_t end) {
  reading_.erase(position);
  held_[position] = end;
  bool moved = false;
  for (auto next = held_.begin(); next != held_.end() && next->first == inOrder_;
       next = held_.erase(next)) {
    inOrder_ = next->second;
    moved = true;
  }
  if (moved) {
    Signal();
  }
}

// Fills a claimed place from the connection, first the lent part, then the pool, and returns the
// status of the last read. It runs without mutex_, so a slow connection does not hold up the
// others.
int FrameReceiver::ReadInto(std::size_t k, std::uint64_t position, std::size_t n,
                            const Place& place) {
  Transport& link = *links_[k];
  std::size_t have = 0;
  int status = 1;
  if (place.lentBytes > 0) {
    while ((status = ReadExactly(link, place.lent, place.lentBytes, have)) < 0 && errno == EINTR) {
    }
    position += place.lentBytes;
    n -= place.lentBytes;
    if (status <= 0 || n == 0) {
      return status;
    }
    have = 0;
  }
  const auto at = static_cast<std::size_t>(position % window_);
  // The ring may wrap inside a piece. With a window of 1000, 300 bytes at position 2900 start at
  // offset 900: 100 go there and 200 go to the start of the pool.
  const std::size_t first = std::min(n, window_ - at);
  while ((status = ReadExactly(link, pool_.get() + at, first, have)) < 0 && errno == EINTR) {
  }
  if (status > 0 && first < n) {
    have = 0;
    while ((status = ReadExactly(link, pool_.get(), n - first, have)) < 0 && errno == EINTR) {
    }
  }
  return status;
}

bool FrameReceiver::TakePiece(std::size_t k, std::uint32_t length) {
  Transport& link = *links_[k];
  unsigned char where[kPiecePosition];
  std::size_t have = 0;
  int status;
  while ((status = ReadExactly(link, where, sizeof where, have)) < 0 && errno == EINTR) {
  }
  const std::size_t n = length - kPiecePosition;
  const std::uint64_t position = status > 0 ? GetBig(where, 8) : 0;
  const std::uint64_t end = position + n;
  Place place;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (status <= 0) {
      return Stop(Failure::kCut, status < 0 ? Why(k, errno) : "");
    }
    if (!Claim(position, end, false, place)) {
      return false;
    }
  }
  // Its place is its own: nobody else reads or writes there until it is marked arrived.
  status = ReadInto(k, position, n, place);
  // Saved at once, since the calls that follow may change errno.
  const int error = errno;
  const std::lock_guard<std::mutex> lock(mutex_);
  Placed(position, place, status > 0);
  if (status <= 0) {
    // A claim left here would count as arrived when TakeEnd compares the ranges with the end
    // record.
    reading_.erase(position);
    return Stop(Failure::kCut, status < 0 ? Why(k, error) : "");
  }
  Arrived(position, end);
  return true;
}

// Works like TakePiece, but reads the frame into a buffer of its own first and decompresses it
// into the claimed place. The sizes from the prefix are checked before that buffer grows.
bool FrameReceiver::TakeCompressed(std::size_t k, std::uint32_t length, Unpacker& unpacker) {
  Transport& link = *links_[k];
  unsigned char prefix[kCompressedPrefix];
  std::size_t have = 0;
  int status;
  while ((status = ReadExactly(link, prefix, sizeof prefix, have)) < 0 && errno == EINTR) {
  }
  const std::size_t frameLength = length - kCompressedPrefix;
  const std::uint64_t position = status > 0 ? GetBig(prefix, 8) : 0;
  const auto n = static_cast<std::size_t>(status > 0 ? GetBig(prefix + kPiecePosition, 4) : 0);
  const std::uint64_t end = position + n;
  Place place;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (status <= 0) {
      return Stop(Failure::kCut, status < 0 ? Why(k, errno) : "");
    }
    // A frame no shorter than its piece is not one the sender makes: the frame's buffer never
    // grows past the window.
    const std::string sent = "damaged stream: the sender at " + peer_ + " sent ";
    if (n == 0 || n > kMaxRecord) {
      return Stop(Failure::kDamaged,
                  sent + unpacker.frames.Describe(PieceFault::kOverLimit, position, n));
    }
    if (frameLength >= n) {
      return Stop(Failure::kDamaged, sent + "a compressed piece at " + std::to_string(position) +
                                         " of " + std::to_string(frameLength) +
                                         " bytes, no shorter than its " + std::to_string(n));
    }
    if (!Claim(position, end, true, place)) {
      return false;
    }
  }
  if (unpacker.frame.size() < frameLength) {
    unpacker.frame.resize(frameLength);
  }
  have = 0;
  while ((status = ReadExactly(link, unpacker.frame.data(), frameLength, have)) < 0 &&
         errno == EINTR) {
  }
  const int error = errno;
  PieceFault fault = PieceFault::kNone;
  if (status > 0) {
    // Its place is its own, as for a raw piece.
    const auto at = static_cast<std::size_t>(position % window_);
    // The decompressor needs one contiguous target. A pool place that runs over the ring's end is
    // therefore filled through the bounce buffer and copied in two parts; lent room never wraps.
    const bool wraps = place.lent == nullptr && n > window_ - at;
    if (wraps && unpacker.bounce.size() < n) {
      unpacker.bounce.resize(n);
    }
    unsigned char* into = place.lent != nullptr ? place.lent
                          : wraps               ? unpacker.bounce.data()
                                                : pool_.get() + at;
    fault = unpacker.frames.Decompress(unpacker.frame.data(), frameLength, n, into, n);
    if (fault == PieceFault::kNone && wraps) {
      const std::size_t first = window_ - at;
      std::memcpy(pool_.get() + at, into, first);
      std::memcpy(pool_.get(), into + first, n - first);
    }
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  Placed(position, place, status > 0 && fault == PieceFault::kNone);
  if (status <= 0 || fault != PieceFault::kNone) {
    reading_.erase(position);
    return status <= 0
               ? Stop(Failure::kCut, status < 0 ? Why(k, error) : "")
               : Stop(Failure::kDamaged, "damaged stream: the sender at " + peer_ + " sent " +
                                             unpacker.frames.Describe(fault, position, n));
  }
  Arrived(position, end);
  return true;
}

// Takes the end record, which ends this reader even on success. Pieces on other connections may
// still be under way, so the count is checked from both sides: here against what is known so far,
// and in Refusal against each later piece.
bool FrameReceiver::TakeEnd(std::uint32_t length) {
  std::vector<unsigned char> payload(length);
  std::size_t have = 0;
  int status;
  while ((status = ReadExactly(*links_[0], payload.data(), payload.size(), have)) < 0 &&
         errno == EINTR) {
  }
  const int error = errno;
  EndRecord end;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (status <= 0) {
    return Stop(Failure::kCut, status < 0 ? Why(0, error) : "");
  }
  if (!DecodeEnd(payload.data(), payload.size(), end)) {
    return Stop(Failure::kDamaged, "damaged stream: the end record is not valid");
  }
  std::uint64_t arrived = inOrder_;
  for (const Ranges* ranges : {&held_, &reading_}) {
    // The ranges are sorted and disjoint, so the last one has the highest end. With inOrder_ at
    // 500 and 700..900 held, `arrived` is 900, which an end record of 800 bytes contradicts.
    arrived = ranges->empty() ? arrived : std::max(arrived, ranges->rbegin()->second);
  }
  if (arrived > end.bytes) {
    return Stop(Failure::kDamaged, "the end record counts " + std::to_string(end.bytes) +
                                       " bytes, but " + std::to_string(arrived) + " arrived");
  }
  endSeen_ = true;
  end_ = end;
  Signal();
  return false;  // the rest of this connection is the answer's
}

// Goes on with new connections after a cut. The old readers are joined first because they index
// links_. The new ones start at the next read, after the sender has been told the position to
// resume from. checksum_ stays as it is: it covers exactly the bytes before delivered_.
bool FrameReceiver::Relink(const std::vector<Transport*>& links) {
  StopReaders(false);
  links_ = links;
  Acceptance where;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // What arrived past what Read handed on comes again: the sender's window starts there.
    inOrder_ = delivered_;
    // lending_ needs no reset: the joined readers have each passed through Placed for what they
    // claimed.
    held_.clear();
    reading_.clear();
    inLent_.clear();
    failure_ = Failure::kNone;
    failureText_.clear();
    brokenLink_ = false;
    silent_ = false;
    if (!ended_) {
      endSeen_ = false;  // the end record comes again
    }
    where.position = delivered_;
  }
  where.resumeMs = resumeMs_;
  where.ended = ended_;
  broken_ = false;  // a failure below is the next Read's cut
  for (Transport* link : links_) {
    if (!SendAcceptance(*link, where)) {
      const std::lock_guard<std::mutex> lock(mutex_);
      (void)Stop(Failure::kCut, link->Failure());
      return false;
    }
  }
  cut_ = false;
  return true;
}

// Drops the connections but keeps the stream's position. Reads fail with EPROTO until Relink
// supplies new ones, and Answer has nobody to tell.
void FrameReceiver::Unlink() {
  for (Transport* link : links_) {
    shutdown(link->Fd(), SHUT_RDWR);  // the sender has given them up
  }
  StopReaders(false);
  links_.clear();
  broken_ = true;
}

// Makes the failure lasting: broken_ turns later reads away. errno is set last, since storing the
// message could change it.
ssize_t FrameReceiver::Fail(const std::string& message) {
  broken_ = true;
  error_ = message;
  errno = EPROTO;
  return -1;
}

// Ends reading after a cut. Without a resume time, or once the end record has been accepted, this
// is an ordinary failure; otherwise cut_ marks it as one that Relink can mend. It takes mutex_
// itself, so the caller must have released it.
ssize_t FrameReceiver::Cutting(const std::string& message) {
  if (resumeMs_ == 0 || ended_) {
    return Fail(message);
  }
  cut_ = true;
  broken_ = true;  // until Relink
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    cutReason_ = failureText_.empty() ? "the connection closed" : failureText_;
  }
  error_ = message;
  errno = EPROTO;
  return -1;
}

std::string FrameReceiver::CutText() const {
  return "stream ended after " + std::to_string(delivered_) + " bytes without its end record";
}

std::string FrameReceiver::Report() const {
  if (failure_ == Failure::kDamaged) {
    return !failureText_.empty()
               ? failureText_
               : "damaged stream: no valid record after " + std::to_string(delivered_) + " bytes";
  }
  return CutText() + (failureText_.empty() ? "" : ": " + failureText_);
}

// Runs once delivered_ has reached the end record's count, so checksum_ covers the whole stream.
// ended_ is set for a stream the sender broke off too, because its end is known and there is
// nothing to resume. Just a normal end sets done_, which makes later reads return 0.
ssize_t FrameReceiver::End() {
  EndRecord end;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    end = end_;
  }
  if (end.checksum != checksum_.Value()) {
    return Fail("checksum mismatch: the " + std::to_string(delivered_) +
                " bytes received differ from the bytes sent");
  }
  ended_ = true;
  if (end.how == EndHow::kStopped) {
    const char* name = sigabbrev_np(end.signal);
    return Fail(
        "the sender was stopped by " +
        (name != nullptr ? "SIG" + std::string(name) : "signal " + std::to_string(end.signal)) +
        " after " + std::to_string(delivered_) + " bytes");
  }
  if (end.how == EndHow::kInputFailed) {
    return Fail("the sender's input failed after " + std::to_string(delivered_) +
                " bytes: " + end.message);
  }
  if (end.how == EndHow::kAborted) {
    aborted_ = true;  // the sender fails too: it does not come back for the answer
    return Fail("the sender stopped the stream after " + std::to_string(delivered_) +
                " bytes: " + end.message);
  }
  done_ = true;
  return 0;
}

// Tells the sender the outcome on the first connection: a failure text, cut to kMaxMessage, or the
// confirmation if the stream ended. With neither, no record goes out and the result is false.
bool FrameReceiver::Answer(const std::string& failure) {
  if (links_.empty()) {
    return false;
  }
  // The readers may still be reading (a failed output stops the stream at any time): they end
  // only once the answer is out, since a TLS session whose reading side ended takes no more.
  Transport& first = *links_[0];
  bool sent = false;
  if (!failure.empty()) {
    const std::size_t length = std::min(failure.size(), kMaxMessage);
    sent = WriteRecord(first, RecordType::kUndelivered, static_cast<std::uint32_t>(length),
                       reinterpret_cast<const unsigned char*>(failure.data()), length);
  } else if (ended_) {
    sent = WriteRecord(first, RecordType::kDelivered, 0, nullptr, 0);
  }
  for (Transport* link : links_) {
    (void)link->Finish();
  }
  StopReaders(true);
  if (ended_ && failure.empty() && resumeMs_ > 0 && !aborted_) {
    // Reads the first connection from this thread, which is possible because StopReaders has
    // joined its reader.
    sent = sent && SenderLeft();
    if (!sent) {
      cut_ = true;  // it may rejoin to hear the answer
      cutReason_ = "the connection broke after the confirmation went out";
    }
  }
  return sent;
}

// True once the sender closes its side, which shows that it needs nothing more. Bytes that still
// come are discarded; an error, including the quiet limit running out, gives false.
bool FrameReceiver::SenderLeft() {
  // A sender that has the answer ends its side at once; one whose connection broke first
  // (a reset, a silence) may rejoin to hear it again.
  Transport& first = *links_[0];
  first.SetQuiet(static_cast<int>(std::min(resumeMs_, kAnswerLingerMs)), -1);
  unsigned char discard[256];
  for (;;) {
    const ssize_t got = first.Read(discard, sizeof discard);
    if (got == 0) {
      return true;
    }
    if (got < 0 && errno != EINTR) {
      return false;
    }
  }
}

ssize_t FrameReceiver::Interrupted() noexcept {
  // The readers go on until the answer is out (Answer): the connections stay as they are, so
  // that the sender hears why the stream stops rather than taking it for a cut.
  broken_ = true;
  errno = EINTR;
  return -1;
}

ssize_t FrameReceiver::Read(void* into, std::size_t capacity) {
  return Next(static_cast<unsigned char*>(into), capacity, capacity, false);
}

// `room` may exceed `capacity`: readers can write ahead into the extra part after this returns.
// The buffer therefore has to stay valid until a later read takes it back or the readers have
// stopped.
ssize_t FrameReceiver::ReadInPlace(unsigned char* into, std::size_t capacity, std::size_t room) {
  return Next(into, capacity, std::max(capacity, room), true);
}

ssize_t FrameReceiver::Next(unsigned char* into, std::size_t capacity, std::size_t room,
                            bool inPlace) {
  if (done_) {
    return 0;
  }
  if (broken_) {
    errno = EPROTO;
    return -1;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The loan goes on if the caller continues right behind the bytes it got. With lent_ set at
    // position 1000 and delivered_ now 1300, that is lent_ + 300. Any other address, or a plain
    // Read, takes the loan back first.
    const bool same = lent_ != nullptr && into == lent_ + (delivered_ - lentStart_);
    if (lent_ != nullptr && (!inPlace || !same)) {
      TakeBack(lock);
    }
    if (inPlace) {
      // A continued loan never shrinks, as readers may already hold claims up to the old end.
      lentEnd_ = std::max(same ? lentEnd_ : 0, delivered_ + room);
      lent_ = into;
      lentStart_ = delivered_;
    }
  }
  StartReaders();
  for (;;) {
    // Reset before the state is examined: a signal that comes after the check then stays in the
    // counter and ends the poll below at once. The other order could lose it.
    std::uint64_t count = 0;
    (void)read(event_, &count, sizeof count);
    std::unique_lock<std::mutex> lock(mutex_);
    // Bytes in order come before failures and the end, so what arrived ahead of a break is still
    // handed on.
    if (inOrder_ > delivered_) {
      // [delivered_, inOrder_) is Read's alone: no reader writes there. What of it arrived in
      // the room is in place; the rest is copied from the pool.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(capacity, inOrder_ - delivered_));
      const std::uint64_t upto = delivered_ + n;
      copies_.clear();
      std::uint64_t from = delivered_;
      // Collects the gaps between the ranges already in place. With 1000..1500 to hand on and
      // 1200..1400 in the room, the copies are 1000..1200 and 1400..1500.
      for (auto next = inLent_.begin(); next != inLent_.end() && next->first < upto; ++next) {
        if (next->first > from) {
          copies_.emplace_back(from, next->first);
        }
        from = next->second;
      }
      if (from < upto) {
        copies_.emplace_back(from, upto);
      }
      lock.unlock();
      for (const auto& [start, stop] : copies_) {
        const auto length = static_cast<std::size_t>(stop - start);
        unsigned char* to = into + (start - delivered_);
        const auto at = static_cast<std::size_t>(start % window_);
        const std::size_t first = std::min(length, window_ - at);
        std::memcpy(to, pool_.get() + at, first);
        std::memcpy(to + first, pool_.get(), length - first);
      }
      checksum_.Update(into, n);
      lock.lock();
      while (!inLent_.empty() && inLent_.begin()->first < upto) {
        const std::uint64_t stop = inLent_.begin()->second;
        inLent_.erase(inLent_.begin());
        if (stop > upto) {
          // A lent range may reach past this read: of 1000..1400 with `upto` at 1300, 1300..1400
          // stays on record for the next one.
          inLent_[upto] = stop;  // the rest of a piece that arrived whole
          break;
        }
      }
      // Moves the window on and so frees these pool places for new pieces, which is why it comes
      // after the copying.
      delivered_ = upto;
      return static_cast<ssize_t>(n);
    }
    if (failure_ == Failure::kDamaged) {
      const std::string report = Report();
      lock.unlock();
      return Fail(report);
    }
    if (endSeen_ && delivered_ == end_.bytes) {
      lock.unlock();
      return End();
    }
    // A connection that broke is a cut at once. One that ended between records is one once
    // every reader has stopped: until then the others may still bring what completes the
    // stream, the end record included (a sender that fails ends them all).
    if ((failure_ == Failure::kCut && brokenLink_) || running_ == 0) {
      const std::string report = Report();
      // mutex_ is not recursive and Cutting locks it, so the report is made under the lock and the
      // lock then dropped.
      lock.unlock();
      return Cutting(report);
    }
    lock.unlock();
    // poll(2), not a condition variable: the tool's kick must end the wait.
    pollfd p{event_, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno == EINTR) {
      return Interrupted();
    }
  }
}

}  // namespace pipetool
