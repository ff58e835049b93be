#include "net/Receiver.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/Crew.h"
#include "net/Hello.h"
#include "net/Records.h"

namespace pipetool {

// The calling thread reads one piece itself, so the crew is one smaller than the number of links,
// and a single link needs none. The transports are borrowed and must outlive their use here.
FrameReceiver::FrameReceiver(const std::vector<Transport*>& links, std::string peer)
    : peer_(std::move(peer)),
      crew_(links.size() > 1 ? std::make_unique<Crew>(links.size() - 1) : nullptr) {
  for (Transport* transport : links) {
    Link link;
    link.transport = transport;
    links_.push_back(link);
  }
}

bool FrameReceiver::Relink(const std::vector<Transport*>& links) {
  links_.clear();
  for (Transport* transport : links) {
    Link link;
    link.transport = transport;
    links_.push_back(link);
  }
  cursor_ = 0;
  failure_ = Failure::kNone;
  failureReason_.clear();
  silent_ = false;
  if (!ended_) {
    atEnd_ = false;  // a half-read end record comes again
  }
  Acceptance where;
  where.position = received_;
  where.resumeMs = resumeMs_;
  where.ended = ended_;
  broken_ = false;  // a failure below is the next Read's cut
  for (const Link& link : links_) {
    if (!SendAcceptance(*link.transport, where)) {
      failure_ = Failure::kCut;
      failureReason_ = link.transport->Failure();
      return false;
    }
  }
  cut_ = false;
  return true;
}

// Defined here because Crew is only declared in the header, and destroying the unique_ptr needs
// the complete type.
FrameReceiver::~FrameReceiver() = default;

ssize_t FrameReceiver::Fail(const std::string& message) {
  broken_ = true;
  error_ = message;
  errno = EPROTO;
  return -1;
}

ssize_t FrameReceiver::Cutting(const std::string& message) {
  // After a valid end record there are no stream bytes left to resume, so such a failure is final.
  if (resumeMs_ == 0 || ended_) {
    return Fail(message);
  }
  cut_ = true;
  broken_ = true;  // until Relink
  cutReason_ = failureReason_.empty() ? "the connection closed" : failureReason_;
  error_ = message;
  errno = EPROTO;
  return -1;
}

std::string FrameReceiver::CutText() const {
  return "stream ended after " + std::to_string(received_) + " bytes without its end record";
}

void FrameReceiver::ShutDown() noexcept {
  // The first connection is read by the interrupted thread itself, and stays whole for the
  // answer (Answer).
  for (std::size_t k = 1; k < links_.size(); ++k) {
    shutdown(links_[k].transport->Fd(), SHUT_RDWR);
  }
}

std::string FrameReceiver::Report() const {
  if (failure_ == Failure::kDamaged) {
    return "damaged stream: no valid record after " + std::to_string(received_) + " bytes";
  }
  return CutText() + (failureReason_.empty() ? "" : ": " + failureReason_);
}

bool FrameReceiver::NextHeader(Link& link) {
  const bool first = &link == &links_[0];
  RecordHeader header;
  do {  // keepalives say only that the sender is there
    // headerHave carries the count of header bytes already read, and goes back to 0 below so that
    // the next record starts afresh.
    const int status = ReadExactly(*link.transport, link.header, kRecordHeader, link.headerHave);
    if (status < 0 && errno == EINTR) {
      return false;
    }
    if (status <= 0) {
      failure_ = Failure::kCut;
      failureReason_ = status < 0 ? Why(link, errno) : "";
      return false;
    }
    link.headerHave = 0;
    // Lengths are checked before anything relies on them: this bounds the buffer End allocates. An
    // end record counts only on link 0, the one link End reads from.
    if (!DecodeRecordHeader(link.header, header) ||
        !((header.type == RecordType::kData && header.length <= kMaxRecord) ||
          (header.type == RecordType::kKeepalive && header.length == 0) ||
          (header.type == RecordType::kEnd && first && header.length >= kEndFixed &&
           header.length <= kEndFixed + kMaxMessage))) {
      failure_ = Failure::kDamaged;
      return false;
    }
  } while (header.type == RecordType::kKeepalive);
  if (header.type == RecordType::kEnd) {
    atEnd_ = true;
    endLength_ = header.length;
  } else {
    link.inRecord = true;
    link.left = header.length;
  }
  return true;
}

ssize_t FrameReceiver::End() {
  Transport& first = *links_[0].transport;
  std::vector<unsigned char> payload(endLength_);
  std::size_t have = 0;
  const int status = ReadExactly(first, payload.data(), payload.size(), have);
  if (status < 0 && errno == EINTR) {
    return Interrupted();
  }
  EndRecord end;
  if (status <= 0 || !DecodeEnd(payload.data(), payload.size(), end)) {
    if (status > 0) {
      return Fail("damaged stream: the end record is not valid");
    }
    return Cutting(status == 0 ? CutText() : CutText() + ": " + Why(links_[0], errno));
  }
  if (end.bytes != received_) {
    return Fail("the end record counts " + std::to_string(end.bytes) + " bytes, but " +
                std::to_string(received_) + " arrived");
  }
  if (end.checksum != checksum_.Value()) {
    return Fail("checksum mismatch: the " + std::to_string(received_) +
                " bytes received differ from the bytes sent");
  }
  ended_ = true;
  if (end.how == EndHow::kStopped) {
    const char* name = sigabbrev_np(end.signal);
    return Fail(
        "the sender was stopped by " +
        (name != nullptr ? "SIG" + std::string(name) : "signal " + std::to_string(end.signal)) +
        " after " + std::to_string(received_) + " bytes");
  }
  if (end.how == EndHow::kInputFailed) {
    return Fail("the sender's input failed after " + std::to_string(received_) +
                " bytes: " + end.message);
  }
  if (end.how == EndHow::kAborted) {
    aborted_ = true;  // the sender fails too: it does not come back for the answer
    return Fail("the sender stopped the stream after " + std::to_string(received_) +
                " bytes: " + end.message);
  }
  done_ = true;
  return 0;
}

bool FrameReceiver::Answer(const std::string& failure) {
  if (links_.empty()) {
    return false;
  }
  Transport& first = *links_[0].transport;
  bool sent = false;
  if (!failure.empty()) {
    const std::size_t length = std::min(failure.size(), kMaxMessage);
    sent = WriteRecord(first, RecordType::kUndelivered, static_cast<std::uint32_t>(length),
                       reinterpret_cast<const unsigned char*>(failure.data()), length);
  } else if (ended_) {
    sent = WriteRecord(first, RecordType::kDelivered, 0, nullptr, 0);
  }
  for (const Link& link : links_) {
    (void)link.transport->Finish();
  }
  if (ended_ && failure.empty() && resumeMs_ > 0 && !aborted_) {
    sent = sent && SenderLeft();
    if (!sent) {
      cut_ = true;  // it may rejoin to hear the answer
      cutReason_ = "the connection broke after the confirmation went out";
    }
  }
  return sent;
}

bool FrameReceiver::SenderLeft() {
  // A sender that has the answer ends its side at once; one whose connection broke first
  // (a reset, a silence) may rejoin to hear it again.
  Transport& first = *links_[0].transport;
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

std::string FrameReceiver::Why(const Link& link, int error) {
  silent_ = error == EAGAIN && !silence_.empty();
  return silent_ ? silence_ : link.transport->Failure();
}

ssize_t FrameReceiver::Interrupted() noexcept {
  ShutDown();  // frees the crew from its reads
  broken_ = true;
  // Set last, because the shutdown calls may change errno.
  errno = EINTR;
  return -1;
}

bool FrameReceiver::Plan(std::size_t capacity, std::vector<Slice>& slices) {
  const std::size_t n = links_.size();
  std::size_t planned = 0;
  std::size_t k = cursor_;
  for (std::size_t step = 0; step < n && planned < capacity; ++step) {
    Link& link = links_[k];
    if (!link.inRecord && !NextHeader(link)) {
      // errno may still hold an old EINTR, so it counts only if NextHeader recorded no failure.
      return !(errno == EINTR && failure_ == Failure::kNone);
    }
    if (atEnd_) {
      break;
    }
    Slice slice;
    slice.link = k;
    slice.offset = planned;
    // With 100 bytes left on each of two links and a capacity of 150, the slices are 100 at offset
    // 0 and 50 at offset 100. The second link keeps 50 bytes, which must come first in the next
    // run.
    slice.length = std::min(link.left, capacity - planned);
    slices.push_back(slice);
    planned += slice.length;
    if (slice.length < link.left) {
      break;  // the rest of this piece goes into the next run
    }
    k = (k + 1) % n;
  }
  return true;
}

bool FrameReceiver::Fetch(unsigned char* bytes, std::vector<Slice>& slices) {
  // The checksum takes the pieces in stream order, each in the thread that read it as soon as
  // the ones before it are in: the hashing runs beside the reads instead of after them. It stops
  // after the first piece that is not whole, as Keep does.
  std::mutex turnMutex;
  std::condition_variable turnChanged;
  std::size_t turn = 0;  // guarded by turnMutex: the piece to hash next
  bool done = false;     // guarded by turnMutex: nothing more is kept
  const auto read = [&](std::size_t i) {
    Slice& slice = slices[i];
    unsigned char* at = bytes + slice.offset;
    slice.status = ReadExactly(*links_[slice.link].transport, at, slice.length, slice.got);
    // Saved at once, since errno belongs to the thread that read and Keep runs in the caller's.
    slice.error = slice.status < 0 ? errno : 0;
    std::unique_lock<std::mutex> lock(turnMutex);
    turnChanged.wait(lock, [&] { return done || turn == i; });
    if (!done) {
      checksum_.Update(at, slice.got);
      // A short piece is hashed up to what arrived, then hashing stops, so later pieces cannot
      // enter the checksum across the gap.
      done = slice.status != 1;
      ++turn;
    }
    // Waiters each want a different turn, so waking just one could wake the wrong one.
    turnChanged.notify_all();
  };
  const bool parallel = crew_ && slices.size() > 1;
  if (parallel) {
    crew_->Start(slices.size(), read);
  }
  bool interrupted = false;
  if (!slices.empty()) {
    read(0);
    interrupted = slices[0].status < 0 && slices[0].error == EINTR;
  }
  if (interrupted) {
    ShutDown();  // frees the others from their reads
  }
  if (parallel && !crew_->Wait(!interrupted)) {
    interrupted = true;  // stopped while the others were still reading
    ShutDown();
    // The crew must be finished before returning, as its work refers to locals of this call and to
    // the caller's buffer.
    crew_->Wait(false);
  }
  return !interrupted;
}

std::size_t FrameReceiver::Keep(const std::vector<Slice>& slices) {
  std::size_t kept = 0;
  for (const Slice& slice : slices) {
    Link& link = links_[slice.link];
    kept += slice.got;
    link.left -= slice.got;
    // Pieces after the first incomplete one are dropped even if whole. If three pieces of 100
    // bytes arrive as 100, 40 and 100, kept is 140. A cut recorded here also replaces a failure
    // Plan met further on.
    if (slice.status != 1) {
      failure_ = Failure::kCut;
      failureReason_ = slice.status < 0 ? Why(link, slice.error) : "";
      break;
    }
    link.inRecord = link.left > 0;
    // A piece that did not fit whole keeps its link's turn; otherwise the turn passes on, wrapping
    // from the last link to the first.
    cursor_ = link.inRecord ? slice.link : (slice.link + 1) % links_.size();
  }
  return kept;
}

ssize_t FrameReceiver::Read(void* into, std::size_t capacity) {
  auto* bytes = static_cast<unsigned char*>(into);
  for (;;) {  // until bytes, the end, or a failure: a round may hold empty pieces only
    if (done_) {
      return 0;
    }
    if (broken_) {
      errno = EPROTO;
      return -1;
    }
    // Failures are tested before atEnd_, because Plan may have seen the end record's header in a
    // round whose earlier piece then broke off.
    if (failure_ == Failure::kCut) {
      return Cutting(Report());
    }
    if (failure_ != Failure::kNone) {
      return Fail(Report());
    }
    if (atEnd_) {
      return End();
    }
    std::vector<Slice> slices;
    if (!Plan(capacity, slices) || !Fetch(bytes, slices)) {
      return Interrupted();
    }
    const std::size_t kept = Keep(slices);
    received_ += kept;
    if (kept > 0) {
      return static_cast<ssize_t>(kept);
    }
  }
}

}  // namespace pipetool
