#include "net/wire/Compression.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pipetool {

// ---- PieceCompressor ----

struct PieceCompressor::Context {
  Context() : cctx(ZSTD_createCCtx()) {
    if (cctx == nullptr) {
      throw std::bad_alloc();
    }
    // The frame's checksum (4 bytes, checked as zstd decodes) turns a damaged piece into a
    // refusal at its position, where one flipped bit would otherwise expand into many wrong
    // bytes that only the stream checksum would catch, at the end.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0);
  }
  ~Context() { ZSTD_freeCCtx(cctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ZSTD_CCtx* cctx;
  int level = 0;
  std::unique_ptr<unsigned char[]> frame;
  std::size_t room = 0;
};

PieceCompressor::PieceCompressor() : context_(std::make_unique<Context>()) {}
PieceCompressor::~PieceCompressor() = default;

std::size_t PieceCompressor::Compress(const unsigned char* in, std::size_t length, int level,
                                      unsigned char* out, std::size_t capacity) {
  if (level < kMinCompressLevel || level > kMaxCompressLevel || length <= ShrinkMargin(length)) {
    return 0;
  }
  // Room for a useful frame only: zstd gives up with dstSize_tooSmall as soon as the frame
  // would not save the margin, which also spares a buffer of ZSTD_compressBound.
  const std::size_t room = std::min(capacity, length - ShrinkMargin(length));
  if (level != context_->level) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(context_->cctx, ZSTD_c_compressionLevel, level))) {
      return 0;
    }
    context_->level = level;
  }
  const std::size_t made = ZSTD_compress2(context_->cctx, out, room, in, length);
  // A failed call leaves the context mid-frame; the next frame must start from scratch.
  if (ZSTD_isError(made)) {
    ZSTD_CCtx_reset(context_->cctx, ZSTD_reset_session_only);
    return 0;
  }
  return made;
}

std::size_t PieceCompressor::Compress(const unsigned char* in, std::size_t length, int level) {
  if (length <= ShrinkMargin(length)) {
    return 0;
  }
  const std::size_t room = length - ShrinkMargin(length);
  if (room > context_->room) {
    // Not make_unique: its zeroing would cost a pass over the buffer.
    context_->frame.reset(new unsigned char[room]);  // NOLINT(cppcoreguidelines-owning-memory)
    context_->room = room;
  }
  return Compress(in, length, level, context_->frame.get(), room);
}

const unsigned char* PieceCompressor::Frame() const noexcept { return context_->frame.get(); }

// ---- PieceDecompressor ----

struct PieceDecompressor::Context {
  Context() : dctx(ZSTD_createDCtx()) {
    if (dctx == nullptr) {
      throw std::bad_alloc();
    }
  }
  ~Context() { ZSTD_freeDCtx(dctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ZSTD_DCtx* dctx;
};

PieceDecompressor::PieceDecompressor(std::size_t limit)
    : context_(std::make_unique<Context>()), limit_(limit) {}
PieceDecompressor::~PieceDecompressor() = default;

PieceFault PieceDecompressor::Decompress(const unsigned char* in, std::size_t inLength,
                                         std::size_t announcedLength, unsigned char* out,
                                         std::size_t outCapacity) {
  figure_ = 0;
  error_.clear();
  if (announcedLength == 0 || announcedLength > limit_) {
    return PieceFault::kOverLimit;
  }
  if (announcedLength > outCapacity) {
    return PieceFault::kNoRoom;
  }
  const unsigned long long size = ZSTD_getFrameContentSize(in, inLength);
  if (size == ZSTD_CONTENTSIZE_ERROR) {
    return PieceFault::kNotAFrame;
  }
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
    return PieceFault::kNoContentSize;
  }
  if (size != announcedLength) {
    figure_ = size;
    return PieceFault::kLyingSize;
  }
  const std::size_t frame = ZSTD_findFrameCompressedSize(in, inLength);
  if (ZSTD_isError(frame)) {
    return PieceFault::kTruncated;
  }
  if (frame != inLength) {
    figure_ = inLength - frame;
    return PieceFault::kTrailing;
  }
  // Into exactly the announced length: a frame whose blocks make more fails with
  // dstSize_tooSmall before it writes past it.
  const std::size_t made = ZSTD_decompressDCtx(context_->dctx, out, announcedLength, in, frame);
  if (ZSTD_isError(made)) {
    error_ = ZSTD_getErrorName(made);
    ZSTD_DCtx_reset(context_->dctx, ZSTD_reset_session_only);
    return ZSTD_getErrorCode(made) == ZSTD_error_dstSize_tooSmall ? PieceFault::kExpandsPast
                                                                  : PieceFault::kCorrupt;
  }
  if (made != announcedLength) {
    figure_ = made;
    return PieceFault::kShort;
  }
  return PieceFault::kNone;
}

std::string PieceDecompressor::Describe(PieceFault fault, std::uint64_t position,
                                        std::size_t announced) const {
  const std::string piece = "a compressed piece at " + std::to_string(position) + " ";
  const std::string bytes = std::to_string(announced) + " bytes";
  switch (fault) {
    case PieceFault::kNone:
      return piece + "is whole";
    case PieceFault::kOverLimit:
      return piece + "announces " + bytes + ", not 1 to " + std::to_string(limit_);
    case PieceFault::kNoRoom:
      return piece + "announces " + bytes + ", more than the room for it";
    case PieceFault::kNotAFrame:
      return piece + "does not start with a zstd frame";
    case PieceFault::kNoContentSize:
      return piece + "does not say its length";
    case PieceFault::kLyingSize:
      return piece + "says it holds " + std::to_string(figure_) + " bytes, not its announced " +
             bytes;
    case PieceFault::kTruncated:
      return piece + "ends inside its frame";
    case PieceFault::kTrailing:
      return piece + "has " + std::to_string(figure_) + " bytes after its frame";
    case PieceFault::kExpandsPast:
      return piece + "expands past its announced " + bytes;
    case PieceFault::kShort:
      return piece + "expands to " + std::to_string(figure_) + " bytes, not its announced " + bytes;
    case PieceFault::kCorrupt:
      break;
  }
  return piece + "is damaged (" + error_ + ")";
}

// ---- AdaptiveLevel ----

namespace {

// The ring counts as full from half up: below, the input keeps the ring low and is the limit.
constexpr double kRingFull = 0.5;
// The share of the threads' time spent compressing below which the network is the limit, and
// above which compression is.
constexpr double kNetworkBound = 0.5;
constexpr double kCompressionBound = 0.7;
// A move is taken back when the stream ran this much slower after it (noise stays inside).
constexpr double kSlower = 0.97;
// The periods a trial measures after its first.
constexpr int kTrialPeriods = 2;
// The waits of a move taken back, in periods.
constexpr int kFirstWait = 8;
constexpr int kLongestWait = 128;

}  // namespace

AdaptiveLevel::AdaptiveLevel(int start, int ceiling)
    : level_(start),
      ceiling_(std::clamp(ceiling, kMinCompressLevel, kMaxCompressLevel)),
      waitUp_(kFirstWait),
      waitDown_(kFirstWait) {
  level_ = std::clamp(level_, kRawLevel, ceiling_);
}

AdaptiveLevel::Verdict AdaptiveLevel::Judge(const LevelSample& sample) const {
  // Pieces that do not shrink go raw (the compressor's margin): compressing them only costs.
  if (level_ != kRawLevel && sample.streamBytes < sample.wireBytes + sample.wireBytes / 32) {
    return Verdict::kRaw;
  }
  if (sample.ringFill < kRingFull) {
    return Verdict::kHold;
  }
  const double busy = sample.compressSeconds / (sample.seconds * std::max(sample.threads, 1U));
  if (busy < kNetworkBound) {
    return Verdict::kUp;
  }
  return busy > kCompressionBound ? Verdict::kDown : Verdict::kHold;
}

int AdaptiveLevel::Feed(const LevelSample& sample) {
  // A period without data (a stall, a reconnection) says nothing about the levels.
  if (sample.streamBytes == 0 || sample.seconds <= 0) {
    return level_;
  }
  const double rate = static_cast<double>(sample.streamBytes) / sample.seconds;
  blockedUp_ = std::max(blockedUp_ - 1, 0);
  blockedDown_ = std::max(blockedDown_ - 1, 0);
  const Verdict verdict = Judge(sample);
  if (from_ >= 0) {
    if (verdict == Verdict::kRaw && trialPeriods_ > 0) {
      // A probe out of raw into data that still does not shrink, or data that stopped
      // shrinking: the level before, and raw from there.
      Back(level_ > from_ ? 1 : -1);
    } else {
      Settle(rate);
    }
    return level_;
  }
  periods_ = std::min(periods_ + 1, 8);
  rate_ += (rate - rate_) / periods_;
  streak_ = verdict == last_ ? streak_ + 1 : 1;
  last_ = verdict;
  if (verdict == Verdict::kRaw) {
    // Straight to raw, and out of it again only after a wait, to see whether the data changed.
    blockedUp_ = waitUp_;
    waitUp_ = std::min(2 * waitUp_, kLongestWait);
    level_ = kRawLevel;
    rate_ = 0;
    periods_ = 0;
  } else if (streak_ >= 2 && verdict == Verdict::kUp && level_ < ceiling_ && blockedUp_ == 0) {
    Move(level_ + 1, rate_);
  } else if (streak_ >= 2 && verdict == Verdict::kDown && level_ > kRawLevel && blockedDown_ == 0) {
    Move(level_ - 1, rate_);
  }
  return level_;
}

void AdaptiveLevel::Move(int to, double rate) {
  from_ = level_;
  fromRate_ = rate;
  trialPeriods_ = 0;
  trialRate_ = 0;
  level_ = to;
  streak_ = 0;
  last_ = Verdict::kHold;
}

void AdaptiveLevel::Settle(double rate) {
  ++trialPeriods_;
  if (trialPeriods_ == 1) {
    return;  // the ring still holds the effect of the level before
  }
  trialRate_ += (rate - trialRate_) / (trialPeriods_ - 1);
  if (trialPeriods_ <= kTrialPeriods) {
    return;
  }
  const int direction = level_ > from_ ? 1 : -1;
  if (trialRate_ < fromRate_ * kSlower) {
    Back(direction);
    return;
  }
  // Kept. Going straight back is what flapping is: the other way waits, longer each time the
  // level turns round; a climb or a descent goes on unhindered.
  const bool turned = kept_ == -direction;
  int& blocked = direction > 0 ? blockedDown_ : blockedUp_;
  int& wait = direction > 0 ? waitDown_ : waitUp_;
  blocked = wait;
  if (turned) {
    wait = std::min(2 * wait, kLongestWait);
  }
  kept_ = direction;
  from_ = -1;
  rate_ = trialRate_;
  periods_ = kTrialPeriods;
}

void AdaptiveLevel::Back(int direction) {
  if (direction > 0) {
    blockedUp_ = waitUp_;
    waitUp_ = std::min(2 * waitUp_, kLongestWait);
  } else {
    blockedDown_ = waitDown_;
    waitDown_ = std::min(2 * waitDown_, kLongestWait);
  }
  level_ = from_;
  rate_ = fromRate_;
  periods_ = 1;
  from_ = -1;
  streak_ = 0;
  last_ = Verdict::kHold;
}

// ---- The option ----

bool ParseCompressLevel(const char* text, CompressChoice& choice, std::string& error) {
  const std::string s = text == nullptr ? "" : text;
  if (s.empty() || s == "auto") {
    choice = CompressChoice{};
    return true;
  }
  if (s.size() <= 2 && s.find_first_not_of("0123456789") == std::string::npos && s[0] != '0') {
    const long level = std::strtol(s.c_str(), nullptr, 10);
    if (level >= kMinCompressLevel && level <= kMaxCompressLevel) {
      choice.automatic = false;
      choice.level = static_cast<int>(level);
      return true;
    }
  }
  error = "option --compress: '" + s + "' is not a level from 1 to 19 or auto";
  return false;
}

}  // namespace pipetool
