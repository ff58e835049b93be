// PipeFrame: the stream between two pelora-pipes, framed so that the receiver can tell a whole
// stream from a cut or damaged one.
//
// Every unit on the wire is a record: an 8-byte header (a type byte, three zero bytes, a
// 32-bit big-endian length) and `length` payload bytes.
//
//   sender -> receiver   'H' hello: magic "PLRP", version, checksum kind (both must agree)
//                        'D' data: the next `length` bytes of the stream
//                        'E' end: total bytes (64 bits) and the XXH3-64 of the whole stream
//   receiver -> sender   'A' accepted (after the hello), 'F' verified (after the end), or
//                        'R' refused, with a reason code in the length field
//
// The sender writes no data before the receiver has accepted, and reports success only once the
// receiver has verified the end record, so a sender whose receiver vanished fails. Data moves
// between the caller's buffer (the ring) and the transport without a copy: a data record's
// header goes out with its payload in one writev, and payload is read into the caller's buffer.
//
// FrameSender and FrameReceiver each serve one connection, and each call is made by one thread
// at a time: Start, then Write (or Read) as often as needed, then Finish. Their Write and Read
// behave like write(2) and read(2) (EINTR: call again). Failures describe themselves in Error().
#ifndef PELORA_TOOLS_PIPEFRAME_H_
#define PELORA_TOOLS_PIPEFRAME_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "PipeTransport.h"

namespace pipetool {

constexpr std::size_t kRecordHeader = 8;
constexpr std::uint8_t kFrameVersion = 1;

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

// The hello's payload: magic, version, checksum kind.
constexpr std::size_t kHelloPayload = 8;
// The end record's payload: byte count and checksum, big endian.
constexpr std::size_t kEndPayload = 16;
void EncodeEnd(std::uint64_t bytes, std::uint64_t checksum,
               unsigned char out[kEndPayload]) noexcept;
void DecodeEnd(const unsigned char in[kEndPayload], std::uint64_t& bytes,
               std::uint64_t& checksum) noexcept;

// The XXH3-64 of a stream, fed a piece at a time.
class StreamChecksum {
 public:
  StreamChecksum();
  ~StreamChecksum();
  StreamChecksum(const StreamChecksum&) = delete;
  StreamChecksum& operator=(const StreamChecksum&) = delete;
  void Update(const void* data, std::size_t length) noexcept;
  std::uint64_t Value() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class FrameSender {
 public:
  // Sends over `transport`, which the caller keeps alive; `peer` names it in messages.
  FrameSender(Transport& transport, std::string peer);

  // Sends the hello and waits (bounded by the socket's receive timeout, if set) for the answer.
  bool Start();
  // Sends the first bytes of `data` as data; > 0 bytes of it sent, or -1 (errno EINTR: call
  // again with the rest).
  ssize_t Write(const void* data, std::size_t length);
  // Sends the end record and waits for the receiver to confirm the stream. Interrupted waits
  // return false with errno EINTR: call again.
  bool Finish();

  std::uint64_t BytesSent() const noexcept { return sent_; }
  const std::string& Error() const noexcept { return error_; }

 private:
  bool SendRecord(const RecordHeader& header, const unsigned char* payload, std::size_t length);
  bool ReadAnswer(RecordHeader& answer);
  bool Fail(const std::string& message);

  Transport& transport_;
  const std::string peer_;
  StreamChecksum checksum_;
  std::uint64_t sent_ = 0;
  std::size_t recordLeft_ = 0;  // payload of the current data record still to send
  std::size_t headerSent_ = 0;  // of the current data record's header
  unsigned char header_[kRecordHeader] = {};
  bool endSent_ = false;
  std::string error_;
};

class FrameReceiver {
 public:
  FrameReceiver(Transport& transport, std::string peer);

  // Reads the hello and answers it. False if the peer is not a pelora-pipe of this version.
  bool Start();
  // Reads stream bytes into `into`: > 0 bytes, 0 at the verified end (after the 'F' answer is
  // sent), -1 with errno EINTR (call again) or EPROTO (Error() says: "stream ended after N bytes
  // without its end record", "checksum mismatch ...").
  ssize_t Read(void* into, std::size_t capacity);

  std::uint64_t BytesReceived() const noexcept { return received_; }
  const std::string& Error() const noexcept { return error_; }

 private:
  // Reads the rest of `length` bytes into `into` (progress kept in `have`): 1 done, 0 the stream
  // ended first, -1 a failure or interruption.
  int ReadExactly(unsigned char* into, std::size_t length, std::size_t& have);
  ssize_t Fail(const std::string& message);
  bool FailStart(const std::string& message);
  std::string Cut() const;

  Transport& transport_;
  const std::string peer_;
  StreamChecksum checksum_;
  std::uint64_t received_ = 0;
  std::size_t recordLeft_ = 0;
  unsigned char header_[kRecordHeader] = {};
  std::size_t headerHave_ = 0;
  unsigned char end_[kEndPayload] = {};
  std::size_t endHave_ = 0;
  bool inEnd_ = false;
  bool done_ = false;
  std::string error_;
};

// Sends a refusal record with `reason`, for a receiver that will not take the stream.
void SendRefusal(Transport& transport, RefuseReason reason);

// True if the first bytes of a connection look like a TLS handshake (a sender with --key).
bool LooksLikeTls(const unsigned char* bytes, std::size_t length) noexcept;
// True if they start a framed pelora-pipe stream.
bool LooksLikeHello(const unsigned char* bytes, std::size_t length) noexcept;

}  // namespace pipetool

#endif  // PELORA_TOOLS_PIPEFRAME_H_
