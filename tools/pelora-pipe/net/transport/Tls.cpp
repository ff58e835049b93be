#include "net/transport/Tls.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "net/transport/Address.h"

namespace pipetool {
namespace {

constexpr char kCipherSuite[] = "TLS_AES_128_GCM_SHA256";
constexpr unsigned char kCipherId[2] = {0x13, 0x01};  // TLS_AES_128_GCM_SHA256
// Public: it only says which key is meant. Keys are told apart by the handshake itself. The
// key of a connection is not the file's secret but one expanded from it for the direction
// sender to receiver, under an identity that says so (HKDF-SHA256, RFC 5869).
constexpr char kIdentity[] = "pelora-pipe 3 sender-to-receiver";
constexpr std::size_t kIdentityLength = sizeof kIdentity - 1;
constexpr char kSalt[] = "pelora-pipe stream key";
// What a version 2 sender offered, the file's secret itself: told apart only for the message.
constexpr char kOldIdentity[] = "pelora-pipe key 1";
// AES-GCM keys must change long before 2^24.5 records of one key (RFC 8446, section 5.5): this
// side updates its sending key after this many records, about 16 GiB of full ones.
constexpr std::uint64_t kKeyUpdateRecords = std::uint64_t{1} << 20;
constexpr std::uint64_t kRecordPayload = 16384;

// For tests only: PELORA_PIPE_KEY_UPDATE_RECORDS lowers the records per key, and makes each
// connection report its key updates on standard error as it ends.
std::uint64_t KeyUpdateRecords(bool& report) {
  static const unsigned long long value = [] {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once; nothing here changes the environment
    const char* text = std::getenv("PELORA_PIPE_KEY_UPDATE_RECORDS");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 0ULL;
  }();
  report = value != 0;
  return value != 0 ? std::min<std::uint64_t>(value, kKeyUpdateRecords) : kKeyUpdateRecords;
}

// Expands the key file's secret into the key of `identity`'s direction. False on failure.
bool DeriveKey(const Key& key, const char* identity, unsigned char out[Key::kBytes]) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (context == nullptr) {
    return false;
  }
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(key.Bytes()),
                                        Key::kBytes),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt),
                                        sizeof kSalt - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(identity),
                                        std::strlen(identity)),
      OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(context, out, Key::kBytes, params) == 1;
  EVP_KDF_CTX_free(context);
  if (!ok) {
    OPENSSL_cleanse(out, Key::kBytes);
  }
  return ok;
}
// OpenSSL reads this much from the socket at a time, several records in one call. Measured on
// loopback: 64 KiB here and 128 KiB of write buffer beat both smaller and larger sizes, which
// fall out of the cache.
constexpr int kReadBuffer = 64 << 10;
// Encrypted records wait here to go out together.
constexpr long kWriteBuffer = 128 << 10;

// The reason of the oldest queued OpenSSL error (never key material), and clears the queue.
// `code`, if given, takes its code (0 if there was none).
std::string TakeOpenSslError(unsigned long* code = nullptr) {
  const unsigned long oldest = ERR_get_error();
  ERR_clear_error();
  if (code != nullptr) {
    *code = oldest;
  }
  if (oldest == 0) {
    return "";
  }
  const char* reason = ERR_reason_error_string(oldest);
  return reason != nullptr ? reason : "error " + std::to_string(oldest);
}

// The protocol a client offered at most, as its hello's version names it.
std::string TlsVersionName(int version) {
  switch (version) {
    case TLS1_2_VERSION:
      return "TLS 1.2";
    case TLS1_1_VERSION:
      return "TLS 1.1";
    case TLS1_VERSION:
      return "TLS 1.0";
    default:
      return "an older TLS or SSL";
  }
}

// What a handshake that failed with OpenSSL's error `code` (a peer's alert is one too) says
// of the peer, or "" when it says nothing more than that the keys differ. Each case is what a
// real peer of that kind produces with OpenSSL 3.
std::string HandshakeMisfit(SSL* ssl, unsigned long code, bool receiver, const std::string& peer) {
  const std::string connection = (receiver ? "the connection from " : "the connection to ") + peer;
  switch (ERR_GET_REASON(code)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:          // the peer offered or chose an older TLS
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:  // the peer did not find TLS 1.3 in ours
      return receiver
                 ? "the sender at " + peer + " speaks " + TlsVersionName(SSL_client_version(ssl)) +
                       "; pelora-pipe needs TLS 1.3"
                 : "the receiver at " + peer + " does not speak TLS 1.3, which pelora-pipe needs";
    // A handshake recorded on another connection: its keys come from another exchange, so
    // its first encrypted record does not open; a sender also finds the answer naming another
    // hello's session id.
    case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
    case SSL_R_INVALID_SESSION_ID:
      return connection + " replays an earlier handshake (a replay, or a broken relay)";
    // A receiver's answer where a sender's hello belongs, or the other way round.
    case SSL_R_UNEXPECTED_MESSAGE:
      return receiver ? connection +
                            " carries a receiver's traffic back, this side's own or another's "
                            "(turned around: a relay or an attacker)"
                      : connection +
                            " carries a sender's traffic back, this side's own or another's "
                            "(turned around: a relay or an attacker, or two senders connected)";
    default:
      return "";
  }
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
struct SessionFree {
  void operator()(SSL_SESSION* session) const noexcept { SSL_SESSION_free(session); }
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(int fd, std::unique_ptr<SSL, SslFree> ssl) : fd_(fd), ssl_(std::move(ssl)) {
    SetNonBlocking(fd_, true);  // every wait is a poll(2) outside the lock
    updateRecords_ = KeyUpdateRecords(reportUpdates_);
    SSL_set_msg_callback(ssl_.get(), &TlsTransport::Saw);
    SSL_set_msg_callback_arg(ssl_.get(), this);
  }
  ~TlsTransport() override {
    if (reportUpdates_) {
      (void)std::fprintf(stderr,
                         "pelora-pipe: TLS key updates on a connection: %llu sent, %llu received\n",
                         static_cast<unsigned long long>(updatesSent_),
                         static_cast<unsigned long long>(updatesReceived_));
    }
    ssl_.reset();
    close(fd_);
  }

  ssize_t Read(void* into, std::size_t length) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // What the writer left in the buffer goes out if it can; a failed write does not stop the
    // reading: the peer may have said why it went.
    (void)Flush(lock, false);
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    // One record per SSL_read: go on while more can be had without waiting, so that the
    // caller takes a large run at a time instead of 16 KiB.
    for (;;) {
      const std::size_t left = length - done;
      const int want = left < INT_MAX ? static_cast<int>(left) : INT_MAX;
      errno = 0;
      const int got = SSL_read(ssl_.get(), bytes + done, want);
      if (got > 0) {
        done += static_cast<std::size_t>(got);
        if (done < length) {
          continue;
        }
        return static_cast<ssize_t>(done);
      }
      if (done > 0) {
        return static_cast<ssize_t>(done);
      }
      const int kind = SSL_get_error(ssl_.get(), got);
      if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
        return Failed(got, true);
      }
      if (!Await(lock, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, readQuietMs_)) {
        return -1;
      }
    }
  }

  ssize_t WriteV(const iovec* parts, int count) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // One part at a time: each becomes TLS records of its own, encrypted from where it lies.
    for (int i = 0; i < count; ++i) {
      if (parts[i].iov_len == 0) {
        continue;
      }
      const int want = parts[i].iov_len < INT_MAX ? static_cast<int>(parts[i].iov_len) : INT_MAX;
      if (!Flush(lock, true)) {
        return -1;
      }
      int put = 0;
      for (;;) {
        errno = 0;
        put = SSL_write(ssl_.get(), parts[i].iov_base, want);
        if (put > 0) {
          break;
        }
        const int kind = SSL_get_error(ssl_.get(), put);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
          return Failed(put, false);
        }
        // Called again with the same arguments, as OpenSSL asks.
        if (!Await(lock, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, writeQuietMs_)) {
          return -1;
        }
      }
      records_ += (static_cast<std::uint64_t>(put) + kRecordPayload - 1) / kRecordPayload;
      if (records_ >= updateRecords_ &&
          SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_NOT_REQUESTED) == 1) {
        records_ = 0;  // the new key goes out with the next record
        ++updatesSent_;
      }
      // The bytes are taken; an interrupted flush is finished by the next call.
      if (!Flush(lock, true) && errno != EINTR && errno != EAGAIN) {
        return -1;
      }
      return put;
    }
    return 0;
  }

  bool Finish() override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!Flush(lock, true)) {
      return false;
    }
    errno = 0;
    const int status = SSL_shutdown(ssl_.get());
    if (status < 0) {
      failure_ = TakeOpenSslError();
      if (failure_.empty()) {
        failure_ = std::error_code(errno, std::generic_category()).message();
      }
      return false;
    }
    return Flush(lock, true);
  }

  void SetQuiet(int readMs, int writeMs) override {
    readQuietMs_ = readMs;
    writeQuietMs_ = writeMs;
  }

  std::string Failure() const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }
  int Fd() const noexcept override { return fd_; }

 private:
  // Maps an OpenSSL result to read(2)'s and write(2)'s: 0 at a clean end, else -1 with errno.
  ssize_t Failed(int result, bool reading) {
    const int saved = errno;
    switch (SSL_get_error(ssl_.get(), result)) {
      case SSL_ERROR_ZERO_RETURN:
        if (reading) {
          return 0;
        }
        failure_ = "the peer ended the TLS session";
        errno = EPIPE;
        return -1;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        // A signal interrupted the socket call, or its timeout passed.
        errno = saved == EAGAIN || saved == EWOULDBLOCK ? EAGAIN : EINTR;
        failure_ = std::error_code(errno, std::generic_category()).message();
        return -1;
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        errno = saved != 0 ? saved : ECONNRESET;
        failure_ = std::error_code(errno, std::generic_category()).message();
        return -1;
      default:
        failure_ = TakeOpenSslError();
        if (failure_ == "unexpected eof while reading") {
          failure_ = "the connection ended without closing the TLS session";
        }
        errno = EPROTO;
        return -1;
    }
  }

  // Waits outside the lock until the socket is ready for `events`, for at most `ms` (-1: no
  // limit). False with errno EINTR (a signal: the tool's kick) or EAGAIN (the time passed).
  bool Await(std::unique_lock<std::mutex>& lock, short events, int ms) {
    lock.unlock();
    pollfd p{fd_, events, 0};
    const int ready = poll(&p, 1, ms);
    const int saved = errno;
    lock.lock();
    if (ready > 0) {
      return true;
    }
    errno = ready == 0 ? EAGAIN : saved;
    failure_ = std::error_code(errno, std::generic_category()).message();
    return false;
  }

  // Sends what the write buffer holds, waiting for room when `wait`. False with errno EINTR or
  // EAGAIN (call again) or another error.
  bool Flush(std::unique_lock<std::mutex>& lock, bool wait) {
    BIO* buffer = SSL_get_wbio(ssl_.get());
    while (BIO_wpending(buffer) > 0) {
      errno = 0;
      if (BIO_flush(buffer) > 0) {
        break;
      }
      if (BIO_should_retry(buffer) || errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait) {
          errno = EAGAIN;
          return false;
        }
        if (!Await(lock, POLLOUT, writeQuietMs_)) {
          return false;
        }
        continue;
      }
      errno = errno != 0 ? errno : EPIPE;
      failure_ = std::error_code(errno, std::generic_category()).message();
      return false;
    }
    return true;
  }

  // Counts the peer's key updates, for the report of tests.
  static void Saw(int written, int, int type, const void* bytes, std::size_t length, SSL*,
                  void* self) {
    if (written == 0 && type == SSL3_RT_HANDSHAKE && length > 0 &&
        *static_cast<const unsigned char*>(bytes) == SSL3_MT_KEY_UPDATE) {
      ++static_cast<TlsTransport*>(self)->updatesReceived_;
    }
  }

  int fd_;
  // One SSL call at a time: a reader and a writer thread share the connection (the keepalives
  // go out while the stream comes in). Nobody waits for the socket while holding it.
  mutable std::mutex mutex_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string failure_;
  std::atomic<int> readQuietMs_{-1};
  std::atomic<int> writeQuietMs_{-1};
  std::uint64_t records_ = 0;  // sent under the current key
  std::uint64_t updateRecords_ = kKeyUpdateRecords;
  bool reportUpdates_ = false;
  std::uint64_t updatesSent_ = 0;
  std::uint64_t updatesReceived_ = 0;
};

// Sender, with the ClientHello sent: whether the receiver's first bytes are `refusal` (empty:
// none is looked for), looked at before OpenSSL takes them: 1 if so, 0 if not, -1 if nothing
// came within the socket's receive timeout.
int Refused(int fd, const std::string& refusal) {
  unsigned char first = 0;
  ssize_t got;
  while ((got = recv(fd, &first, 1, MSG_PEEK)) < 0 && errno == EINTR) {
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return -1;
  }
  if (got != 1 || refusal.empty() || first != static_cast<unsigned char>(refusal[0])) {
    return 0;
  }
  std::string head(refusal.size(), '\0');
  while ((got = recv(fd, head.data(), head.size(), MSG_PEEK | MSG_WAITALL)) < 0 && errno == EINTR) {
  }
  return got == static_cast<ssize_t>(head.size()) && head == refusal ? 1 : 0;
}

// Sender: the handshake's first step, the ClientHello, with nothing read (OpenSSL reads from an
// empty buffer meanwhile), then Refused on the answer. The socket is read from again
// after.
int SendClientHello(SSL* ssl, int fd, const std::string& refusal) {
  BIO* socket = SSL_get_rbio(ssl);
  BIO* empty = BIO_new(BIO_s_mem());
  if (socket == nullptr || empty == nullptr || BIO_up_ref(socket) != 1) {
    BIO_free(empty);
    return 0;  // the handshake goes on as it would have
  }
  BIO_set_mem_eof_return(empty, -1);  // empty: "try again", not the end
  SSL_set0_rbio(ssl, empty);
  ERR_clear_error();
  (void)SSL_connect(ssl);
  ERR_clear_error();
  SSL_set0_rbio(ssl, socket);
  return Refused(fd, refusal);
}

}  // namespace

struct TlsContext::Impl {
  Role role = Role::kSender;
  unsigned streamVersion = 0;  // for messages
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::unique_ptr<SSL_SESSION, SessionFree> session;  // carries the key as the PSK

  static Impl* Of(SSL* ssl) {
    return static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  }

  // Sender: offers the key. `md` is set when the handshake is retried and must then match.
  static int UseSession(SSL* ssl, const EVP_MD* md, const unsigned char** id, std::size_t* idLength,
                        SSL_SESSION** session) {
    Impl* self = Of(ssl);
    *session = nullptr;
    if (md != nullptr &&
        md != SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(self->session.get()))) {
      return 1;  // no PSK for this hash: the handshake will fail
    }
    SSL_SESSION_up_ref(self->session.get());
    *session = self->session.get();
    *id = reinterpret_cast<const unsigned char*>(kIdentity);
    *idLength = kIdentityLength;
    return 1;
  }

  // Receiver: takes the key offered under our identity, nothing else.
  static int FindSession(SSL* ssl, const unsigned char* id, std::size_t idLength,
                         SSL_SESSION** session) {
    Impl* self = Of(ssl);
    *session = nullptr;
    if (idLength == kIdentityLength && std::memcmp(id, kIdentity, idLength) == 0) {
      SSL_SESSION_up_ref(self->session.get());
      *session = self->session.get();
    } else if (idLength == sizeof kOldIdentity - 1 &&
               std::memcmp(id, kOldIdentity, idLength) == 0) {
      if (auto* older = static_cast<bool*>(SSL_get_app_data(ssl))) {
        *older = true;  // an older pelora-pipe
      }
    }
    return 1;
  }
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsContext::~TlsContext() = default;

std::unique_ptr<TlsContext> TlsContext::Create(Role role, const Key& key, std::string& error,
                                               unsigned streamVersion) {
  auto impl = std::make_unique<Impl>();
  impl->role = role;
  impl->streamVersion = streamVersion;
  impl->ctx.reset(SSL_CTX_new(role == Role::kReceiver ? TLS_server_method() : TLS_client_method()));
  SSL_CTX* ctx = impl->ctx.get();
  bool ok = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_ciphersuites(ctx, kCipherSuite) == 1;
  if (ok) {
    // No resumption tickets: each stream is one connection with a fresh exchange.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // The key alone never makes the session keys (psk_ke): the system's OpenSSL configuration
    // may allow it (Options = AllowNoDHEKEX), this side does not.
    SSL_CTX_clear_options(ctx, SSL_OP_ALLOW_NO_DHE_KEX);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadBuffer);
    SSL_CTX_set_app_data(ctx, impl.get());
    if (role == Role::kReceiver) {
      SSL_CTX_set_psk_find_session_callback(ctx, &Impl::FindSession);
    } else {
      SSL_CTX_set_psk_use_session_callback(ctx, &Impl::UseSession);
    }
    // The PSK's session needs the cipher object, which only an SSL hands out.
    const std::unique_ptr<SSL, SslFree> probe(SSL_new(ctx));
    const SSL_CIPHER* cipher = probe ? SSL_CIPHER_find(probe.get(), kCipherId) : nullptr;
    impl->session.reset(SSL_SESSION_new());
    unsigned char derived[Key::kBytes];
    ok = cipher != nullptr && impl->session != nullptr && DeriveKey(key, kIdentity, derived) &&
         SSL_SESSION_set1_master_key(impl->session.get(), derived, Key::kBytes) == 1 &&
         SSL_SESSION_set_cipher(impl->session.get(), cipher) == 1 &&
         SSL_SESSION_set_protocol_version(impl->session.get(), TLS1_3_VERSION) == 1;
    OPENSSL_cleanse(derived, sizeof derived);
  }
  if (!ok) {
    error = "cannot set up TLS: " + TakeOpenSslError();
    return nullptr;
  }
  return std::unique_ptr<TlsContext>(new TlsContext(std::move(impl)));
}

std::uint64_t TlsContext::Options() const { return SSL_CTX_get_options(impl_->ctx.get()); }

std::unique_ptr<Transport> TlsContext::Handshake(int fd, const std::string& peer,
                                                 std::string& error, ClearRefusal* refusal) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(impl_->ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    error = "cannot set up TLS: " + TakeOpenSslError();
    close(fd);
    return nullptr;
  }
  const bool receiver = impl_->role == Role::kReceiver;
  bool older = false;  // set by FindSession
  SSL_set_app_data(ssl.get(), &older);
  if (refusal != nullptr) {
    refusal->came = false;
  }
  if (!receiver) {
    const int refused = SendClientHello(ssl.get(), fd, refusal != nullptr ? refusal->bytes : "");
    if (refused != 0) {
      error = refused > 0 ? "the receiver at " + peer + " is busy setting up other connections"
                          : "TLS handshake with " + peer + " timed out";
      if (refusal != nullptr) {
        refusal->came = refused > 0;
      }
      close(fd);
      return nullptr;
    }
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int status = receiver ? SSL_accept(ssl.get()) : SSL_connect(ssl.get());
    if (status == 1) {
      // Records gather in a buffer and leave in one write(2) per call instead of one per
      // 16 KiB record: a quarter less CPU on the sending side.
      BIO* buffer = BIO_new(BIO_f_buffer());
      BIO* socket = SSL_get_wbio(ssl.get());
      if (buffer == nullptr || BIO_set_write_buffer_size(buffer, kWriteBuffer) != 1 ||
          BIO_up_ref(socket) != 1) {
        BIO_free(buffer);
        error = "cannot set up TLS: out of memory";
        close(fd);
        return nullptr;
      }
      BIO_push(buffer, socket);
      SSL_set0_wbio(ssl.get(), buffer);
      SSL_set_app_data(ssl.get(), nullptr);
      return std::make_unique<TlsTransport>(fd, std::move(ssl));
    }
    const int saved = errno;
    const int kind = SSL_get_error(ssl.get(), status);
    if ((kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) && saved == EINTR) {
      continue;
    }
    unsigned long code = 0;
    const std::string reason = TakeOpenSslError(&code);
    const std::string misfit = HandshakeMisfit(ssl.get(), code, receiver, peer);
    const std::string side = receiver ? "the sender at " : "the receiver at ";
    if (older) {
      error =
          "the sender at " + peer + " speaks version 2 of the stream" +
          (impl_->streamVersion != 0 ? ", this side version " + std::to_string(impl_->streamVersion)
                                     : std::string()) +
          " (an older pelora-pipe: update it)";
    } else if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      error = "TLS handshake with " + peer + " timed out";
    } else if (!misfit.empty()) {
      error = misfit;
      error += " (OpenSSL: " + reason + ")";
    } else if (reason.empty() || reason == "unexpected eof while reading") {
      error = side + peer;
      error += " closed the connection during the TLS handshake: it has no --key, or another key";
    } else {
      error = "TLS handshake with " + peer;
      error += " failed: the two sides do not hold the same key" +
               std::string(receiver ? "" : ", or the receiver is an older pelora-pipe") +
               " (OpenSSL: " + reason + ")";
    }
    close(fd);
    return nullptr;
  }
}

}  // namespace pipetool
