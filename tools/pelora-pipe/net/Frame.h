// Frame: the stream between two pelora-pipes, framed so that the receiver can tell a whole
// stream from a cut or damaged one, and spread over one or more connections so that the copies
// and the encryption of each run in parallel.
//
// Every unit on the wire is a record: an 8-byte header (a type byte, three zero bytes, a
// 32-bit big-endian length) and `length` payload bytes.
//
//   sender -> receiver   'H' hello: magic "PLRP", version, checksum kind, the number of
//                        connections of the stream, this one's index, and the stream's random id
//                        'D' data: the next `length` bytes of this connection's share
//                        'E' end (first connection only): total bytes and the stream's checksum,
//                        the XXH3-64 of the XXH3-64s of each connection's share (big endian)
//   receiver -> sender   'A' accepted (after each hello), 'F' verified (after the end, on the
//                        first connection), 'R' refused with a reason code in the length field
//
// With N connections the stream goes in rounds: each round is one run of the sender's ring cut
// into N consecutive pieces, one data record on each connection in order (a piece may be
// empty). The receiver reads the pieces of a round in parallel, straight into its ring, and
// puts them back in order. Each connection's share is checksummed by the thread that moves it,
// while the piece is fresh in its cache, rather than the whole stream by one thread. The sender
// writes no data before every connection is accepted, and reports success only once the receiver
// has verified the end record: a sender whose receiver vanished fails.
//
// FrameSender and FrameReceiver serve the connections of one stream after the hellos. Write and
// Read are called by one thread at a time; they run the first connection's piece in the calling
// thread and the others in threads of their own (with every signal blocked). A call interrupted
// by a signal (EINTR) ends the stream for good: the connections are shut down, and every later
// call fails. Failures describe themselves in Error().
#ifndef PELORA_PIPE_NET_FRAME_H_
#define PELORA_PIPE_NET_FRAME_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/Transport.h"

namespace pipetool {

constexpr std::size_t kRecordHeader = 8;
constexpr std::uint8_t kFrameVersion = 2;
constexpr unsigned kMaxStreams = 16;

enum class RecordType : std::uint8_t {
  kHello = 'H',
  kData = 'D',
  kEnd = 'E',
  kAccepted = 'A',
  kVerified = 'F',
  kRefused = 'R',
};

// Why a receiver refuses a stream ('R' record).
enum class RefuseReason : std::uint32_t { kVersion = 1, kNeedsKey = 2, kRaw = 3 };

struct RecordHeader {
  RecordType type = RecordType::kData;
  std::uint32_t length = 0;
};

void EncodeRecordHeader(const RecordHeader& header, unsigned char out[kRecordHeader]) noexcept;
// False if the bytes are not a record header (unknown type, non-zero padding).
bool DecodeRecordHeader(const unsigned char in[kRecordHeader], RecordHeader& header) noexcept;

// The hello's payload.
constexpr std::size_t kHelloPayload = 16;
struct Hello {
  unsigned streams = 1;        // connections of the stream, 1..kMaxStreams
  unsigned index = 0;          // this connection's place among them
  std::uint64_t streamId = 0;  // the same on all of them, different for every stream
};

// The end record's payload: byte count and checksum, big endian.
constexpr std::size_t kEndPayload = 16;
void EncodeEnd(std::uint64_t bytes, std::uint64_t checksum,
               unsigned char out[kEndPayload]) noexcept;
void DecodeEnd(const unsigned char in[kEndPayload], std::uint64_t& bytes,
               std::uint64_t& checksum) noexcept;

// True if the first bytes of a connection look like a TLS handshake (a sender with --key).
bool LooksLikeTls(const unsigned char* bytes, std::size_t length) noexcept;
// True if they start a framed pelora-pipe stream.
bool LooksLikeHello(const unsigned char* bytes, std::size_t length) noexcept;

// The exchanges of set-up, on one connection; each repeats interrupted calls, and a receive
// timeout on the socket bounds the waits. False with a message in `error` that names `peer`.
bool SendHello(Transport& transport, const Hello& hello, const std::string& peer,
               std::string& error);
// Reads a hello and, if it is one this side speaks, answers it ('A'); otherwise refuses it.
bool TakeHello(Transport& transport, Hello& hello, const std::string& peer, std::string& error);
// Waits for the answer to a hello.
bool AwaitAcceptance(Transport& transport, const std::string& peer, std::string& error);
// Sends a refusal record with `reason`, for a receiver that will not take the stream.
void SendRefusal(Transport& transport, RefuseReason reason);

// The XXH3-64 of a stream, fed a piece at a time.
class StreamChecksum {
 public:
  StreamChecksum();
  ~StreamChecksum();
  StreamChecksum(const StreamChecksum&) = delete;
  StreamChecksum& operator=(const StreamChecksum&) = delete;
  StreamChecksum(StreamChecksum&&) noexcept;
  StreamChecksum& operator=(StreamChecksum&&) noexcept;
  void Update(const void* data, std::size_t length) noexcept;
  std::uint64_t Value() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The end record's checksum of a stream from the checksums of its connections' shares.
std::uint64_t CombineShares(const std::vector<StreamChecksum>& shares);

class Crew;  // the threads that serve the connections after the first

class FrameSender {
 public:
  // Sends over `links` (each accepted, kept alive by the caller); `peer` names them in messages.
  FrameSender(std::vector<Transport*> links, std::string peer);
  ~FrameSender();
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  // Sends all of `data` as the next round: `length` (> 0), or -1 with errno.
  ssize_t Write(const void* data, std::size_t length);
  // Sends the end record and waits for the receiver to confirm the stream (no time limit: it
  // may be draining a full ring into a slow sink). False with errno.
  bool Finish();

  std::uint64_t BytesSent() const noexcept { return sent_; }
  const std::string& Error() const noexcept { return error_; }

 private:
  bool Fail(const std::string& message, int error);
  void ShutDown() noexcept;

  std::vector<Transport*> links_;
  const std::string peer_;
  std::unique_ptr<Crew> crew_;
  std::vector<StreamChecksum> shares_;  // one per connection
  std::uint64_t sent_ = 0;
  bool broken_ = false;
  std::string error_;
};

class FrameReceiver {
 public:
  FrameReceiver(const std::vector<Transport*>& links, std::string peer);
  ~FrameReceiver();
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;

  // Reads the next stream bytes into `into`: > 0 bytes, 0 at the verified end (after the 'F'
  // answer is sent), -1 with errno EINTR or EPROTO (Error() says: "stream ended after N bytes
  // without its end record", "checksum mismatch ..."). The bytes returned are always exactly
  // the stream's next ones; a failure is reported by the call after the last good bytes.
  ssize_t Read(void* into, std::size_t capacity);

  std::uint64_t BytesReceived() const noexcept { return received_; }
  const std::string& Error() const noexcept { return error_; }

 private:
  struct Link {
    Transport* transport = nullptr;
    unsigned char header[kRecordHeader] = {};
    std::size_t headerHave = 0;
    bool inRecord = false;  // a data record's header is read
    std::size_t left = 0;   // of its payload
  };
  ssize_t Fail(const std::string& message);
  std::string Cut() const;
  std::string Report() const;
  // Reads the header of link k's next record if it has none; false on failure or interruption.
  bool NextHeader(Link& link);
  ssize_t End();
  void ShutDown() noexcept;

  std::vector<Link> links_;
  const std::string peer_;
  std::unique_ptr<Crew> crew_;
  std::vector<StreamChecksum> shares_;  // one per connection, fed by the thread reading it
  std::uint64_t received_ = 0;
  std::size_t cursor_ = 0;  // the link whose piece comes next
  bool atEnd_ = false;      // link 0 has sent its end record header
  bool done_ = false;
  bool broken_ = false;
  // A failure met after good bytes is reported by the next call: what it was, and why.
  enum class Failure { kNone, kCut, kDamaged } failure_ = Failure::kNone;
  std::string failureReason_;
  std::string error_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_FRAME_H_
