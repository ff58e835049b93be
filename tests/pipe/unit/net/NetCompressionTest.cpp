// The compressed pieces (net/wire/Compression.h): round trips, the raw decision, every refusal of
// the decompressor, the level controller of --compress=auto and the option's value.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "net/wire/Compression.h"

namespace {

using nettest::SeededBytes;
using pipetool::AdaptiveLevel;
using pipetool::CompressChoice;
using pipetool::LevelSample;
using pipetool::ParseCompressLevel;
using pipetool::PieceCompressor;
using pipetool::PieceDecompressor;
using pipetool::PieceFault;
using Bytes = std::vector<unsigned char>;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kLimit = std::size_t{1} << 30;  // Wire.h's kMaxRecord

// Text-like bytes: words of a small vocabulary, as a tar of sources or logs holds.
Bytes Words(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {"stream ", "piece ",    "ring ", "the ", "of ",
                                       "zstd ",   "#include ", "\n",    "int ", "return ",
                                       "std::",   "buffer ",   "0x1f ", "{ ",   "} "};
  std::mt19937 random(seed);
  Bytes bytes;
  bytes.reserve(n + 16);
  while (bytes.size() < n) {
    const char* word = kWords[random() % (sizeof kWords / sizeof kWords[0])];
    bytes.insert(bytes.end(), word, word + std::char_traits<char>::length(word));
  }
  bytes.resize(n);
  return bytes;
}

// Random and text bytes in turns of 1 KiB.
Bytes Mixed(std::size_t n, std::uint32_t seed) {
  const Bytes noise = SeededBytes(n, seed);
  Bytes bytes = Words(n, seed + 1);
  for (std::size_t at = 0; at < n; at += 2048) {
    std::copy_n(noise.begin() + static_cast<std::ptrdiff_t>(at),
                std::min<std::size_t>(1024, n - at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return bytes;
}

// Compresses `piece` into `frame` (emptied when it is to travel raw): whether it shrank.
bool Shrink(PieceCompressor& c, const Bytes& piece, int level, Bytes& frame) {
  const std::size_t made = c.Compress(piece.data(), piece.size(), level);
  frame.assign(c.Frame(), c.Frame() + made);
  return made != 0;
}

// Decompresses `frame` as a piece of `announced` bytes into a buffer of exactly that size.
PieceFault Expand(PieceDecompressor& d, const Bytes& frame, std::size_t announced, Bytes& out) {
  out.assign(announced, 0);
  return d.Decompress(frame.data(), frame.size(), announced, out.data(), out.size());
}

TEST(NetCompressionTest, PiecesRoundTripOrTravelRaw) {
  struct Case {
    const char* kind;
    Bytes (*make)(std::size_t, std::uint32_t);
    bool shrinks;  // from a few KiB up
  };
  const Case cases[] = {
      {"words", Words, true},
      {"zeros", [](std::size_t n, std::uint32_t) { return Bytes(n, 0); }, true},
      {"random", SeededBytes, false},
      {"mixed", Mixed, true},
  };
  const std::size_t sizes[] = {1, 200, 257, 300, 4096, 65536, kMiB + 4097};
  PieceCompressor compressor;
  PieceDecompressor decompressor(kLimit);
  Bytes frame;
  Bytes back;
  for (const Case& c : cases) {
    for (std::size_t n : sizes) {
      const Bytes piece = c.make(n, static_cast<std::uint32_t>(n));
      // The slower level on the smaller pieces only, to keep the test quick under valgrind.
      for (int level : {1, 3, n <= 65536 ? 9 : 2}) {
        SCOPED_TRACE(std::string(c.kind) + " of " + std::to_string(n) + " at level " +
                     std::to_string(level));
        const bool compressed = Shrink(compressor, piece, level, frame);
        if (n >= 4096) {
          EXPECT_EQ(compressed, c.shrinks);
        }
        if (!compressed) {
          EXPECT_TRUE(frame.empty());
          continue;
        }
        EXPECT_LE(frame.size() + pipetool::ShrinkMargin(n), n);
        EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), n);
        ASSERT_EQ(Expand(decompressor, frame, n, back), PieceFault::kNone)
            << decompressor.LastError();
        EXPECT_TRUE(back == piece);
      }
    }
  }
}

TEST(NetCompressionTest, RawWithoutALevelOrRoomForAUsefulFrame) {
  PieceCompressor compressor;
  const Bytes piece = Words(65536, 5);
  Bytes frame;
  for (int level : {pipetool::kRawLevel, -1, 20}) {
    EXPECT_FALSE(Shrink(compressor, piece, level, frame)) << level;
  }
  // A buffer too short for the frame: raw, and the context is whole for the next piece.
  Bytes small(64);
  EXPECT_EQ(compressor.Compress(piece.data(), piece.size(), 1, small.data(), small.size()), 0U);
  Bytes large(ZSTD_compressBound(piece.size()));
  const std::size_t made =
      compressor.Compress(piece.data(), piece.size(), 1, large.data(), large.size());
  ASSERT_GT(made, 0U);
  large.resize(made);
  PieceDecompressor decompressor(kLimit);
  Bytes back;
  EXPECT_EQ(Expand(decompressor, large, piece.size(), back), PieceFault::kNone);
  EXPECT_TRUE(back == piece);
}

// A frame made by zstd itself with the given content-size flag.
Bytes ZstdFrame(const Bytes& piece, bool contentSize) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, contentSize ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  Bytes frame(ZSTD_compressBound(piece.size()));
  const std::size_t made =
      ZSTD_compress2(cctx, frame.data(), frame.size(), piece.data(), piece.size());
  ZSTD_freeCCtx(cctx);
  frame.resize(ZSTD_isError(made) ? 0 : made);
  return frame;
}

// A frame of `total` zeros with its length in the header, made 64 KiB at a time so that the
// test holds no buffer of that size.
Bytes ZerosFrame(std::size_t total) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setPledgedSrcSize(cctx, total);
  const Bytes zeros(65536, 0);
  Bytes frame(kMiB);
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  for (std::size_t fed = 0; fed < total; fed += zeros.size()) {
    ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
    const ZSTD_EndDirective end = fed + zeros.size() >= total ? ZSTD_e_end : ZSTD_e_continue;
    while (in.pos < in.size || end == ZSTD_e_end) {
      const std::size_t left = ZSTD_compressStream2(cctx, &out, &in, end);
      if (ZSTD_isError(left) || (end == ZSTD_e_end && left == 0)) {
        break;
      }
    }
  }
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  return frame;
}

// Rewrites the content size of a frame's header (a 4-byte field) to `length`.
void LieAboutLength(Bytes& frame, std::uint32_t length) {
  const unsigned char descriptor = frame[4];
  ASSERT_EQ(descriptor >> 6, 2) << "not a 4-byte content size";
  const bool singleSegment = (descriptor & 0x20) != 0;
  const std::size_t dictionary[] = {0, 1, 2, 4};
  const std::size_t at = 5 + (singleSegment ? 0 : 1) + dictionary[descriptor & 3];
  for (std::size_t i = 0; i < 4; ++i) {
    frame[at + i] = static_cast<unsigned char>(length >> (8 * i));
  }
}

long PeakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(NetCompressionTest, DamagedAndHostileFramesAreRefusedWithTheirLine) {
  const Bytes piece = Words(100000, 9);
  PieceCompressor compressor;
  Bytes good;
  ASSERT_TRUE(Shrink(compressor, piece, 3, good));
  Bytes trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
  const Bytes truncated(good.begin(), good.end() - 3);
  Bytes flipped = good;
  flipped[flipped.size() / 2] ^= 0x10;
  Bytes notAFrame = good;
  notAFrame[0] ^= 0xff;
  const Bytes bomb = ZerosFrame(64 * kMiB);
  Bytes lyingBomb = bomb;
  LieAboutLength(lyingBomb, kMiB);
  struct Case {
    const char* name;
    const Bytes& frame;
    std::size_t announced;
    PieceFault fault;
    std::string line;
  };
  const std::string at = "a compressed piece at 5000 ";
  const Case cases[] = {
      {"whole", good, piece.size(), PieceFault::kNone, at + "is whole"},
      {"no content size", ZstdFrame(piece, false), piece.size(), PieceFault::kNoContentSize,
       at + "does not say its length"},
      {"announced short", good, piece.size() - 1, PieceFault::kLyingSize,
       at + "says it holds 100000 bytes, not its announced 99999 bytes"},
      {"64 MiB of zeros as 1 MiB", bomb, kMiB, PieceFault::kLyingSize,
       at + "says it holds 67108864 bytes, not its announced 1048576 bytes"},
      {"a header that lies", lyingBomb, kMiB, PieceFault::kExpandsPast,
       at + "expands past its announced 1048576 bytes"},
      {"trailing bytes", trailing, piece.size(), PieceFault::kTrailing,
       at + "has 5 bytes after its frame"},
      {"truncated", truncated, piece.size(), PieceFault::kTruncated, at + "ends inside its frame"},
      {"flipped byte", flipped, piece.size(), PieceFault::kCorrupt, ""},
      {"not a frame", notAFrame, piece.size(), PieceFault::kNotAFrame,
       at + "does not start with a zstd frame"},
      {"empty", Bytes(), piece.size(), PieceFault::kNotAFrame, ""},
      {"nothing announced", good, 0, PieceFault::kOverLimit,
       at + "announces 0 bytes, not 1 to 1073741824"},
  };
  PieceDecompressor decompressor(kLimit);
  Bytes out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = PeakKib();
    EXPECT_EQ(Expand(decompressor, c.frame, c.announced, out), c.fault);
    const std::string line = decompressor.Describe(c.fault, 5000, c.announced);
    if (!c.line.empty()) {
      EXPECT_EQ(line, c.line);
    } else if (c.fault == PieceFault::kCorrupt) {
      EXPECT_EQ(line.rfind(at + "is damaged (", 0), 0U) << line;
    }
    // Nothing near the frames' 64 MiB was touched: at most the 1 MiB buffer and some slack.
    EXPECT_LT(PeakKib() - before, 16 * 1024);
  }
  // The decompressor is whole after every refusal.
  EXPECT_EQ(Expand(decompressor, good, piece.size(), out), PieceFault::kNone);
  EXPECT_TRUE(out == piece);
}

TEST(NetCompressionTest, AnnouncedLengthsPastTheLimitOrTheRoomAreRefusedFirst) {
  const Bytes piece = Words(5000, 2);
  PieceCompressor compressor;
  Bytes frame;
  ASSERT_TRUE(Shrink(compressor, piece, 1, frame));
  PieceDecompressor decompressor(kLimit);
  Bytes out(16);
  // Checked before the frame is looked at, so no buffer of the announced size ever exists.
  EXPECT_EQ(decompressor.Decompress(frame.data(), frame.size(), kLimit + 1, out.data(), kLimit + 1),
            PieceFault::kOverLimit);
  EXPECT_EQ(decompressor.Describe(PieceFault::kOverLimit, 0, kLimit + 1),
            "a compressed piece at 0 announces 1073741825 bytes, not 1 to 1073741824");
  EXPECT_EQ(
      decompressor.Decompress(frame.data(), frame.size(), piece.size(), out.data(), out.size()),
      PieceFault::kNoRoom);
  PieceDecompressor small(4096);
  EXPECT_EQ(small.Decompress(frame.data(), frame.size(), piece.size(), out.data(), kLimit),
            PieceFault::kOverLimit);
}

TEST(NetCompressionTest, AFlippedBitIsRefusedOrChangesNothing) {
  // Some bits of a frame do not count (the padding of an entropy-coded stream): the frame's
  // checksum holds every other flip back, so the piece comes out whole or not at all.
  const Bytes piece = Mixed(3000, 4);
  PieceCompressor compressor;
  Bytes good;
  ASSERT_TRUE(Shrink(compressor, piece, 1, good));
  PieceDecompressor decompressor(kLimit);
  Bytes out;
  std::size_t refused = 0;
  std::size_t flips = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (const unsigned bit : {0x01U, 0x10U, 0x80U}) {
      Bytes damaged = good;
      damaged[i] = static_cast<unsigned char>(damaged[i] ^ bit);
      ++flips;
      if (Expand(decompressor, damaged, piece.size(), out) != PieceFault::kNone) {
        ++refused;
      } else {
        EXPECT_TRUE(out == piece) << "byte " << i << " bit " << bit << " gave wrong bytes";
      }
    }
  }
  EXPECT_GT(refused, flips * 9 / 10);
}

// ---- The level controller ----

// A sender as a model: per level, what one thread compresses per second and the ratio the
// pieces get. Levels 1, 3, 6 and 9 are bench/compress.cpp's figures on a tar of /usr/include
// (CPU time of one core); the others are filled in between and below.
struct Data {
  const char* name;
  double speed[20];  // bytes per second per thread; [0] unused
  double ratio[20];
};

constexpr double kMB = 1e6;
const Data kTar = {"tar",
                   {0,         690 * kMB, 610 * kMB, 548 * kMB, 400 * kMB, 260 * kMB, 186 * kMB,
                    160 * kMB, 140 * kMB, 123 * kMB, 70 * kMB,  60 * kMB,  50 * kMB,  40 * kMB,
                    30 * kMB,  20 * kMB,  12 * kMB,  8 * kMB,   5 * kMB,   3 * kMB},
                   {1,   6.86, 7.3, 7.73, 8.0, 8.4,  8.8, 8.9, 9.0, 9.06,
                    9.1, 9.15, 9.2, 9.25, 9.3, 9.35, 9.5, 9.6, 9.7, 9.8}};
// Random bytes: zstd gives up on them fast at the low levels, and every piece travels raw.
const Data kRandom = {
    "random",
    {0,         5558 * kMB, 5400 * kMB, 5215 * kMB, 1500 * kMB, 800 * kMB, 478 * kMB,
     400 * kMB, 330 * kMB,  274 * kMB,  150 * kMB,  120 * kMB,  100 * kMB, 80 * kMB,
     60 * kMB,  50 * kMB,   40 * kMB,   30 * kMB,   20 * kMB,   10 * kMB},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};

struct Link {
  double wire;   // bytes per second the network takes
  double input;  // bytes per second the input gives
  unsigned threads;
};

constexpr double kPeriod = 0.1;

// The stream's rate at `level`: the slowest of input, compression and the wire.
double Rate(const Data& data, const Link& link, int level) {
  if (level == 0) {
    return std::min(link.input, link.wire);
  }
  return std::min({link.input, link.threads * data.speed[level], link.wire * data.ratio[level]});
}

// One period at `level`, with the measured rate off by up to 5 % (seeded, so repeatable).
LevelSample Period(const Data& data, const Link& link, int level, std::mt19937& noise) {
  std::uniform_real_distribution<double> wobble(0.95, 1.05);
  const double rate = Rate(data, link, level) * wobble(noise);
  LevelSample s;
  s.seconds = kPeriod;
  s.threads = link.threads;
  s.ringFill = Rate(data, link, level) < link.input ? 0.9 : 0.1;
  s.streamBytes = static_cast<std::uint64_t>(rate * kPeriod);
  s.wireBytes = static_cast<std::uint64_t>(rate * kPeriod / (level == 0 ? 1 : data.ratio[level]));
  s.compressSeconds = level == 0 ? 0 : rate * kPeriod / data.speed[level];
  return s;
}

struct Outcome {
  double meanRate = 0;  // over the measured periods
  int changes = 0;      // of the level, over the measured periods
  int compressing = 0;  // measured periods at a level above raw
  int last = 0;         // the level at the end
};

// Runs `periods` periods and measures the last `measured` of them.
Outcome Drive(AdaptiveLevel& control, const Data& data, const Link& link, int periods, int measured,
              std::mt19937& noise) {
  Outcome run;
  for (int i = 0; i < periods; ++i) {
    const int level = control.Level();
    const LevelSample s = Period(data, link, level, noise);
    const int next = control.Feed(s);
    if (i >= periods - measured) {
      run.meanRate += static_cast<double>(s.streamBytes) / kPeriod / measured;
      run.changes += next != level ? 1 : 0;
      run.compressing += level > 0 ? 1 : 0;
    }
  }
  run.last = control.Level();
  return run;
}

double Best(const Data& data, const Link& link, int ceiling) {
  double best = 0;
  for (int level = 0; level <= ceiling; ++level) {
    best = std::max(best, Rate(data, link, level));
  }
  return best;
}

TEST(NetCompressionTest, AutoLevelFollowsWhatHoldsTheStreamBack) {
  struct Scenario {
    const char* name;
    const Data& data;
    Link link;
    int ceiling;
    int lowest;  // of the level at the end
    int highest;
    double share;  // of the best rate, at least, once settled
  };
  const Scenario scenarios[] = {
      // The network is the limit: up until compression would be (near level 14 for 4 threads,
      // 9 for one).
      {"10 MB/s link, tar", kTar, {10 * kMB, 1e10, 4}, 19, 12, 16, 0.9},
      {"10 MB/s link, tar, one thread", kTar, {10 * kMB, 1e10, 1}, 19, 7, 11, 0.9},
      {"10 MB/s link, ceiling 6", kTar, {10 * kMB, 1e10, 4}, 6, 6, 6, 0.97},
      {"100 MB/s link, tar", kTar, {100 * kMB, 1e10, 4}, 19, 3, 6, 0.9},
      // Loopback at GB/s: compression is the limit even at level 1, so raw.
      {"4 GB/s loopback, tar", kTar, {4000 * kMB, 1e10, 4}, 19, 0, 0, 0.95},
      {"4 GB/s loopback, random", kRandom, {4000 * kMB, 1e10, 4}, 19, 0, 0, 0.95},
      // Nothing shrinks: raw, whatever the link.
      {"10 MB/s link, random", kRandom, {10 * kMB, 1e10, 4}, 19, 0, 0, 0.97},
      // The input is the limit: nothing to win, the level stays where it started.
      {"slow input", kTar, {1000 * kMB, 50 * kMB, 4}, 19, 1, 1, 0.97},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    std::mt19937 noise(7);
    AdaptiveLevel control(1, sc.ceiling);
    const Outcome run = Drive(control, sc.data, sc.link, 2000, 1000, noise);
    EXPECT_GE(run.last, sc.lowest);
    EXPECT_LE(run.last, sc.highest);
    const double best = Best(sc.data, sc.link, sc.ceiling);
    EXPECT_GE(run.meanRate, sc.share * best) << run.meanRate / best;
    // Never slower than raw by more than a few percent.
    EXPECT_GE(run.meanRate, 0.95 * Rate(sc.data, sc.link, 0));
    // Hysteresis: a probe now and then (two changes each), never a flap from period to period.
    EXPECT_LE(run.changes, 40) << "at level " << run.last;
    if (&sc.data == &kRandom) {
      EXPECT_LE(run.compressing, 60)
          << "random data compressed in " << run.compressing << " of 1000 periods";
    }
  }
}

TEST(NetCompressionTest, AutoLevelFollowsAChangeOfTheData) {
  const Link slow{10 * kMB, 1e10, 4};
  std::mt19937 noise(3);
  AdaptiveLevel control;
  Outcome run = Drive(control, kTar, slow, 600, 100, noise);
  EXPECT_GE(run.last, 10);
  // Already-compressed files: raw within a few periods, and mostly raw after.
  run = Drive(control, kRandom, slow, 5, 1, noise);
  EXPECT_EQ(run.last, 0);
  run = Drive(control, kRandom, slow, 600, 595, noise);
  EXPECT_LE(run.compressing, 595 / 10);
  // Text again: found by a probe out of raw, and the level climbs back.
  run = Drive(control, kTar, slow, 600, 200, noise);
  EXPECT_GE(run.last, 10);
  EXPECT_GE(run.meanRate, 0.9 * Best(kTar, slow, 19));
  // The link gets fast: the level comes down, to raw.
  const Link fast{4000 * kMB, 1e10, 4};
  run = Drive(control, kTar, fast, 1500, 300, noise);
  EXPECT_EQ(run.last, 0);
  EXPECT_GE(run.meanRate, 0.9 * Best(kTar, fast, 19));
}

TEST(NetCompressionTest, AutoLevelComesDownSoonAfterAClimb) {
  // A climb is no turn of the level: coming down is not held back by it.
  std::mt19937 noise(5);
  AdaptiveLevel control;
  Outcome run = Drive(control, kTar, {10 * kMB, 1e10, 4}, 100, 1, noise);
  EXPECT_GE(run.last, 10);
  run = Drive(control, kTar, {4000 * kMB, 1e10, 4}, 120, 1, noise);
  EXPECT_EQ(run.last, 0);
}

TEST(NetCompressionTest, AutoLevelIgnoresPeriodsWithoutData) {
  AdaptiveLevel control(3);
  LevelSample stalled;
  stalled.seconds = kPeriod;
  stalled.ringFill = 1;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(control.Feed(stalled), 3);
  }
  EXPECT_EQ(AdaptiveLevel(25, 30).Level(), 19);
  EXPECT_EQ(AdaptiveLevel(-2).Level(), 0);
}

// ---- The option ----

TEST(NetCompressionTest, ParsesTheLevelOption) {
  struct Case {
    const char* text;
    bool ok;
    bool automatic;
    int level;
  };
  const Case cases[] = {
      {"", true, true, 0},     {"auto", true, true, 0},  {"1", true, false, 1},
      {"3", true, false, 3},   {"19", true, false, 19},  {"0", false, false, 0},
      {"20", false, false, 0}, {"-1", false, false, 0},  {"03", false, false, 0},
      {"x", false, false, 0},  {"3k", false, false, 0},  {"AUTO", false, false, 0},
      {" 3", false, false, 0}, {"100", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CompressChoice choice;
    choice.automatic = !c.automatic;
    std::string error;
    ASSERT_EQ(ParseCompressLevel(c.text, choice, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(choice.automatic, c.automatic);
      EXPECT_EQ(choice.level, c.level);
      EXPECT_TRUE(error.empty());
    } else {
      EXPECT_EQ(error, std::string("option --compress: '") + c.text +
                           "' is not a level from 1 to 19 or auto");
    }
  }
}

}  // namespace
