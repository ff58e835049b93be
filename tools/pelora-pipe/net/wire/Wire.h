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
// Version 6. What each side may send, in order:
//
//   sender -> receiver, on every connection:
//     'H' hello, once, first. Payload (kHelloPayload = 32 bytes):
//           0  4  magic "PLRP"
//           4  1  version (kFrameVersion)
//           5  1  checksum kind (1: XXH3-64)
//           6  1  connections of the stream, 1..kMaxStreams
//           7  1  this connection's index, 0..connections-1
//           8  8  stream id: random, the same on every connection of one stream
//          16  4  generation: 0 for the stream's first connections, counted up each time the
//                 sender sets all of them up again after a cut (a rejoin)
//          20  4  confirmation interval: the receiver confirms ('C') at least every this many
//                 bytes, so that the sender, which keeps every unconfirmed byte, has room
//          24  4  window, 1..kMaxWindow bytes: the sender never sends a byte at or past the
//                 receiver's last confirmation + window; the receiver holds that much to put
//                 the pieces back in order, and refuses a larger window (kWindow)
//          28  1  flags: 1 (kHelloCompressed) = pieces may come compressed ('Z'); any other
//                 bit is a damaged hello
//          29  3  zero (anything else is a damaged hello)
//     'D' data, a piece of the stream, any number, each at most kMaxRecord bytes. Payload:
//           0  8  the stream position of the piece's first byte
//           8  -  the bytes, at least one (see pieces, below)
//     'Z' compressed data, only when the hello says so, in place of a 'D' for any piece.
//         Payload:
//           0  8  the stream position of the piece's first byte
//           8  4  the piece's length in the stream (the bytes the frame holds), 1..kMaxRecord
//          12  -  one zstd frame with its content size (that length) and its checksum, shorter
//                 than the piece; nothing after it
//         The position, the length and every rule of pieces are those of the stream's bytes,
//         as for 'D' (the window and the end's total are checked on the announced length,
//         before the frame is read); a frame that is damaged, expands to another length, or
//         is not shorter than its piece is damage. A piece sent again is compressed again,
//         perhaps at another level, or goes as a 'D'.
//   sender -> receiver, on connection 0 only, last:
//     'E' end. Payload (kEndFixed + a message of at most kMaxMessage bytes):
//           0  8  total stream bytes
//           8  8  stream checksum: the XXH3-64 of the whole stream, in order
//          16  1  how the stream ended (EndHow): complete, stopped by a signal, input failed,
//                 stopped by the sender (kAborted: another of its outputs failed)
//          17  1  the signal's number, for kStopped (0 otherwise)
//          18  -  for kInputFailed, the input's error message; for kAborted, why the sender
//                 stopped (text, not terminated)
//
//   receiver -> sender:
//     'A' accepted: the answer to each hello the receiver takes. Payload (kAcceptPayload = 16
//         bytes):
//           0  8  where the sender resumes: 0 for generation 0; for a rejoin, how many bytes
//                 of the stream the receiver has in order and passed on (the sender sends
//                 every piece from there on again; the receiver's window starts there)
//           8  4  how long the receiver waits for a rejoin after a cut, in ms (0: it does not)
//          12  1  flags: 1 = the receiver holds the end record already (it is not sent again)
//          13  3  zero
//     'R' refused, the reason (RefuseReason) in the length field, no payload: instead of 'A',
//         never after it; the receiver then closes the connection. A hello is refused for its
//         version first, then for its checksum kind (8), then for its length (9), then for its
//         window (10). kFull is the first and only record the receiver sends on the connection,
//         in the clear even under --key (before any TLS, whatever the sender sent): it had no
//         room to set the connection up, or pushed it out before it had sent anything; the
//         sender tries again.
//     'C' confirmed, on every connection, at least every confirmation interval or kConfirmMs:
//         payload 8 bytes, the stream bytes the receiver has in order and passed on. The sender
//         frees them; it keeps everything after, to send it again after a rejoin, and its
//         window starts there. A 'C' of more than was sent, or of less than the one before it
//         on the same connection, is damage.
//     'F' delivered, length 0, on connection 0, after the end record: every output of the
//         receiver took every byte that arrived and closed without an error (and with --sync
//         had them on disk). Sent for a stopped stream too (what arrived is written). An 'F'
//         before the sender has sent the end record (or, on a rejoin, before the receiver said
//         it holds it) is damage.
//     'W' not delivered, on connection 0, instead of 'F' and possibly before the end record:
//         an output of the receiver failed; the payload (at most kMaxMessage bytes) is its
//         message. The receiver closes the stream after it.
//
//   both ways, on any connection, any number after the hellos:
//     'K' keepalive, length 0: the peer is alive and has nothing else to send (--timeout).
//
// Pieces. The sender cuts the stream into pieces and sends each once on whichever connection
// is free, in any order across the connections. The receiver puts them back in order by their
// position. It holds [delivered, delivered + window), where `delivered` is what it has passed
// on (and confirms); a piece is damage when it starts before the bytes in order so far (sent
// twice), overlaps a piece held or being read (sent twice), reaches past delivered + window
// (past the window), or past the end record's total. The end record goes out on connection 0
// once every piece is out; the stream is whole when the bytes in order reach its total. A
// rejoin: the receiver drops what it holds past the bytes it has passed on, and names their
// end in its 'A'; the sender sends every piece from there on again, over whichever new
// connections take them.
//
// Version 5 had rounds: each Write of the sender was one data record on every connection in
// index order, without a position, read by the receiver in the same order; its hello had no
// window and no flags (24 bytes), no 'Z', and no refusal kWindow.
// Version 4 had no refusals kFull, kChecksum and kHelloLength (a busy listener closed the
// connection; another checksum kind or hello length was refused as another version), no end
// kAborted, and a receiver taking another stream could send 'A' before its 'R'.
// Version 3 had a 16-byte hello, an 'A' without payload, no 'C' and no rejoin, and a checksum
// of the connections' shares. Version 2 had no 'K' or 'W', an end record without how or
// message (16 bytes), and 'F' sent as soon as the end record had been read.
//
#ifndef PELORA_PIPE_NET_WIRE_WIRE_H_
#define PELORA_PIPE_NET_WIRE_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pipetool {

constexpr std::size_t kRecordHeader = 8;
constexpr std::uint8_t kFrameVersion = 6;
constexpr std::uint8_t kChecksumXxh3 = 1;
constexpr unsigned kMaxStreams = 16;
constexpr unsigned char kMagic[4] = {'P', 'L', 'R', 'P'};
// A data record never needs to be longer; a longer one means a damaged header.
constexpr std::uint32_t kMaxRecord = std::uint32_t{1} << 30;
// The largest window a receiver takes (Hello::window), and the position before a piece's bytes.
constexpr std::uint32_t kMaxWindow = std::uint32_t{1} << 30;
constexpr std::size_t kPiecePosition = 8;

enum class RecordType : std::uint8_t {
  kHello = 'H',
  kData = 'D',
  kEnd = 'E',
  kAccepted = 'A',
  kDelivered = 'F',
  kUndelivered = 'W',
  kRefused = 'R',
  kKeepalive = 'K',
  kConfirmed = 'C',
  kCompressed = 'Z',
};

// Why a receiver refuses a stream ('R' record).
// kUnknownStream: a rejoin for a stream this receiver does not have (it was started again);
// kBusy: a new stream while this receiver takes one; kStopped: a rejoin for a stream this
// receiver has given up (it was stopped); kFull: every slot for connections being set up is
// taken (by strangers, say), whatever the stream: try again shortly; kChecksum: a hello of this
// version with a checksum kind this receiver does not know; kHelloLength: a hello of this
// version and checksum kind with another length; kWindow: a window of 0 or over kMaxWindow. A
// sender takes a reason it does not know for kVersion.
enum class RefuseReason : std::uint32_t {
  kVersion = 1,
  kNeedsKey = 2,
  kRaw = 3,
  kUnknownStream = 4,
  kBusy = 5,
  kStopped = 6,
  kFull = 7,
  kChecksum = 8,
  kHelloLength = 9,
  kWindow = 10,
};

struct RecordHeader {
  RecordType type = RecordType::kData;
  std::uint32_t length = 0;
};

void EncodeRecordHeader(const RecordHeader& header, unsigned char out[kRecordHeader]) noexcept;
// False if the bytes are not a record header (unknown type, non-zero padding).
bool DecodeRecordHeader(const unsigned char in[kRecordHeader], RecordHeader& header) noexcept;

// The hello's payload.
constexpr std::size_t kHelloPayload = 32;
constexpr std::uint8_t kHelloCompressed = 1;
// A compressed piece's payload before its frame: the position and the piece's length.
constexpr std::size_t kCompressedPrefix = kPiecePosition + 4;
struct Hello {
  unsigned streams = 1;        // connections of the stream, 1..kMaxStreams
  unsigned index = 0;          // this connection's place among them
  std::uint64_t streamId = 0;  // the same on all of them, different for every stream
  std::uint32_t generation = 0;
  std::uint32_t confirmEvery = 0;                  // bytes
  std::uint32_t window = std::uint32_t{16} << 20;  // bytes, 1..kMaxWindow
  bool compressed = false;                         // pieces may come as 'Z'
};

// The answer to a hello.
constexpr std::size_t kAcceptPayload = 16;
struct Acceptance {
  std::uint64_t position = 0;
  std::uint32_t resumeMs = 0;
  bool ended = false;
  bool refused = false;  // not on the wire: the receiver answered 'R' instead
  bool full = false;     // not on the wire: with the reason kFull
};

// The confirmation record's payload, and the longest the receiver goes without one while
// bytes arrive.
constexpr std::size_t kConfirmPayload = 8;
constexpr int kConfirmMs = 100;

// The end record's payload.
// kAborted: the sender stopped the stream before its end because another of its outputs
// failed; the message says why.
enum class EndHow : std::uint8_t { kComplete = 0, kStopped = 1, kInputFailed = 2, kAborted = 3 };
constexpr std::size_t kEndFixed = 18;
// The longest message an end or a 'W' record carries; longer ones are cut.
constexpr std::size_t kMaxMessage = 1024;
struct EndRecord {
  std::uint64_t bytes = 0;
  std::uint64_t checksum = 0;
  EndHow how = EndHow::kComplete;
  int signal = 0;       // kStopped: the signal's number
  std::string message;  // kInputFailed: the input's message; kAborted: why the sender stopped
};
// The payload, kEndFixed bytes and the message.
std::vector<unsigned char> EncodeEnd(const EndRecord& end);
// False if the payload is not an end record (too short or long, an unknown `how`, a signal
// or a message where `how` has none).
bool DecodeEnd(const unsigned char* in, std::size_t length, EndRecord& end);

// Big-endian integers of `bytes` bytes (at most 8).
void PutBig(unsigned char* out, std::uint64_t value, int bytes) noexcept;
std::uint64_t GetBig(const unsigned char* in, int bytes) noexcept;

// True if the first bytes of a connection look like a TLS handshake (a sender with --key).
bool LooksLikeTls(const unsigned char* bytes, std::size_t length) noexcept;
// True if they start a framed pelora-pipe stream.
bool LooksLikeHello(const unsigned char* bytes, std::size_t length) noexcept;

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_WIRE_WIRE_H_
