// Tls: TLS 1.3 between two pelora-pipes, authenticated by a pre-shared key.
//
// Both sides offer one cipher suite (TLS_AES_128_GCM_SHA256) and the external PSK of their key
// file under a fixed identity. The key is combined with an ephemeral X25519 (or other (EC)DHE)
// exchange (the psk_dhe_ke mode, whatever the system's OpenSSL configuration allows), so a key
// that leaks later does not open recorded streams.
// There are no certificates: a peer is who it is because it holds the key. A peer with another
// key, or none, fails the handshake before a byte of the stream moves.
//
// TlsContext holds the key and the OpenSSL context of one side; Handshake turns a connected
// socket into a Transport that encrypts from the caller's buffer and decrypts into it.
#ifndef PELORA_PIPE_NET_TRANSPORT_TLS_H_
#define PELORA_PIPE_NET_TRANSPORT_TLS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "net/transport/Key.h"
#include "net/transport/Transport.h"

namespace pipetool {

// What a sender's receiver may send in the clear in place of its side of the handshake (its
// refusal for want of room, in the stream's own format), and whether it did.
struct ClearRefusal {
  std::string bytes;  // exactly these, the first on the connection
  bool came = false;
};

class TlsContext {
 public:
  enum class Role { kSender, kReceiver };

  // A context for `role` that authenticates with `key`. Null with a message on failure.
  // `streamVersion`, the version of the stream this side speaks, names it in the message for
  // an older sender (0: not named).
  static std::unique_ptr<TlsContext> Create(Role role, const Key& key, std::string& error,
                                            unsigned streamVersion = 0);

  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();

  // Runs the handshake on `fd` (taken over: closed on failure too) with the peer named `peer`
  // in messages. The socket's receive timeout, if any, bounds the wait. Null with a message
  // that says what went wrong on failure: the keys differ, the peer does not encrypt or speaks
  // an older TLS, the connection replays a recorded handshake or carries a handshake of this
  // side's role back to it, ... Any thread; several at once.
  // A sender's `refusal`, when given, is looked for before OpenSSL reads the answer, and `came`
  // set when the receiver sent it in place of TLS (it had no room to set the connection up:
  // try again).
  std::unique_ptr<Transport> Handshake(int fd, const std::string& peer, std::string& error,
                                       ClearRefusal* refusal = nullptr);

  // The OpenSSL options (SSL_OP_*) the context ended up with, after the system's
  // configuration and this side's own: for tests. Any thread.
  std::uint64_t Options() const;

  struct Impl;

 private:
  explicit TlsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_TRANSPORT_TLS_H_
