#include "net/stream/Admit.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "net/transport/Tls.h"
#include "net/wire/Hello.h"

namespace pipetool {
namespace {

// Enough of the first bytes to tell a hello from a TLS handshake from anything else.
constexpr std::size_t kPeekBytes = kRecordHeader + 4;
// A raw stream may start with a trickle: look at its first bytes for this long at most.
constexpr int kRawPeekMs = 2000;

// Waits (bounded by the receive timeout) for the first bytes without taking them: how many
// there are, 0 if the peer closed without sending any, -1 if none came in time. `spoke` is set
// as soon as one has come.
ssize_t PeekStart(int fd, unsigned char* into, std::atomic<bool>& spoke) {
  for (std::size_t want = 1;;) {
    const ssize_t got = recv(fd, into, want, MSG_PEEK | MSG_WAITALL);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0 || want == kPeekBytes) {
      return got;
    }
    spoke.store(true, std::memory_order_release);
    want = kPeekBytes;
  }
}

}  // namespace

std::uint32_t RoundTripUs(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return 0;
  }
  return info.tcpi_rtt;
}

void SayNoRoom(int fd, bool raw) {
  if (!raw) {
    unsigned char record[kRecordHeader];
    EncodeRecordHeader({RecordType::kRefused, static_cast<std::uint32_t>(RefuseReason::kFull)},
                       record);
    (void)send(fd, record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

void RefuseForRoom(int fd, bool raw) {
  SayNoRoom(fd, raw);
  unsigned char sent[4096];
  for (int k = 0; k < 4 && recv(fd, sent, sizeof sent, MSG_DONTWAIT) > 0; ++k) {
  }
  close(fd);
}

std::unique_ptr<Transport> Admit(int fd, const ListenRules& rules, int limitMs,
                                 const std::string& peer, std::atomic<bool>& spoke, bool& silent,
                                 std::string& error) {
  SetReceiveTimeout(fd, rules.raw && rules.tls == nullptr ? kRawPeekMs : limitMs);
  unsigned char start[kPeekBytes] = {};
  const ssize_t peeked = PeekStart(fd, start, spoke);
  SetReceiveTimeout(fd, limitMs);
  silent = peeked == 0;
  if (silent) {
    close(fd);
    return nullptr;
  }
  const std::size_t seen = peeked > 0 ? static_cast<std::size_t>(peeked) : 0;
  if (LooksLikeHello(start, seen) && (rules.raw || rules.tls != nullptr)) {
    PlainTransport plain(fd);
    SendRefusal(plain, rules.raw ? RefuseReason::kRaw : RefuseReason::kNeedsKey);
    error = "refused the sender at " + peer +
            (rules.raw ? ": it frames its stream, and this side takes bare bytes (--raw): "
                         "give --raw to both sides or to neither"
                       : ": it does not encrypt (it has no --key), and this side takes "
                         "encrypted streams only");
    return nullptr;
  }
  if (rules.tls != nullptr) {
    if (seen > 0 && !LooksLikeTls(start, seen)) {
      close(fd);
      error = "refused the sender at " + peer + ": it does not encrypt (it has no --key)";
      return nullptr;
    }
    return rules.tls->Handshake(fd, peer, error);
  }
  if (LooksLikeTls(start, seen)) {
    close(fd);
    error = "refused the sender at " + peer +
            ": it encrypts; give this side --key with the same key file";
    return nullptr;
  }
  return std::make_unique<PlainTransport>(fd);
}

}  // namespace pipetool
