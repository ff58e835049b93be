// Listener: a receiver's wait for the one stream it is to take, which outlasts everything else
// that connects.
//
// Each connection is set up in a thread of its own (the TLS handshake and the hello), so that
// a slow or idle stranger cannot hold the real sender back; at most kMaxPending at a time, and
// each within `limitMs`. A connection that fails before its stream is taken (nothing sent,
// garbage, another protocol or version, no key or another key, too slow, a hello for a stream
// that is not there, more connections than its stream announced) is reported in one line, at
// most a few a second with the rest counted, and the wait goes on. So does a stream whose
// connections are not all there within `limitMs` of its first: it is dropped.
#ifndef PELORA_PIPE_NET_LISTENER_H_
#define PELORA_PIPE_NET_LISTENER_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "net/Address.h"
#include "net/Tls.h"
#include "net/Transport.h"

namespace pipetool {

struct ListenRules {
  bool raw = false;             // bare bytes: the first connection with bytes is the stream
  TlsContext* tls = nullptr;    // encrypted streams only; null: plaintext only
  int limitMs = 5000;           // for one connection's set-up, and for all of a stream's
  std::size_t maxPending = 32;  // connections being set up at once
};

// The connections of the stream that arrived on `listenFd`, in their order, all accepted
// ('A' sent); `peer` is the sender's host. Empty with a message in `error` when the listener
// fails or `*cancel` is set. `report` gets the lines about strangers.
std::vector<std::unique_ptr<Transport>> GatherStream(int listenFd, const PeerFilter& filter,
                                                     const ListenRules& rules,
                                                     const std::atomic<bool>* cancel,
                                                     void (*report)(const std::string& line),
                                                     std::string& peer, std::string& error);

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_LISTENER_H_
