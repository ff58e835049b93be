// Sender: the sending side of a framed stream (Wire.h), after the hellos. Spreads each run it
// is given over the connections in one round, checksums each connection's share, and ends the
// stream with the end record, which says how it ended. It reports success only once the
// receiver has written the whole stream ('F'): a sender whose receiver vanished, or whose
// receiver's output failed, fails.
//
// Write and Finish are called by one thread at a time; they run the first connection's piece
// in the calling thread and the others on a Crew. A call interrupted by a signal (EINTR) ends
// the stream for good: the connections are shut down, and every later call fails. Failures
// describe themselves in Error().
#ifndef PELORA_PIPE_NET_SENDER_H_
#define PELORA_PIPE_NET_SENDER_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/Checksum.h"
#include "net/Transport.h"
#include "net/Wire.h"

namespace pipetool {

class Crew;
class Heartbeat;

class FrameSender {
 public:
  // Sends over `links` (each accepted, kept alive by the caller); `peer` names them in messages.
  FrameSender(std::vector<Transport*> links, std::string peer);
  ~FrameSender();
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  // Sends all of `data` as the next round: `length` (> 0), or -1 with errno.
  ssize_t Write(const void* data, std::size_t length);
  // Sends the end record (how the stream ended, see Wire.h) and waits for the receiver to say
  // that its outputs took it (no time limit: it may be draining a full ring into a slow
  // sink). False with errno; Error() is "receiver: MESSAGE" when the receiver's output failed.
  bool Finish(EndHow how = EndHow::kComplete, int signal = 0, const std::string& message = {});

  // From now on `beat` (kept alive by the caller) sends the keepalives between the records
  // and takes the receiver's answer.
  void Attach(Heartbeat* beat) noexcept { beat_ = beat; }

  std::uint64_t BytesSent() const noexcept { return sent_; }
  // The stream checksum of what was sent (see Wire.h).
  std::uint64_t Checksum() const { return CombineShares(shares_); }
  const std::string& Error() const noexcept { return error_; }

 private:
  bool Fail(const std::string& message, int error);
  // After a failure: what the receiver said before it went ('W'), read for a moment; empty if
  // it said nothing.
  std::string ReceiverSays();
  bool AwaitAnswer();  // from the heartbeat
  bool ReadAnswer();   // from the first connection
  void ShutDown() noexcept;

  std::vector<Transport*> links_;
  const std::string peer_;
  std::unique_ptr<Crew> crew_;
  Heartbeat* beat_ = nullptr;
  std::vector<StreamChecksum> shares_;  // one per connection
  std::uint64_t sent_ = 0;
  bool broken_ = false;
  std::string error_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_SENDER_H_
