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

FrameSender::FrameSender(std::vector<Transport*> links, std::string peer)
    : links_(std::move(links)),
      peer_(std::move(peer)),
      crew_(links_.size() > 1 ? std::make_unique<Crew>(links_.size() - 1) : nullptr),
      shares_(links_.size()) {}

FrameSender::~FrameSender() = default;

bool FrameSender::Fail(const std::string& message, int error) {
  broken_ = true;
  error_ = message;
  errno = error;
  return false;
}

void FrameSender::ShutDown() noexcept {
  for (Transport* link : links_) {
    shutdown(link->Fd(), SHUT_WR);  // frees blocked writers; the receiver may still say why
  }
}

ssize_t FrameSender::Write(const void* data, std::size_t length) {
  if (broken_) {
    errno = EPIPE;
    return -1;
  }
  if (length == 0) {
    return 0;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t n = links_.size();
  length = std::min<std::size_t>(length, std::size_t{kMaxRecord} * n);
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
    shares_[k].Update(bytes + offset(k), offset(k + 1) - offset(k));
  };
  if (crew_) {
    crew_->Start(n, send);
  }
  send(0);
  if (results[0] != 0) {
    ShutDown();  // the others must not wait for a stream that is over
  }
  if (crew_ && !crew_->Wait(results[0] == 0)) {
    results[0] = EINTR;  // stopped while the others were still sending
    ShutDown();
    crew_->Wait(false);
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (results[k] == EINTR && k == 0) {
      Fail("interrupted", EINTR);
      return -1;
    }
    if (results[k] != 0) {
      ShutDown();
      const std::string why = ReceiverSays();
      Fail(!why.empty() ? why
                        : "connection to " + peer_ + " failed after " + std::to_string(sent_) +
                              " bytes: " + links_[k]->Failure(),
           results[k]);
      return -1;
    }
  }
  sent_ += length;
  return static_cast<ssize_t>(length);
}

std::string FrameSender::ReceiverSays() {
  constexpr int kListenMs = 1000;
  if (beat_ != nullptr) {
    std::string message;
    const int answer = beat_->AwaitAnswer(message, kListenMs);
    const std::string dead = beat_->Dead();
    return answer == 0 ? "receiver: " + message : dead;
  }
  Transport& first = *links_[0];
  first.SetQuiet(kListenMs, -1);
  RecordHeader header;
  std::vector<unsigned char> payload;
  while (ReadRecord(first, header, payload, kMaxMessage) > 0) {
    if (header.type == RecordType::kUndelivered) {
      return "receiver: " + std::string(payload.begin(), payload.end());
    }
    if (header.type != RecordType::kKeepalive) {
      break;
    }
  }
  return "";
}

bool FrameSender::Finish(EndHow how, int signal, const std::string& message) {
  if (broken_) {
    return Fail(error_.empty() ? "the stream was cut" : error_, EPIPE);
  }
  EndRecord end;
  end.bytes = sent_;
  end.checksum = CombineShares(shares_);
  end.how = how;
  end.signal = signal;
  end.message = message;
  const std::vector<unsigned char> payload = EncodeEnd(end);
  Transport& first = *links_[0];
  bool sent = false;
  {
    std::unique_lock<std::mutex> hold;
    if (beat_ != nullptr) {
      hold = std::unique_lock<std::mutex>(beat_->WriteLock(0));
    }
    sent = WriteRecord(first, RecordType::kEnd, static_cast<std::uint32_t>(payload.size()),
                       payload.data(), payload.size());
  }
  if (!sent) {
    const std::string why = ReceiverSays();
    return Fail(!why.empty() ? why
                             : "connection to " + peer_ +
                                   " failed at the end of the stream: " + first.Failure(),
                errno != 0 ? errno : EIO);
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
    return Fail("receiver: " + message, EIO);
  }
  if (answer < 0) {
    const std::string dead = beat_->Dead();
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
         answer.type == RecordType::kKeepalive) {
  }
  if (status < 0 && errno == EINTR) {
    ShutDown();
    return Fail("interrupted", EINTR);
  }
  if (status > 0 && answer.type == RecordType::kUndelivered) {
    return Fail("receiver: " + std::string(text.begin(), text.end()), EIO);
  }
  if (status <= 0 || answer.type != RecordType::kDelivered) {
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
