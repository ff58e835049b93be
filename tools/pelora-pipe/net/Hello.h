// Hello: the set-up exchange on each connection of a framed stream (Wire.h): the sender's
// hello, the receiver's answer ('A', or 'R' with a reason), and the messages for both sides.
// Each call repeats interrupted calls, and a receive timeout on the socket bounds the waits.
// False with a message in `error` that names `peer`.
#ifndef PELORA_PIPE_NET_HELLO_H_
#define PELORA_PIPE_NET_HELLO_H_

#include <string>

#include "net/Transport.h"
#include "net/Wire.h"

namespace pipetool {

bool SendHello(Transport& transport, const Hello& hello, const std::string& peer,
               std::string& error);
// Reads a hello and, if it is one this side speaks, answers a first one ('A', which says that
// this side waits `resumeMs` for a rejoin); otherwise refuses it. A rejoin (generation > 0) is
// left for the stream it belongs to to answer (SendAcceptance) or refuse.
bool TakeHello(Transport& transport, Hello& hello, std::uint32_t resumeMs, const std::string& peer,
               std::string& error);
bool SendAcceptance(Transport& transport, const Acceptance& acceptance);
// Waits for the answer to a hello.
bool AwaitAcceptance(Transport& transport, const std::string& peer, Acceptance& acceptance,
                     std::string& error);
// Sends a refusal record with `reason`, for a receiver that will not take the stream.
void SendRefusal(Transport& transport, RefuseReason reason);

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_HELLO_H_
