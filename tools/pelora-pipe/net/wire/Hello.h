// Hello: the set-up exchange on each connection of a framed stream (Wire.h): the sender's
// hello, the receiver's answer ('A', or 'R' with a reason), and the messages for both sides.
// Each call repeats interrupted calls, and a receive timeout on the socket bounds the waits.
// False with a message in `error` that names `peer`.
#ifndef PELORA_PIPE_NET_WIRE_HELLO_H_
#define PELORA_PIPE_NET_WIRE_HELLO_H_

#include <string>

#include "net/transport/Transport.h"
#include "net/wire/Wire.h"

namespace pipetool {

bool SendHello(Transport& transport, const Hello& hello, const std::string& peer,
               std::string& error);
// Reads a hello; refuses one of a version this side does not speak. One it takes is not
// answered yet: the listener accepts it (SendAcceptance) once it fits what it waits for, or
// refuses it.
bool TakeHello(Transport& transport, Hello& hello, const std::string& peer, std::string& error);
bool SendAcceptance(Transport& transport, const Acceptance& acceptance);
// Waits for the answer to a hello. A refusal sets `acceptance.refused`, and `acceptance.full`
// too when the receiver had no room to set the connection up (kFull: try again).
bool AwaitAcceptance(Transport& transport, const std::string& peer, Acceptance& acceptance,
                     std::string& error);
// Sends a refusal record with `reason`, for a receiver that will not take the stream.
void SendRefusal(Transport& transport, RefuseReason reason);

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_WIRE_HELLO_H_
