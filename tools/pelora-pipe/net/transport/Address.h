// Address: the TCP side of pelora-pipe's network mode, one connection per stream.
//
//   * ParseAddress reads the -O HOST:PORT and -I [HOST:]PORT forms; a bracketed host is an
//     IPv6 literal ("[::1]:9090").
//   * Listen binds a listening socket on every local address (IPv6 and IPv4 together where
//     the system allows) or on the one given to --bind, and AcceptPending takes the
//     connections waiting on it. One from a peer that is not allowed is closed with a message:
//     a port scan or a stray client must not end a backup that has not started.
//   * Connect resolves the host and tries every address it has, again and again until a
//     deadline, so that sender and receiver may be started in either order.
//
// Every function returns -1 (or false) with a message in `error` that names the address and
// the reason. None of them keeps state; any thread may call them. Connect sleeps between its
// tries; it returns early with "interrupted" once `*cancel` is set.
#ifndef PELORA_PIPE_NET_TRANSPORT_ADDRESS_H_
#define PELORA_PIPE_NET_TRANSPORT_ADDRESS_H_

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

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

// A listening TCP socket on address.port, non-blocking, on `bind` (a local address or name;
// empty: every local address) and of `family` (AF_INET, AF_INET6; AF_UNSPEC: either). The
// address's host, if any, is not bound: it names the only peer the listener takes.
int Listen(const NetAddress& address, const std::string& bind, int family, std::string& error);

// The peers a listener takes: the addresses of `address.host`, or any when it is empty.
class PeerFilter {
 public:
  // False with a message when the host does not resolve.
  bool Resolve(const NetAddress& address, std::string& error);
  // Takes one connection waiting on `listenFd`: its socket; or -1 with `refused` set when it
  // came from another peer (it is closed), with `error` set when the listener failed, or with
  // neither when none is waiting.
  int AcceptPending(int listenFd, std::string& refused, std::string& error) const;

 private:
  NetAddress address_;
  std::vector<sockaddr_storage> allowed_;
};

// Connects to address, retrying refused and unreachable attempts for `retrySeconds` (0: one
// round), over `family` (AF_UNSPEC: any). A name that does not resolve fails at once.
// `namedSeconds`, when > 0, is the limit the message names when it gives up, for a caller
// whose `retrySeconds` is what is left of a longer limit the user gave.
int Connect(const NetAddress& address, int family, double retrySeconds,
            const std::atomic<bool>* cancel, std::string& error, double namedSeconds = 0);

// Sets `fd` non-blocking or blocking.
void SetNonBlocking(int fd, bool on);

// Socket options for a bulk stream: no Nagle delay for the small records at either end of a
// stream. The buffers are the path's (Path.h).
void TuneStreamSocket(int fd);

// The peer of a connected socket as text ("127.0.0.1", "::1"), for messages.
std::string PeerName(int fd);
// The same with its port ("127.0.0.1:40312", "[::1]:40312").
std::string PeerAddress(int fd);

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_TRANSPORT_ADDRESS_H_
