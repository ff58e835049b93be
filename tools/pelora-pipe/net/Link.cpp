#include "net/Link.h"

#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "net/Hello.h"

namespace pipetool {
namespace {

// Enough of the first bytes to tell a hello from a TLS handshake from anything else.
constexpr std::size_t kPeekBytes = kRecordHeader + 4;
// A raw stream may start with a trickle: look at its first bytes for this long at most.
constexpr int kRawPeekMs = 2000;
// The connections after the first find the receiver listening already.
constexpr double kLaterConnectSeconds = 5;

// Waits (bounded by the receive timeout) for the first bytes without taking them: how many
// there are, 0 if the peer closed without sending any, -1 if none came in time.
ssize_t PeekStart(int fd, unsigned char* into) {
  for (;;) {
    const ssize_t got = recv(fd, into, kPeekBytes, MSG_PEEK | MSG_WAITALL);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got;
  }
}

std::vector<Transport*> Raw(const std::vector<std::unique_ptr<Transport>>& transports) {
  std::vector<Transport*> links;
  links.reserve(transports.size());
  for (const auto& transport : transports) {
    links.push_back(transport.get());
  }
  return links;
}

// Turns an accepted socket into a transport: looks at what the sender speaks, refuses what this
// side does not take (with a message for both), runs the TLS handshake. Takes `fd` over. A
// connection closed before its first byte (a port scan, say) gives null with `silent` set.
std::unique_ptr<Transport> Admit(int fd, const LinkOptions& options, TlsContext* tls,
                                 const std::string& peer, bool& silent, std::string& error) {
  SetReceiveTimeout(fd,
                    options.raw && options.key == nullptr ? kRawPeekMs : options.setupTimeoutMs);
  unsigned char start[kPeekBytes] = {};
  const ssize_t peeked = PeekStart(fd, start);
  SetReceiveTimeout(fd, options.setupTimeoutMs);
  silent = peeked == 0;
  if (silent) {
    close(fd);
    return nullptr;
  }
  const std::size_t seen = peeked > 0 ? static_cast<std::size_t>(peeked) : 0;
  if (LooksLikeHello(start, seen) && (options.raw || options.key != nullptr)) {
    PlainTransport plain(fd);
    SendRefusal(plain, options.raw ? RefuseReason::kRaw : RefuseReason::kNeedsKey);
    error = "refused the sender at " + peer +
            (options.raw ? ": it frames its stream, and this side takes bare bytes (--raw): "
                           "give --raw to both sides or to neither"
                         : ": it does not encrypt (it has no --key), and this side takes "
                           "encrypted streams only");
    return nullptr;
  }
  if (options.key != nullptr) {
    if (seen > 0 && !LooksLikeTls(start, seen)) {
      close(fd);
      error = "refused the sender at " + peer + ": it does not encrypt (it has no --key)";
      return nullptr;
    }
    return tls->Handshake(fd, peer, error);
  }
  if (LooksLikeTls(start, seen)) {
    close(fd);
    error = "refused the sender at " + peer +
            ": it encrypts; give this side --key with the same key file";
    return nullptr;
  }
  return std::make_unique<PlainTransport>(fd);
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
    const int fd =
        Connect(address, hello.index == 0 ? options.connectRetrySeconds : kLaterConnectSeconds,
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
    if (!options.raw &&
        (!SendHello(*transport, hello, peer, error) || !AwaitAcceptance(*transport, peer, error))) {
      return nullptr;
    }
    SetReceiveTimeout(fd, 0);
    output->transports_.push_back(std::move(transport));
  }
  if (!options.raw) {
    output->frames_ = std::make_unique<FrameSender>(Raw(output->transports_), peer);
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
  return std::max<unsigned>(1, static_cast<unsigned>(transports_.size()));
}

bool NetOutput::EndStream() {
  if (frames_) {
    if (!frames_->Finish()) {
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
  frames_.reset();
  transports_.clear();
  return 0;
}

std::string NetOutput::Failure(int error) const {
  return !error_.empty() ? error_ : Describe("write error on", peer_, error);
}

unsigned NetInput::Lanes() const noexcept {
  return std::max<unsigned>(1, static_cast<unsigned>(transports_.size()));
}

std::unique_ptr<NetInput> NetInput::Open(const NetAddress& address, const LinkOptions& options,
                                         const std::atomic<bool>* cancel,
                                         void (*refused)(const std::string& message),
                                         std::string& error) {
  const int listenFd = Listen(address, error);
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
  // The first connection says how many the stream has; the others must be of the same stream.
  std::vector<std::unique_ptr<Transport>> links(1);
  Hello first;
  std::size_t arrived = 0;
  while (arrived < links.size()) {
    const int fd = Accept(listenFd, address, cancel, refused, error,
                          arrived == 0 ? -1 : options.setupTimeoutMs);
    if (fd < 0) {
      close(listenFd);
      return nullptr;
    }
    const std::string peer = PeerName(fd);
    bool silent = false;
    std::unique_ptr<Transport> transport =
        Admit(fd, options, input->tls_.get(), peer, silent, error);
    if (silent) {
      if (refused != nullptr) {
        refused("a connection from " + peer + " closed without sending anything; still waiting");
      }
      continue;
    }
    if (!transport) {
      close(listenFd);
      return nullptr;
    }
    Hello hello;
    if (!options.raw && !TakeHello(*transport, hello, peer, error)) {
      close(listenFd);
      return nullptr;
    }
    if (arrived == 0) {
      first = hello;
      input->peer_ = peer;
      links.resize(hello.streams);
    } else if (hello.streamId != first.streamId || hello.streams != first.streams ||
               links[hello.index] != nullptr || peer != input->peer_) {
      if (refused != nullptr) {
        refused("refused a connection from " + peer + ": it is not part of the stream from " +
                input->peer_ + "; still waiting");
      }
      continue;
    }
    SetReceiveTimeout(transport->Fd(), 0);
    links[hello.index] = std::move(transport);
    ++arrived;
  }
  close(listenFd);  // one sender per stream
  input->name_ = "the sender at " + input->peer_;
  input->transports_ = std::move(links);
  if (!options.raw) {
    input->frames_ = std::make_unique<FrameReceiver>(Raw(input->transports_), input->peer_);
  }
  return input;
}

void NetInput::Delivered(const std::string& failure) {
  if (frames_ && !answered_) {
    answered_ = true;
    (void)frames_->Answer(failure);
  }
}

int NetInput::Close() {
  Delivered("");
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
      // A stream the sender ended says who ended it.
      error_ = frames_->Error() + (frames_->Ended() ? "" : " (sender " + peer_ + ")");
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
