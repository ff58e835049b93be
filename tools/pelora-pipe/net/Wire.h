// Wire: the bytes between two pelora-pipes, and nothing else. Any change to what this file
// describes needs a new kFrameVersion, and a receiver refuses a version it does not speak.
//
// Layers. Under --key each TCP connection carries TLS 1.3 (Tls.h) and the records below travel
// inside it; without it they travel in the clear. --raw has no records at all: the stream's
// bytes as they come, on one connection, with no way to tell a whole stream from a cut one.
//
// Records. Every unit on a connection is a record:
//
//   offset  size  field
//   0       1     type, one of RecordType (an ASCII letter)
//   1       3     zero (a receiver rejects anything else as damage)
//   4       4     length, unsigned, big endian: the payload's size, or for 'R' the reason
//   8       len   payload
//
// Version 2. What each side may send, in order:
//
//   sender -> receiver, on every connection:
//     'H' hello, once, first. Payload (kHelloPayload = 16 bytes):
//           0  4  magic "PLRP"
//           4  1  version (kFrameVersion)
//           5  1  checksum kind (1: XXH3-64)
//           6  1  connections of the stream, 1..kMaxStreams
//           7  1  this connection's index, 0..connections-1
//           8  8  stream id: random, the same on every connection of one stream
//     'D' data, any number, each at most kMaxRecord bytes: the next bytes of this
//         connection's share (see rounds, below); a piece may be empty.
//   sender -> receiver, on connection 0 only, last:
//     'E' end. Payload (kEndPayload = 16 bytes): 0 8 total stream bytes, 8 8 stream checksum
//         (the XXH3-64 of the big-endian XXH3-64s of each connection's share, in index order).
//
//   receiver -> sender:
//     'A' accepted, length 0: the answer to each hello the receiver takes.
//     'R' refused, the reason (RefuseReason) in the length field, no payload: instead of 'A';
//         the receiver then closes the connection.
//     'F' verified, length 0, on connection 0: the end record matched what arrived.
//
// Rounds. With N connections the sender cuts each run of its ring into N consecutive pieces
// (the last may be shorter or empty) and sends piece k as one 'D' record on connection k. The
// receiver takes the pieces in the same order, so the stream is the concatenation of the
// records in round-robin order. No data record is sent before every hello is accepted.
//
// Refusal of other versions: a receiver that reads a hello with another version or checksum
// kind answers 'R' kVersion, and the sender reports that the receiver speaks another version.
#ifndef PELORA_PIPE_NET_WIRE_H_
#define PELORA_PIPE_NET_WIRE_H_

#include <cstddef>
#include <cstdint>

namespace pipetool {

constexpr std::size_t kRecordHeader = 8;
constexpr std::uint8_t kFrameVersion = 2;
constexpr std::uint8_t kChecksumXxh3 = 1;
constexpr unsigned kMaxStreams = 16;
constexpr unsigned char kMagic[4] = {'P', 'L', 'R', 'P'};
// A data record never needs to be longer; a longer one means a damaged header.
constexpr std::uint32_t kMaxRecord = std::uint32_t{1} << 30;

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

// Big-endian integers of `bytes` bytes (at most 8).
void PutBig(unsigned char* out, std::uint64_t value, int bytes) noexcept;
std::uint64_t GetBig(const unsigned char* in, int bytes) noexcept;

// True if the first bytes of a connection look like a TLS handshake (a sender with --key).
bool LooksLikeTls(const unsigned char* bytes, std::size_t length) noexcept;
// True if they start a framed pelora-pipe stream.
bool LooksLikeHello(const unsigned char* bytes, std::size_t length) noexcept;

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_WIRE_H_
