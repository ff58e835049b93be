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
#ifndef PELORA_PIPE_NET_TLS_H_
#define PELORA_PIPE_NET_TLS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "net/Key.h"
#include "net/Transport.h"

namespace pipetool {

class TlsContext {
 public:
  enum class Role { kSender, kReceiver };

  // A context for `role` that authenticates with `key`. Null with a message on failure.
  static std::unique_ptr<TlsContext> Create(Role role, const Key& key, std::string& error);

  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();

  // Runs the handshake on `fd` (taken over: closed on failure too) with the peer named `peer`
  // in messages. The socket's receive timeout, if any, bounds the wait. Null with a message
  // that says what went wrong on failure: the keys differ, the peer does not encrypt or speaks
  // an older TLS, the connection replays a recorded handshake or carries a handshake of this
  // side's role back to it, ... Any thread; several at once.
  // A sender's `full`, when given, is set when the receiver refused the connection in the clear
  // before any TLS because it had no room to set it up (Wire.h, kFull): try again.
  std::unique_ptr<Transport> Handshake(int fd, const std::string& peer, std::string& error,
                                       bool* full = nullptr);

  // The OpenSSL options (SSL_OP_*) the context ended up with, after the system's
  // configuration and this side's own: for tests. Any thread.
  std::uint64_t Options() const;

  struct Impl;

 private:
  explicit TlsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_TLS_H_
