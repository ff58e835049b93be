// Compression: the zstd building blocks of compressed pieces on the wire. Each piece of the
// stream is one zstd frame of its own, with its uncompressed length in the frame header, so
// that any thread can compress or decompress any piece and a piece sent again is compressed
// again. A piece that does not shrink by a useful margin travels raw. Each frame carries
// zstd's checksum of its content (4 bytes), so a damaged piece is refused where it is, not
// expanded into wrong bytes.
//
// PieceCompressor and PieceDecompressor each hold a zstd context made once: one per thread,
// never shared. AdaptiveLevel is the level controller of --compress=auto; one per stream.
#ifndef PELORA_PIPE_NET_WIRE_COMPRESSION_H_
#define PELORA_PIPE_NET_WIRE_COMPRESSION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pipetool {

// zstd's normal levels; 0 means "send raw" where a level is chosen (AdaptiveLevel).
constexpr int kRawLevel = 0;
constexpr int kMinCompressLevel = 1;
constexpr int kMaxCompressLevel = 19;

// What a compressed piece must save to be sent compressed: a 32nd of it, and at least 256
// bytes. A piece that saves less is data that does not compress (already compressed or
// encrypted): its frame is mostly zstd's stored blocks, and sending it raw spares the receiver
// a pass over it. On small pieces the 256 bytes cover the frame's header and checksum, the
// record's uncompressed length and the set-up of a frame at both ends.
constexpr std::size_t ShrinkMargin(std::size_t length) noexcept {
  return length / 32 > 256 ? length / 32 : 256;
}

// Compresses pieces, one zstd frame each. Made and used by one thread.
class PieceCompressor {
 public:
  // Throws std::bad_alloc when zstd cannot make its context.
  PieceCompressor();
  ~PieceCompressor();
  PieceCompressor(const PieceCompressor&) = delete;
  PieceCompressor& operator=(const PieceCompressor&) = delete;

  // Compresses `in[0, length)` at `level` (kMinCompressLevel..kMaxCompressLevel) into one frame
  // with its content size in the header, in the compressor's own buffer (grown to the longest
  // piece, never cleared, so a thread allocates once): the frame's length when it is at least
  // ShrinkMargin(length) shorter than the piece, and the caller sends Frame(), flagged
  // compressed; 0 when the piece is to travel raw: it does not shrink enough, the level is
  // kRawLevel or outside zstd's, or zstd failed. The frame stays at Frame() until the next call.
  std::size_t Compress(const unsigned char* in, std::size_t length, int level);
  const unsigned char* Frame() const noexcept;

  // As above into a caller's buffer of `capacity` bytes (any size; a piece is worth compressing
  // only into length - ShrinkMargin(length) bytes, so more is never used).
  std::size_t Compress(const unsigned char* in, std::size_t length, int level, unsigned char* out,
                       std::size_t capacity);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Why a compressed piece was refused; kNone when it was whole.
enum class PieceFault {
  kNone,
  kOverLimit,      // the announced length is 0 or over the decompressor's limit
  kNoRoom,         // the announced length is over the caller's room
  kNotAFrame,      // no zstd frame header (damaged magic or header)
  kNoContentSize,  // the frame header does not say how long the piece is
  kLyingSize,      // the frame header's length is not the announced one
  kTruncated,      // the frame ends before its last block
  kTrailing,       // bytes follow the frame
  kExpandsPast,    // the blocks expand past the announced length (a decompression bomb)
  kShort,          // the blocks expand to less than the announced length
  kCorrupt,        // zstd found the blocks damaged
};

// Decompresses pieces made by PieceCompressor, refusing anything else without allocating:
// it writes only into the caller's buffer. Made and used by one thread.
class PieceDecompressor {
 public:
  // `limit`: the longest piece a record may announce (Wire.h's kMaxRecord). Throws
  // std::bad_alloc when zstd cannot make its context.
  explicit PieceDecompressor(std::size_t limit);
  ~PieceDecompressor();
  PieceDecompressor(const PieceDecompressor&) = delete;
  PieceDecompressor& operator=(const PieceDecompressor&) = delete;

  // Decompresses the frame `in[0, inLength)` that the record announces as `announcedLength`
  // bytes of the stream into `out[0, announcedLength)`; `outCapacity` is the room at `out`.
  // kNone when it was exactly one whole frame of exactly that length; otherwise the fault,
  // checked in the order of PieceFault's list (the length and the header before any block is
  // decoded), and `out` may hold part of the piece.
  PieceFault Decompress(const unsigned char* in, std::size_t inLength, std::size_t announcedLength,
                        unsigned char* out, std::size_t outCapacity);

  // The length the last refused frame's header gave (kLyingSize), or the bytes after its frame
  // (kTrailing); zstd's name of the error (kCorrupt) is in LastError().
  std::uint64_t LastFigure() const noexcept { return figure_; }
  const std::string& LastError() const noexcept { return error_; }

  // One line for the damage report, e.g. "a compressed piece at 1048576 expands past its
  // announced 1048576 bytes": `position` is the piece's stream position, `announced` its
  // announced length, the figures those of the last refusal.
  std::string Describe(PieceFault fault, std::uint64_t position, std::size_t announced) const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  std::size_t limit_;
  std::uint64_t figure_ = 0;
  std::string error_;
};

// One period of a compressed stream as the sender saw it, for AdaptiveLevel::Feed.
struct LevelSample {
  double seconds = 0;             // the period's length (wall clock), > 0
  unsigned threads = 1;           // the threads that compress (the connections' threads)
  double ringFill = 0;            // how full the sender's ring was, 0..1 (mean, or at the end)
  std::uint64_t streamBytes = 0;  // bytes of the stream sent in the period
  std::uint64_t wireBytes = 0;    // the bytes that carried them (compressed or raw pieces)
  double compressSeconds = 0;     // the time the threads spent compressing, summed over them
};

// The level of --compress=auto: it follows what holds the stream back, as `zstd --adapt` does.
// Fed a sample every period (a tenth of a second or so), it says the level for the next one:
//  - the ring is not full: the input is the limit, nothing to win; the level stays;
//  - the ring is full and the threads spend under half their time compressing: the network is
//    the limit; one level up (less on the wire per byte of the stream), up to the ceiling;
//  - the ring is full and the threads spend over 70 % of it compressing: compression is the
//    limit; one level down, down to raw;
//  - the pieces do not shrink (by a 32nd overall): raw at once.
// A verdict must hold for two periods before a move, and each move is a trial: the stream's
// rate over the two periods after it (the first is left out, the ring takes it to respond) is
// set against the rate before. A move that made the stream slower by 3 % is taken back; a move
// taken back, and the way back from a move kept, wait before they are tried again (8 periods,
// doubling up to 128 with each move taken back and each turn of the level). So the level does
// not flap, and raw is left now and then to follow a change of the data or of the link. Pure
// arithmetic: no clock, no system call; one stream's sender thread calls it.
class AdaptiveLevel {
 public:
  // Starts at `start` (kRawLevel..ceiling) and never goes above `ceiling` (1..19).
  explicit AdaptiveLevel(int start = 1, int ceiling = kMaxCompressLevel);

  // Takes the period just ended, at the level Level() said; returns the level for the next one.
  int Feed(const LevelSample& sample);
  int Level() const noexcept { return level_; }

 private:
  enum class Verdict { kHold, kUp, kDown, kRaw };
  Verdict Judge(const LevelSample& sample) const;
  void Settle(double rate);
  void Move(int to, double rate);
  void Back(int direction);

  int level_;
  int ceiling_;
  // The trial of the last move: the level it left, the rate there, the periods measured since.
  int from_ = -1;
  double fromRate_ = 0;
  int trialPeriods_ = 0;
  double trialRate_ = 0;
  // The rate at this level since it was taken (a mean of its periods).
  double rate_ = 0;
  int periods_ = 0;
  // The verdict of the last periods and how many in a row.
  Verdict last_ = Verdict::kHold;
  int streak_ = 0;
  // Back-off of a move taken back: periods until it may be tried again, and the next wait.
  int blockedUp_ = 0;
  int blockedDown_ = 0;
  int waitUp_;
  int waitDown_;
  // The direction of the last move kept (1 up, -1 down, 0 none yet).
  int kept_ = 0;
};

// The value of --compress: "auto" or empty (the default when no value is given) is automatic;
// otherwise a level from 1 to 19.
struct CompressChoice {
  bool automatic = true;
  int level = 0;  // when not automatic
};

// Parses `text` into `choice`. False, with `error` set ("option --compress: 'x' is not a level
// from 1 to 19 or auto"), on anything else. Any thread.
bool ParseCompressLevel(const char* text, CompressChoice& choice, std::string& error);

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_WIRE_COMPRESSION_H_
