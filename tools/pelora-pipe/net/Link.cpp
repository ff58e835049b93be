#include "net/Link.h"

#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "net/Heartbeat.h"
#include "net/Hello.h"
#include "net/Listener.h"
#include "report/Messages.h"

namespace pipetool {
namespace {

std::string Note(const std::string& what, std::uint64_t bytes, std::uint64_t checksum) {
  // 16 hex digits and the closing null.
  char hex[17];
  (void)std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(checksum));
  return what + ": " + std::to_string(bytes) + " bytes, stream checksum " + hex;
}

int TimeoutMs(const LinkOptions& options) {
  return static_cast<int>(std::lround(std::min(options.timeoutSeconds, 86400.0) * 1000));
}

// The connections after the first find the receiver listening already.
constexpr double kLaterConnectSeconds = 5;

// The pointers own nothing. They survive a move of the vector, since the transports themselves
// stay put, but not its clear().
std::vector<Transport*> Raw(const std::vector<std::unique_ptr<Transport>>& transports) {
  std::vector<Transport*> links;
  links.reserve(transports.size());
  for (const auto& transport : transports) {
    links.push_back(transport.get());
  }
  return links;
}

}  // namespace

std::unique_ptr<NetOutput> NetOutput::Open(const NetAddress& address, const LinkOptions& options,
                                           const std::atomic<bool>* cancel, std::string& error) {
  std::unique_ptr<NetOutput> output(new NetOutput());
  output->peer_ = address.Text();
  const std::string& peer = output->peer_;
  if (options.key != nullptr) {
    output->tls_ = TlsContext::Create(TlsContext::Role::kSender, *options.key, error);
    if (!output->tls_) {
      return nullptr;
    }
  }
  Hello hello;
  hello.streams = options.raw ? 1 : options.streams;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&hello.streamId), sizeof hello.streamId) != 1) {
    error = "cannot make a stream id: the random number generator failed";
    return nullptr;
  }
  for (hello.index = 0; hello.index < hello.streams; ++hello.index) {
    const int fd = Connect(address, options.family,
                           hello.index == 0 ? options.connectRetrySeconds : kLaterConnectSeconds,
                           cancel, error);
    if (fd < 0) {
      return nullptr;
    }
    SetReceiveTimeout(fd, options.setupTimeoutMs);
    std::unique_ptr<Transport> transport = output->tls_ ? output->tls_->Handshake(fd, peer, error)
                                                        : std::make_unique<PlainTransport>(fd);
    if (!transport) {
      return nullptr;
    }
    transport->SetQuiet(options.setupTimeoutMs, options.setupTimeoutMs);
    if (!options.raw &&
        (!SendHello(*transport, hello, peer, error) || !AwaitAcceptance(*transport, peer, error))) {
      return nullptr;
    }
    transport->SetQuiet(-1, -1);
    output->transports_.push_back(std::move(transport));
  }
  if (!options.raw) {
    output->frames_ = std::make_unique<FrameSender>(Raw(output->transports_), peer);
    output->beat_ = std::make_unique<Heartbeat>(Heartbeat::Role::kSender, Raw(output->transports_),
                                                TimeoutMs(options), peer);
    output->frames_->Attach(output->beat_.get());
  }
  return output;
}

ssize_t NetOutput::Write(const unsigned char* data, std::size_t length) {
  if (frames_) {
    const ssize_t put = frames_->Write(data, length);
    if (put < 0 && errno != EINTR) {
      error_ = frames_->Error();
    }
    return put;
  }
  const ssize_t put = transports_[0]->Write(data, length);
  if (put < 0 && errno != EINTR) {
    error_ = "connection to " + peer_ + " failed: " + transports_[0]->Failure();
  }
  return put;
}

unsigned NetOutput::Lanes() const noexcept {
  // Stays at 1 even after Close has emptied the vector.
  return std::max<unsigned>(1, static_cast<unsigned>(transports_.size()));
}

bool NetOutput::EndStream(const StreamEnd& how) {
  if (frames_) {
    const EndHow ending = how.signal != 0             ? EndHow::kStopped
                          : !how.inputFailure.empty() ? EndHow::kInputFailed
                                                      : EndHow::kComplete;
    if (!frames_->Finish(ending, how.signal,
                         ending == EndHow::kInputFailed ? how.inputFailure : "")) {
      if (errno != EINTR) {
        error_ = frames_->Error();
      }
      return false;
    }
    return true;
  }
  if (!transports_[0]->Finish()) {
    error_ = "cannot end the stream to " + peer_ + ": " + transports_[0]->Failure();
    return false;
  }
  return true;
}

int NetOutput::Close() {
  beat_.reset();
  if (frames_) {
    note_ = Note("stream to " + peer_, frames_->BytesSent(), frames_->Checksum());
  }
  frames_.reset();
  transports_.clear();
  return 0;
}

std::string NetOutput::SummaryNote() const { return note_; }

std::string NetInput::SummaryNote() const { return note_; }

std::string NetOutput::Failure(int error) const {
  // error_ names the cause in full; the errno text serves when nothing was recorded.
  return !error_.empty() ? error_ : Describe("write error on", peer_, error);
}

unsigned NetInput::Lanes() const noexcept {
  return std::max<unsigned>(1, static_cast<unsigned>(transports_.size()));
}

std::unique_ptr<NetInput> NetInput::Open(const NetAddress& address, const LinkOptions& options,
                                         const std::atomic<bool>* cancel,
                                         void (*refused)(const std::string& message),
                                         std::string& error) {
  PeerFilter filter;
  if (!filter.Resolve(address, error)) {
    return nullptr;
  }
  const int listenFd = Listen(address, options.bind, options.family, error);
  if (listenFd < 0) {
    return nullptr;
  }
  std::unique_ptr<NetInput> input(new NetInput());
  if (options.key != nullptr) {
    input->tls_ = TlsContext::Create(TlsContext::Role::kReceiver, *options.key, error);
    if (!input->tls_) {
      close(listenFd);
      return nullptr;
    }
  }
  ListenRules rules;
  rules.raw = options.raw;
  rules.tls = input->tls_.get();
  rules.limitMs = options.admitTimeoutMs;
  input->transports_ = GatherStream(listenFd, filter, rules, cancel, refused, input->peer_, error);
  close(listenFd);  // one sender per stream
  if (input->transports_.empty()) {
    return nullptr;
  }
  input->name_ = "the sender at " + input->peer_;
  if (!options.raw) {
    input->frames_ = std::make_unique<FrameReceiver>(Raw(input->transports_), input->peer_);
    const std::string sender = PeerAddress(input->transports_[0]->Fd());
    const int timeoutMs = TimeoutMs(options);
    input->frames_->SetSilence(SilenceMessage(sender, timeoutMs));
    input->beat_ = std::make_unique<Heartbeat>(Heartbeat::Role::kReceiver, Raw(input->transports_),
                                               timeoutMs, sender);
  }
  return input;
}

void NetInput::Delivered(const std::string& failure) {
  if (beat_) {
    beat_->Stop();  // the answer is the last record on the connection
  }
  if (frames_ && !answered_) {
    answered_ = true;
    (void)frames_->Answer(failure);
  }
}

int NetInput::Close() {
  beat_.reset();
  if (frames_) {
    note_ = Note("stream from " + peer_, frames_->BytesReceived(), frames_->Checksum());
  }
  frames_.reset();
  transports_.clear();
  return 0;
}

std::string NetInput::Failure(int error) const {
  return !error_.empty() ? error_ : Describe("read error on", name_, error);
}

ssize_t NetInput::Read(unsigned char* into, std::size_t capacity) {
  if (frames_) {
    const ssize_t got = frames_->Read(into, capacity);
    if (got < 0 && errno != EINTR) {
      // A stream cut or damaged on the way says whose it was, unless it names the sender.
      error_ = frames_->Error() +
               (frames_->Ended() || frames_->Silent() ? "" : " (sender " + peer_ + ")");
    }
    return got;
  }
  const ssize_t got = transports_[0]->Read(into, capacity);
  if (got > 0) {
    received_ += static_cast<std::uint64_t>(got);
  } else if (got < 0 && errno != EINTR) {
    error_ = "stream from " + peer_ + " failed after " + std::to_string(received_) +
             " bytes: " + transports_[0]->Failure();
  }
  return got;
}

}  // namespace pipetool
