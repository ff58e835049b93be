#include "net/Sender.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "net/Crew.h"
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
    shutdown(link->Fd(), SHUT_RDWR);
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
    results[k] = SendPiece(*links_[k], bytes + offset(k), offset(k + 1) - offset(k));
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
      Fail("connection to " + peer_ + " failed after " + std::to_string(sent_) +
               " bytes: " + links_[k]->Failure(),
           results[k]);
      return -1;
    }
  }
  sent_ += length;
  return static_cast<ssize_t>(length);
}

bool FrameSender::Finish() {
  if (broken_) {
    return Fail(error_.empty() ? "the stream was cut" : error_, EPIPE);
  }
  unsigned char end[kEndPayload];
  EncodeEnd(sent_, CombineShares(shares_), end);
  Transport& first = *links_[0];
  if (!WriteRecord(first, RecordType::kEnd, kEndPayload, end, sizeof end)) {
    return Fail("connection to " + peer_ + " failed at the end of the stream: " + first.Failure(),
                errno != 0 ? errno : EIO);
  }
  unsigned char bytes[kRecordHeader];
  std::size_t have = 0;
  const int status = ReadExactly(first, bytes, sizeof bytes, have);
  if (status < 0 && errno == EINTR) {
    ShutDown();
    return Fail("interrupted", EINTR);
  }
  RecordHeader answer;
  if (status <= 0 || !DecodeRecordHeader(bytes, answer) || answer.type != RecordType::kVerified) {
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
