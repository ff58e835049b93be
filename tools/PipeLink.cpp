/*
 * Sets up the sending and the receiving network end of a pipe and moves stream bytes through them,
 * framed or bare. Open gets a connected socket, puts a plain or TLS transport on it and, unless
 * raw is set, a frame layer that refers to that transport. Read and Write go through the frame
 * layer if there is one and straight to the transport if not. Failures other than EINTR leave
 * their text in error_, which Failure prefers to the errno it is given. A sender must call
 * EndStream before Close, because Close reports no failure.
 */
#include "PipeLink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

namespace pipetool {
namespace {

// Enough of the first bytes to tell a hello from a TLS handshake from anything else.
constexpr std::size_t kPeekBytes = kRecordHeader + 4;
// A raw stream may start with a trickle: look at its first bytes for this long at most.
constexpr int kRawPeekMs = 2000;

// Waits (bounded by the receive timeout) for the first bytes without taking them.
std::size_t PeekStart(int fd, unsigned char* into) {
  // MSG_WAITALL holds out for all 12 bytes, but a timeout or a closed connection can end the wait
  // with fewer, so callers must go by the count. An error, or an end before the first byte, gives
  // 0.
  for (;;) {
    const ssize_t got = recv(fd, into, kPeekBytes, MSG_PEEK | MSG_WAITALL);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

}  // namespace

std::unique_ptr<NetOutput> NetOutput::Open(const NetAddress& address, const LinkOptions& options,
                                           const std::atomic<bool>* cancel, std::string& error) {
  const int fd = Connect(address, options.connectRetrySeconds, cancel, error);
  if (fd < 0) {
    return nullptr;
  }
  std::unique_ptr<NetOutput> output(new NetOutput());
  output->peer_ = address.Text();
  // Covers the TLS handshake and the wait for the hello's answer, so a silent receiver cannot hold
  // up Open for good.
  SetReceiveTimeout(fd, options.setupTimeoutMs);
  if (options.key != nullptr) {
    output->tls_ = TlsContext::Create(TlsContext::Role::kSender, *options.key, error);
    if (!output->tls_) {
      close(fd);
      return nullptr;
    }
    output->transport_ = output->tls_->Handshake(fd, output->peer_, error);
    if (!output->transport_) {
      return nullptr;
    }
  } else {
    output->transport_ = std::make_unique<PlainTransport>(fd);
  }
  if (!options.raw) {
    output->frames_ = std::make_unique<FrameSender>(*output->transport_, output->peer_);
    if (!output->frames_->Start()) {
      error = output->frames_->Error();
      return nullptr;
    }
  }
  // The limit was for setup only. Once the stream runs, long waits are normal, such as the one for
  // the receiver to confirm the end.
  SetReceiveTimeout(fd, 0);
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
  const ssize_t put = transport_->Write(data, length);
  if (put < 0 && errno != EINTR) {
    error_ = "connection to " + peer_ + " failed: " + transport_->Failure();
  }
  return put;
}

bool NetOutput::EndStream() {
  if (frames_) {
    if (!frames_->Finish()) {
      // An interrupted wait is no failure: error_ stays as it is and the caller calls EndStream
      // again.
      if (errno != EINTR) {
        error_ = frames_->Error();
      }
      return false;
    }
    return true;
  }
  if (!transport_->Finish()) {
    error_ = "cannot end the stream to " + peer_ + ": " + transport_->Failure();
    return false;
  }
  return true;
}

int NetOutput::Close() {
  // No Write or EndStream may follow, since frames_ still refers to the transport destroyed here.
  transport_.reset();
  return 0;
}

std::string NetOutput::Failure(int error) const {
  return !error_.empty() ? error_ : Describe("write error on", peer_, error);
}

std::unique_ptr<NetInput> NetInput::Open(const NetAddress& address, const LinkOptions& options,
                                         const std::atomic<bool>* cancel,
                                         void (*refused)(const std::string& message),
                                         std::string& error) {
  const int listenFd = Listen(address, error);
  if (listenFd < 0) {
    return nullptr;
  }
  const int fd = Accept(listenFd, address, cancel, refused, error);
  close(listenFd);  // one sender per stream
  if (fd < 0) {
    return nullptr;
  }
  std::unique_ptr<NetInput> input(new NetInput());
  input->peer_ = PeerName(fd);
  input->name_ = "the sender at " + input->peer_;
  SetReceiveTimeout(fd, options.setupTimeoutMs);
  unsigned char start[kPeekBytes] = {};
  // A bare stream may begin with fewer than 12 bytes and then pause, so the peek gets the short
  // limit here instead of the full setup time.
  const bool rawPlain = options.raw && options.key == nullptr;
  if (rawPlain) {
    SetReceiveTimeout(fd, kRawPeekMs);
  }
  const std::size_t seen = PeekStart(fd, start);
  SetReceiveTimeout(fd, options.setupTimeoutMs);
  const std::string& peer = input->peer_;
  // The peek left the bytes in the socket, so the stream is still whole for whichever layer reads
  // it next. The refusal goes out unencrypted because a sender whose hello is readable here is not
  // using TLS.
  if (options.raw && LooksLikeHello(start, seen)) {
    PlainTransport plain(fd);
    SendRefusal(plain, RefuseReason::kRaw);
    error = "refused the sender at " + peer +
            ": it frames its stream, and this side takes bare bytes (--raw): give --raw to both "
            "sides or to neither";
    return nullptr;
  }
  if (options.key != nullptr) {
    if (LooksLikeHello(start, seen)) {
      PlainTransport plain(fd);
      SendRefusal(plain, RefuseReason::kNeedsKey);
      error = "refused the sender at " + peer +
              ": it does not encrypt (it has no --key), and this side takes encrypted streams only";
      return nullptr;
    }
    // With nothing seen there is nothing to judge, and the handshake is tried anyway.
    if (seen > 0 && !LooksLikeTls(start, seen)) {
      close(fd);
      error = "refused the sender at " + peer + ": it does not encrypt (it has no --key)";
      return nullptr;
    }
    input->tls_ = TlsContext::Create(TlsContext::Role::kReceiver, *options.key, error);
    if (!input->tls_) {
      close(fd);
      return nullptr;
    }
    input->transport_ = input->tls_->Handshake(fd, peer, error);
    if (!input->transport_) {
      return nullptr;
    }
  } else {
    // Checked for bare streams too, so one whose own first bytes look like a TLS handshake is
    // refused as well.
    if (LooksLikeTls(start, seen)) {
      close(fd);
      error = "refused the sender at " + peer +
              ": it encrypts; give this side --key with the same key file";
      return nullptr;
    }
    input->transport_ = std::make_unique<PlainTransport>(fd);
  }
  if (!options.raw) {
    input->frames_ = std::make_unique<FrameReceiver>(*input->transport_, peer);
    if (!input->frames_->Start()) {
      error = input->frames_->Error();
      return nullptr;
    }
  }
  SetReceiveTimeout(fd, 0);
  return input;
}

int NetInput::Close() {
  transport_.reset();
  return 0;
}

std::string NetInput::Failure(int error) const {
  return !error_.empty() ? error_ : Describe("read error on", name_, error);
}

ssize_t NetInput::Read(unsigned char* into, std::size_t capacity) {
  if (frames_) {
    const ssize_t got = frames_->Read(into, capacity);
    if (got < 0 && errno != EINTR) {
      error_ = frames_->Error() + " (sender " + peer_ + ")";
    }
    // Copied after every call, failed ones included, so the count agrees with the frame layer's.
    received_ = frames_->BytesReceived();
    return got;
  }
  // Without frames a 0 is passed on as the end, with no check that the stream is whole.
  const ssize_t got = transport_->Read(into, capacity);
  if (got > 0) {
    received_ += static_cast<std::uint64_t>(got);
  } else if (got < 0 && errno != EINTR) {
    error_ = "stream from " + peer_ + " failed after " + std::to_string(received_) +
             " bytes: " + transport_->Failure();
  }
  return got;
}

}  // namespace pipetool
