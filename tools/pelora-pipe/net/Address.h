// Address: the TCP side of pelora-pipe's network mode, one connection per stream.
//
//   * ParseAddress reads the -O HOST:PORT and -I [HOST:]PORT forms; a bracketed host is an
//     IPv6 literal ("[::1]:9090").
//   * Listen binds a listening socket on every local address (IPv6 and IPv4 together where
//     the system allows), and Accept returns the first connection from an allowed peer.
//     A connection from any other address is closed with a message and Accept goes on
//     waiting: a port scan or a stray client must not end a backup that has not started.
//   * Connect resolves the host and tries every address it has, again and again until a
//     deadline, so that sender and receiver may be started in either order.
//
// Every function returns -1 (or false) with a message in `error` that names the address and
// the reason. None of them keeps state; any thread may call them. Connect and Accept sleep;
// they return early with "interrupted" once `*cancel` is set (checked every tenth of a second).
#ifndef PELORA_PIPE_NET_ADDRESS_H_
#define PELORA_PIPE_NET_ADDRESS_H_

#include <atomic>
#include <string>

namespace pipetool {

struct NetAddress {
  std::string host;  // empty: any (listening only)
  std::string port;  // decimal, 1..65535

  // "host:port", with brackets around an IPv6 literal, for messages.
  std::string Text() const;
};

// Parses "HOST:PORT" or "[V6]:PORT"; when `listening`, also a bare "PORT". False with a message
// for anything else (no port, a port out of range, a bracket not closed, an empty host).
bool ParseAddress(const std::string& text, bool listening, NetAddress& address, std::string& error);

// A listening TCP socket on address.port, every local address. The host, if any, is not bound:
// it names the only peer Accept takes.
int Listen(const NetAddress& address, std::string& error);

// Waits for a connection on `listenFd` from address.host (any host when empty) and returns it.
// Connections from other peers are refused: each is closed and reported in `refused` (called
// with a message), and the wait goes on, for at most `timeoutMs` (negative: no limit).
int Accept(int listenFd, const NetAddress& address, const std::atomic<bool>* cancel,
           void (*refused)(const std::string& message), std::string& error, int timeoutMs = -1);

// Connects to address, retrying refused and unreachable attempts for `retrySeconds` (0: one
// round). A name that does not resolve fails at once.
int Connect(const NetAddress& address, double retrySeconds, const std::atomic<bool>* cancel,
            std::string& error);

// Socket options for a bulk stream: large buffers where the system grants them, no Nagle
// delay for the small records at either end of a stream.
void TuneStreamSocket(int fd);

// The peer of a connected socket as text ("127.0.0.1", "::1"), for messages.
std::string PeerName(int fd);

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_ADDRESS_H_
