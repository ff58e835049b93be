#include "net/Tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace pipetool {
namespace {

constexpr char kCipherSuite[] = "TLS_AES_128_GCM_SHA256";
constexpr unsigned char kCipherId[2] = {0x13, 0x01};  // TLS_AES_128_GCM_SHA256
// Public: it only says which key is meant. Keys are told apart by the handshake itself.
constexpr unsigned char kIdentity[] = "pelora-pipe key 1";
constexpr std::size_t kIdentityLength = sizeof kIdentity - 1;
// OpenSSL reads this much from the socket at a time, several records in one call. Measured on
// loopback: 64 KiB here and 128 KiB of write buffer beat both smaller and larger sizes, which
// fall out of the cache.
constexpr int kReadBuffer = 64 << 10;
// Encrypted records wait here to go out together.
constexpr long kWriteBuffer = 128 << 10;

// The reason of the oldest queued OpenSSL error (never key material), and clears the queue.
std::string TakeOpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return "";
  }
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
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
  TlsTransport(int fd, std::unique_ptr<SSL, SslFree> ssl) : fd_(fd), ssl_(std::move(ssl)) {}
  ~TlsTransport() override {
    ssl_.reset();
    close(fd_);
  }

  ssize_t Read(void* into, std::size_t length) override {
    if (!Flush()) {
      return -1;
    }
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    // One record per SSL_read: go on while more can be had without waiting, so that the
    // caller takes a large run at a time instead of 16 KiB.
    do {
      const std::size_t left = length - done;
      const int want = left < INT_MAX ? static_cast<int>(left) : INT_MAX;
      errno = 0;
      const int got = SSL_read(ssl_.get(), bytes + done, want);
      if (got <= 0) {
        return done > 0 ? static_cast<ssize_t>(done) : Failed(got, true);
      }
      done += static_cast<std::size_t>(got);
    } while (done < length && (SSL_has_pending(ssl_.get()) == 1 || Readable()));
    return static_cast<ssize_t>(done);
  }

  ssize_t WriteV(const iovec* parts, int count) override {
    // One part at a time: each becomes TLS records of its own, encrypted from where it lies.
    for (int i = 0; i < count; ++i) {
      if (parts[i].iov_len == 0) {
        continue;
      }
      const int want = parts[i].iov_len < INT_MAX ? static_cast<int>(parts[i].iov_len) : INT_MAX;
      errno = 0;
      if (!Flush()) {
        return -1;
      }
      const int put = SSL_write(ssl_.get(), parts[i].iov_base, want);
      if (put <= 0) {
        return Failed(put, false);
      }
      // The bytes are taken; an interrupted flush is finished by the next call.
      if (!Flush() && errno != EINTR) {
        return -1;
      }
      return put;
    }
    return 0;
  }

  bool Finish() override {
    if (!Flush()) {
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
    return Flush();
  }

  std::string Failure() const override { return failure_; }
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

  bool Readable() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

  // Sends what the write buffer holds. False with errno EINTR (call again) or another error.
  bool Flush() {
    BIO* buffer = SSL_get_wbio(ssl_.get());
    while (BIO_wpending(buffer) > 0) {
      errno = 0;
      if (BIO_flush(buffer) > 0) {
        break;
      }
      if (BIO_should_retry(buffer) || errno == EINTR) {
        errno = EINTR;
        return false;
      }
      errno = errno != 0 ? errno : EPIPE;
      failure_ = std::error_code(errno, std::generic_category()).message();
      return false;
    }
    return true;
  }

  int fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string failure_;
};

}  // namespace

struct TlsContext::Impl {
  Role role = Role::kSender;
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
    *id = kIdentity;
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
    }
    return 1;
  }
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsContext::~TlsContext() = default;

std::unique_ptr<TlsContext> TlsContext::Create(Role role, const Key& key, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->role = role;
  impl->ctx.reset(SSL_CTX_new(role == Role::kReceiver ? TLS_server_method() : TLS_client_method()));
  SSL_CTX* ctx = impl->ctx.get();
  bool ok = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_ciphersuites(ctx, kCipherSuite) == 1;
  if (ok) {
    // No resumption tickets: each stream is one connection with a fresh exchange.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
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
    ok = cipher != nullptr && impl->session != nullptr &&
         SSL_SESSION_set1_master_key(impl->session.get(), key.Bytes(), Key::kBytes) == 1 &&
         SSL_SESSION_set_cipher(impl->session.get(), cipher) == 1 &&
         SSL_SESSION_set_protocol_version(impl->session.get(), TLS1_3_VERSION) == 1;
  }
  if (!ok) {
    error = "cannot set up TLS: " + TakeOpenSslError();
    return nullptr;
  }
  return std::unique_ptr<TlsContext>(new TlsContext(std::move(impl)));
}

std::unique_ptr<Transport> TlsContext::Handshake(int fd, const std::string& peer,
                                                 std::string& error) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(impl_->ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    error = "cannot set up TLS: " + TakeOpenSslError();
    close(fd);
    return nullptr;
  }
  const bool receiver = impl_->role == Role::kReceiver;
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
      return std::make_unique<TlsTransport>(fd, std::move(ssl));
    }
    const int saved = errno;
    const int kind = SSL_get_error(ssl.get(), status);
    if ((kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) && saved == EINTR) {
      continue;
    }
    const std::string reason = TakeOpenSslError();
    const std::string side = receiver ? "the sender at " : "the receiver at ";
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      error = "TLS handshake with " + peer + " timed out";
    } else if (reason.empty() || reason == "unexpected eof while reading") {
      error = side + peer;
      error += " closed the connection during the TLS handshake: it has no --key, or another key";
    } else {
      error = "TLS handshake with " + peer;
      error += " failed: the two sides do not hold the same key (OpenSSL: " + reason + ")";
    }
    close(fd);
    return nullptr;
  }
}

}  // namespace pipetool
