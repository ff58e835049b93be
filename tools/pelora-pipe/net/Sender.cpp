/*
 * Splits each run of the stream over the connections, sends the pieces in parallel, and counts the
 * stream as delivered only on the receiver's answer to the end record. Write and Resume both send
 * through SendRound, and a failed round goes to Broken, which decides between a cut that Resume
 * can mend and a final failure. With a heartbeat attached, the receiver's words come through it;
 * otherwise they are read from the first connection. After a cut the order is Unlink, Attach with
 * a new heartbeat if there is one, Resume, then further Writes or Finish again.
 */
#include "net/Sender.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/Crew.h"
#include "net/Heartbeat.h"
#include "net/Records.h"
#include "net/Wire.h"

namespace pipetool {
namespace {

// Writes all of `record`: 0, or the errno of the failure. An interrupted write is not repeated:
// the tool interrupts a writer only to stop it.
int WriteWhole(Transport& transport, const std::vector<unsigned char>& record) {
  std::size_t done = 0;
  while (done < record.size()) {
    const ssize_t put = transport.Write(record.data() + done, record.size() - done);
    if (put < 0) {
      // Zero means success to the callers, so a failure that left errno at 0 becomes EIO.
      return errno != 0 ? errno : EIO;
    }
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

}  // namespace

// The crew is one smaller than the connections because the calling thread sends the first piece.
// Resume keeps this crew, so a sender that began with one connection has to resume over one.
FrameSender::FrameSender(std::vector<Transport*> links, std::string peer)
    : links_(std::move(links)),
      peer_(std::move(peer)),
      crew_(links_.size() > 1 ? std::make_unique<Crew>(links_.size() - 1) : nullptr) {}

// Defined here because the header only declares Crew, and unique_ptr needs the full type to delete
// it.
FrameSender::~FrameSender() = default;

void FrameSender::Attach(Heartbeat* beat) {
  beat_ = beat;
  if (beat_ == nullptr) {
    return;
  }
  beat_->Sent(frontier_);
  if (!unlinked_) {
    beat_->AnswerDue(endSent_);  // on a rejoin, Resume says
  }
}

// Sets errno last, so that copying the message cannot disturb it, and clears cut_ so that a final
// failure does not look mendable.
bool FrameSender::Fail(const std::string& message, int error) {
  broken_ = true;
  cut_ = false;
  error_ = message;
  errno = error;
  return false;
}

void FrameSender::ShutDown() noexcept {
  for (Transport* link : links_) {
    shutdown(link->Fd(), SHUT_WR);  // frees blocked writers; the receiver may still say why
  }
}

// Raises the confirmed position and never lowers it: with 500 known, a late 300 changes nothing. A
// failed exchange reloads `known`, so the loop compares afresh. Only the atomic is touched here;
// runs_ belongs to the sending thread, which trims it in Forget.
void FrameSender::Confirmed(std::uint64_t position) noexcept {
  std::uint64_t known = confirmed_.load(std::memory_order_relaxed);
  while (known < position &&
         !confirmed_.compare_exchange_weak(known, position, std::memory_order_acq_rel)) {
  }
}

// Drops wholly confirmed runs only: one at 100 with 50 bytes stays while 149 are confirmed and
// goes at 150.
void FrameSender::Forget() {
  const std::uint64_t confirmed = ConfirmedBytes();
  while (!runs_.empty() && runs_.front().position + runs_.front().length <= confirmed) {
    runs_.pop_front();
  }
}

int FrameSender::SendRound(const unsigned char* bytes, std::size_t length, std::size_t& failed,
                           bool fresh) {
  const std::size_t n = links_.size();
  // Rounded up, so that n pieces cover the run: 10 bytes over 3 connections give pieces of 4, 4
  // and 2, at offsets 0, 4 and 8. The min in `offset` keeps the last pieces inside the run.
  const std::size_t piece = (length + n - 1) / n;
  const auto offset = [&](std::size_t k) { return std::min(k * piece, length); };
  std::vector<int> results(n, 0);
  const auto send = [&](std::size_t k) {
    std::unique_lock<std::mutex> hold;  // no keepalive in the middle of a record
    if (beat_ != nullptr) {
      hold = std::unique_lock<std::mutex>(beat_->WriteLock(k));
    }
    results[k] = SendPiece(*links_[k], bytes + offset(k), offset(k + 1) - offset(k));
    if (beat_ != nullptr) {
      beat_->Wrote(k);
    }
  };
  if (crew_) {
    crew_->Start(n, send);
  }
  if (fresh) {
    checksum_.Update(bytes, length);  // while the others send: one thread hashes it all
  }
  send(0);
  if (results[0] != 0) {
    ShutDown();  // the others must not wait for a stream that is over
  }
  if (crew_ && !crew_->Wait(results[0] == 0)) {
    results[0] = EINTR;  // stopped while the others were still sending
    ShutDown();
    // The crew's threads use this call's locals through `send`, so they must be done before it
    // returns, even after an interruption.
    crew_->Wait(false);
  }
  // The lowest failing connection is reported, so an EINTR stored in results[0] outranks errors
  // that the shutdown caused on the others.
  for (std::size_t k = 0; k < n; ++k) {
    if (results[k] != 0) {
      failed = k;
      return results[k];
    }
  }
  return 0;
}

// An interruption ends the stream at once, without waiting for the receiver. Otherwise the
// receiver's own word comes before a cut, since reconnecting cannot mend its failed output.
ssize_t FrameSender::Broken(std::size_t k, int error) {
  ShutDown();
  if (error == EINTR) {
    Fail("interrupted", EINTR);
    return -1;
  }
  std::string dead;
  const std::string why = ReceiverSays(dead);
  const std::string reason = !dead.empty() ? dead : links_[k]->Failure();
  if (interrupted_) {
    Fail("interrupted", EINTR);
  } else if (!why.empty()) {
    Fail(why, error);  // the receiver failed: nothing to resume
  } else if (retain_) {
    cut_ = true;
    cutReason_ = reason;
    errno = ECONNRESET;
  } else {
    Fail(!dead.empty() ? dead
                       : "connection to " + peer_ + " failed after " + std::to_string(sent_) +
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
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Keeps each piece within kMaxRecord. The result may therefore be less than the length asked
  // for, and the caller goes on with the rest.
  length = std::min<std::size_t>(length, std::size_t{kMaxRecord} * links_.size());
  if (retain_) {
    Forget();
    // Only the pointer is kept, so the bytes must stay unchanged until they are confirmed. The run
    // is recorded before sending: after a cut, Resume sends it, and the caller must not write it
    // again.
    runs_.push_back(Run{frontier_, bytes, length});
  }
  frontier_ += length;
  if (beat_ != nullptr) {
    beat_->Sent(frontier_);  // before the receiver can confirm any of it
  }
  std::size_t failed = 0;
  const int error = SendRound(bytes, length, failed, true);
  if (error != 0) {
    return Broken(failed, error);
  }
  sent_ = frontier_;
  return static_cast<ssize_t>(length);
}

bool FrameSender::Resume(std::vector<Transport*> links, std::uint64_t position,
                         bool receiverEnded) {
  if (broken_) {
    errno = EPIPE;
    return false;
  }
  // Taken over before the position is checked, so that a refusal shuts down the new connections.
  links_ = std::move(links);
  cut_ = false;
  unlinked_ = false;
  // With 300 bytes confirmed and 1000 given, only 300 to 1000 can be served: earlier runs may be
  // forgotten, later bytes do not exist yet. A receiver that has the end record must also hold the
  // whole stream.
  if (position < ConfirmedBytes() || position > frontier_ ||
      (receiverEnded && (!endSent_ || position != frontier_))) {
    ShutDown();
    return Fail("the receiver at " + peer_ + " asks to resume at " + std::to_string(position) +
                    " bytes, after confirming " + std::to_string(ConfirmedBytes()) + " of the " +
                    std::to_string(frontier_) + " sent",
                EPROTO);
  }
  resent_ += frontier_ - position;
  // If false, the next Finish sends the end record again; if true, it goes straight to waiting for
  // the answer.
  endSent_ = receiverEnded;
  if (beat_ != nullptr) {
    beat_->AnswerDue(receiverEnded);  // an 'F' that came with the acceptance counts only then
  }
  Forget();
  for (const Run& run : runs_) {
    if (run.position + run.length <= position) {
      continue;
    }
    // The position may fall inside a run: for one at 100 with 50 bytes, resuming at 120 skips 20
    // and sends 30. Later runs go whole.
    const std::size_t skip = position > run.position ? position - run.position : 0;
    std::size_t failed = 0;
    const int error = SendRound(run.data + skip, run.length - skip, failed, false);
    if (error != 0) {
      // Broken returns -1, so this is false. The runs are still kept, and after a cut another
      // Resume can follow.
      return Broken(failed, error) >= 0;
    }
  }
  sent_ = frontier_;
  return true;
}

// A stream already cut or failed keeps its first reason.
bool FrameSender::Interrupt(const std::string& reason) {
  if (broken_ || cut_) {
    return false;
  }
  ShutDown();
  if (!retain_) {
    return Fail(
        "connection to " + peer_ + " failed after " + std::to_string(sent_) + " bytes: " + reason,
        EPIPE);
  }
  cut_ = true;
  cutReason_ = reason;
  errno = ECONNRESET;
  return false;
}

std::string FrameSender::ReceiverSays(std::string& dead) {
  // With a heartbeat: until the receiver has said why, or its first connection is gone too, or
  // it fell silent. A receiver that stops or fails says so once its outputs are done; one that
  // lost a connection drops them all and waits for a rejoin.
  if (beat_ != nullptr) {
    std::string message;
    const int answer = beat_->AwaitAnswer(message, -1);
    dead = beat_->Dead();
    if (answer == Heartbeat::kInterrupted) {
      interrupted_ = true;
    }
    if (answer == Heartbeat::kDamaged) {
      return "the receiver at " + peer_ + " failed: " + message;  // nothing to resume either
    }
    return answer == 0 ? "the receiver at " + peer_ + ": " + message : "";
  }
  constexpr int kListenMs = 1000;
  Transport& first = *links_[0];
  // Without a heartbeat, a silent receiver must not hold up the failure for long. Reading still
  // works after ShutDown, which closes only the sending direction.
  first.SetQuiet(kListenMs, -1);
  RecordHeader header;
  std::vector<unsigned char> payload;
  while (ReadRecord(first, header, payload, kMaxMessage) > 0) {
    if (header.type == RecordType::kUndelivered) {
      return "the receiver at " + peer_ + ": " + std::string(payload.begin(), payload.end());
    }
    if (header.type != RecordType::kKeepalive && header.type != RecordType::kConfirmed) {
      break;
    }
  }
  return "";
}

bool FrameSender::SendEnd() {
  const std::vector<unsigned char> payload = EncodeEnd(end_);
  // Header and payload share one buffer and go out under one hold of the write lock, so no
  // keepalive can split them. The lock is released before ReceiverSays waits on the heartbeat.
  std::vector<unsigned char> record(kRecordHeader);
  EncodeRecordHeader({RecordType::kEnd, static_cast<std::uint32_t>(payload.size())}, record.data());
  record.insert(record.end(), payload.begin(), payload.end());
  Transport& first = *links_[0];
  int error = 0;
  {
    std::unique_lock<std::mutex> hold;
    if (beat_ != nullptr) {
      beat_->AnswerDue(true);  // the answer may come as soon as the record is out
      hold = std::unique_lock<std::mutex>(beat_->WriteLock(0));
    }
    error = WriteWhole(first, record);
  }
  if (error == 0) {
    endSent_ = true;
    return true;
  }
  ShutDown();
  if (error == EINTR) {
    return Fail("interrupted", EINTR);
  }
  std::string dead;
  const std::string why = ReceiverSays(dead);
  if (why.empty() && retain_) {
    cut_ = true;
    cutReason_ = !dead.empty() ? dead : first.Failure();
    errno = ECONNRESET;
    return false;
  }
  return Fail(!why.empty()    ? why
              : !dead.empty() ? dead
                              : "connection to " + peer_ +
                                    " failed at the end of the stream: " + first.Failure(),
              error);
}

bool FrameSender::Finish(EndHow how, int signal, const std::string& message) {
  if (broken_) {
    return Fail(error_.empty() ? "the stream was cut" : error_, EPIPE);
  }
  if (cut_) {
    errno = EPIPE;
    return false;
  }
  end_.bytes = frontier_;
  end_.checksum = checksum_.Value();
  end_.how = how;
  end_.signal = signal;
  end_.message = message;
  // After a cut, Finish is called again with the same arguments; the end record is not repeated
  // where Resume learned that the receiver has it.
  if (!endSent_ && !SendEnd()) {
    return false;
  }
  return beat_ != nullptr ? AwaitAnswer() : ReadAnswer();
}

bool FrameSender::AwaitAnswer() {
  std::string message;
  const int answer = beat_->AwaitAnswer(message, -1);
  if (answer == Heartbeat::kInterrupted) {
    ShutDown();
    return Fail("interrupted", EINTR);
  }
  if (answer == 0) {
    return Fail("the receiver at " + peer_ + ": " + message, EIO);
  }
  const std::string dead = beat_->Dead();
  // A lost connection can be mended by a rejoin, but a damaged answer cannot and falls through to
  // the failure below.
  if (answer < 0 && answer != Heartbeat::kDamaged && retain_) {
    ShutDown();
    cut_ = true;
    cutReason_ = !dead.empty() ? dead : message;
    errno = ECONNRESET;
    return false;
  }
  if (answer < 0) {
    return Fail(!dead.empty()
                    ? dead
                    : "the receiver at " + peer_ + " did not confirm the stream: " + message,
                EPROTO);
  }
  beat_->Stop();  // nothing more goes out on the connections
  // The receiver has already confirmed the stream, so a connection that closes badly does not turn
  // success into failure.
  for (Transport* link : links_) {
    (void)link->Finish();
  }
  return true;
}

// Skips keepalives and confirmations until another record, the close or an error. Unlike
// AwaitAnswer it never leaves the stream cut, even with retain_: every failure here is final.
bool FrameSender::ReadAnswer() {
  Transport& first = *links_[0];
  RecordHeader answer;
  std::vector<unsigned char> text;
  int status;
  while ((status = ReadRecord(first, answer, text, kMaxMessage)) > 0 &&
         (answer.type == RecordType::kKeepalive || answer.type == RecordType::kConfirmed)) {
  }
  if (status < 0 && errno == EINTR) {
    ShutDown();
    return Fail("interrupted", EINTR);
  }
  if (status > 0 && answer.type == RecordType::kUndelivered) {
    return Fail("the receiver at " + peer_ + ": " + std::string(text.begin(), text.end()), EIO);
  }
  // Only an empty kDelivered record confirms; one with a payload is refused.
  if (status <= 0 || answer.type != RecordType::kDelivered || answer.length != 0) {
    return Fail("the receiver at " + peer_ + " did not confirm the stream" +
                    (status < 0    ? ": " + first.Failure()
                     : status == 0 ? ": it closed the connection"
                                   : ""),
                EPROTO);
  }
  for (Transport* link : links_) {
    (void)link->Finish();
  }
  return true;
}

}  // namespace pipetool
