// The sender's stream end and resume: the end record, the receiver's answer, a cut's new
// connections. The pool and the connections' threads are in Sender.cpp.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/stream/Heartbeat.h"
#include "net/stream/Sender.h"
#include "net/wire/Records.h"
#include "net/wire/Wire.h"

namespace pipetool {
namespace {

// Writes all of `record`: 0, or the errno of the failure. An interrupted write is not repeated:
// the tool interrupts a writer only to stop it.
int WriteWhole(Transport& transport, const std::vector<unsigned char>& record) {
  std::size_t done = 0;
  while (done < record.size()) {
    const ssize_t put = transport.Write(record.data() + done, record.size() - done);
    if (put < 0) {
      return errno != 0 ? errno : EIO;
    }
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

}  // namespace

void FrameSender::Unlink() {
  for (Transport* link : links_) {
    shutdown(link->Fd(), SHUT_RDWR);  // a thread still writing returns
  }
  StopThreads();
  links_.clear();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    beat_ = nullptr;
  }
  unlinked_ = true;
}

bool FrameSender::Resume(std::vector<Transport*> links, std::uint64_t position,
                         bool receiverEnded) {
  if (broken_) {
    errno = EPIPE;
    return false;
  }
  StopThreads();
  links_ = std::move(links);
  cut_ = false;
  unlinked_ = false;
  if (position < ConfirmedBytes() || position > frontier_ ||
      (receiverEnded && (!endSent_ || position != frontier_))) {
    ShutDown();
    return Fail("the receiver at " + peer_ + " asks to resume at " + std::to_string(position) +
                    " bytes, after confirming " + std::to_string(ConfirmedBytes()) + " of the " +
                    std::to_string(frontier_) + " sent",
                EPROTO);
  }
  resent_ += frontier_ - position;
  endSent_ = receiverEnded;
  if (beat_ != nullptr) {
    beat_->AnswerDue(receiverEnded);  // an 'F' that came with the acceptance counts only then
  }
  {
    // The receiver holds what lies before `position` (and its window starts there): the rest
    // goes out again, on whichever connection takes it.
    const std::lock_guard<std::mutex> lock(mutex_);
    while (!pieces_.empty() && pieces_.front().position + pieces_.front().length <= position) {
      pieces_.pop_front();
    }
    if (!pieces_.empty() && pieces_.front().position < position) {
      Skip(pieces_.front(), position);
    }
    for (Piece& piece : pieces_) {
      piece.owner = kUnsent;
    }
    next_ = 0;
    failedLink_ = -1;
    failedError_ = 0;
  }
  Confirmed(position);
  StartThreads();
  return true;
}

bool FrameSender::Interrupt(const std::string& reason) {
  if (broken_ || cut_) {
    return false;
  }
  ShutDown();
  if (!retain_) {
    std::uint64_t written = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      written = Written();
    }
    return Fail(
        "connection to " + peer_ + " failed after " + std::to_string(written) + " bytes: " + reason,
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
  if (!endSent_) {
    StartThreads();
    std::size_t failed = 0;
    int error = 0;
    if (!WaitFor([this] { return Written() == frontier_; }, failed, error)) {
      return Broken(failed, error) >= 0;
    }
  }
  end_.bytes = frontier_;
  end_.checksum = checksum_.Value();
  end_.how = how;
  end_.signal = signal;
  end_.message = message;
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
  for (Transport* link : links_) {
    (void)link->Finish();
  }
  return true;
}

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
