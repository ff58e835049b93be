// Rings over 2 GiB, up to the largest the 32-bit sizes allow: FlushBuffer's INT_MAX caps,
// GetData's spare area at the top of the storage, writes across 2^31 and across the end of a
// ring just short of 2^32.
//
// The storage is allocated but committed only as it is written, so a test touches what it
// writes and no more; to reach the high positions it writes and releases bytes and hands their
// pages back (MADV_DONTNEED) as it goes. A test that lacks a 64-bit address space or the memory
// it touches skips with the reason. CTest runs this program alone (RUN_SERIAL).
#include <gtest/gtest.h>
#include <pelora/BufferManager.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using testsupport::FillStream;
using testsupport::WhyNotLarge;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kTwoGiB = std::uint64_t{1} << 31;
constexpr std::uint64_t kIntMax = INT_MAX;
constexpr std::size_t kPiece = 64 << 20;

// A ring and the stream through it: the offset of every byte in the ring is its stream offset
// modulo the capacity, as nothing is ever reset.
class LargeRing {
 public:
  LargeRing(unsigned long block, unsigned long requested)
      : ring(block, requested), capacity((requested / block - 1) * block), piece(kPiece) {
    unsigned char* start = nullptr;
    if (!ring.GetError() && ring.GetData(&start, 0) == 0) {
      base = start;  // the storage starts at the read position of an empty, new ring
    }
  }

  bool Ok() const { return base != nullptr; }
  const unsigned char* At(std::uint64_t streamOffset) const {
    return base + streamOffset % capacity;
  }
  std::uint64_t Written() const { return written; }

  // Producer: appends `length` bytes of the stream.
  void Put(std::uint64_t length) {
    while (length > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece));
      FillStream(piece.data(), written, n);
      ASSERT_EQ(ring.PutData(piece.data(), n, nullptr), static_cast<int>(n)) << "at " << written;
      written += n;
      length -= n;
    }
  }

  // Moves the write and read positions on by `length` bytes: writes them (their content does
  // not matter), releases them and gives their pages back.
  void Skip(std::uint64_t length) {
    while (length > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece));
      ASSERT_EQ(ring.PutData(piece.data(), n, nullptr), static_cast<int>(n)) << "at " << written;
      written += n;
      length -= n;
      unsigned char* run = nullptr;
      int runLength = 0;
      for (int rest = 1; rest > 0;) {
        rest = ring.FlushBuffer(&run, &runLength);
        ASSERT_GE(rest, 0);
        Forget(run, static_cast<std::uint64_t>(runLength));
      }
      ring.ReleaseData();
    }
  }

  // Gives the pages inside `length` bytes at `run` back to the system; they read as zero after.
  static void Forget(const unsigned char* run, std::uint64_t length) {
    constexpr std::uintptr_t kPage = 4096;
    const std::uintptr_t head = (kPage - reinterpret_cast<std::uintptr_t>(run) % kPage) % kPage;
    const unsigned char* end = run + length;
    const unsigned char* from = run + std::min<std::uint64_t>(head, length);
    const unsigned char* to = end - reinterpret_cast<std::uintptr_t>(end) % kPage;
    if (to > from) {
      (void)madvise(const_cast<unsigned char*>(from), static_cast<std::size_t>(to - from),
                    MADV_DONTNEED);
    }
  }

  // Whether `length` bytes at `run` are the stream from `offset`: checked at both ends, where a
  // misplaced run or a wrong cap shows, and at every 256 MiB in between.
  testing::AssertionResult Holds(const unsigned char* run, std::uint64_t offset,
                                 std::uint64_t length) {
    constexpr std::uint64_t kWindow = 64 << 10;
    constexpr std::uint64_t kStride = 256 << 20;
    std::vector<std::uint64_t> starts{0};
    for (std::uint64_t at = kStride; at + kWindow < length; at += kStride) {
      starts.push_back(at);
    }
    starts.push_back(length - std::min(length, kWindow));
    for (const std::uint64_t at : starts) {
      const auto n = static_cast<std::size_t>(std::min(kWindow, length - at));
      FillStream(piece.data(), offset + at, n);
      if (std::memcmp(run + at, piece.data(), n) != 0) {
        return testing::AssertionFailure() << "the " << n << " bytes at " << at << " of the run "
                                           << "are not the stream's from " << offset + at;
      }
    }
    return testing::AssertionSuccess();
  }

  CBufferManager ring;
  const std::uint64_t capacity;

 private:
  unsigned char* base = nullptr;
  std::uint64_t written = 0;
  std::vector<unsigned char> piece;
};

TEST(LargeRing, FlushBufferCapsRunsAndRemaindersAtIntMax) {
  // 2080 MiB of ring: 2 GiB and a bit more, so that a run can exceed INT_MAX.
  const std::string why = WhyNotLarge(2100 * kMiB);
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  LargeRing big(1UL << 20, 2081UL << 20);
  ASSERT_TRUE(big.Ok());
  ASSERT_EQ(big.capacity, 2080 * kMiB);
  unsigned char* run = nullptr;
  int length = 0;

  // From 16 MiB into the ring, 2 GiB + 16 MiB up to its end and 8 MiB at its start.
  big.Skip(16 * kMiB);
  const std::uint64_t start = big.Written();
  big.Put(kTwoGiB + 24 * kMiB);
  // The run up to the end is capped at INT_MAX; the remainder, both parts, is reported.
  EXPECT_EQ(big.ring.FlushBuffer(&run, &length), static_cast<int>(24 * kMiB + 1));
  ASSERT_EQ(length, INT_MAX);
  ASSERT_EQ(run, big.At(start));
  EXPECT_TRUE(big.Holds(run, start, kIntMax));
  // The rest of the run up to the end follows directly behind the capped one.
  EXPECT_EQ(big.ring.FlushBuffer(&run, &length), static_cast<int>(8 * kMiB));
  ASSERT_EQ(length, static_cast<int>(16 * kMiB + 1));
  ASSERT_EQ(run, big.At(start) + kIntMax);
  EXPECT_TRUE(big.Holds(run, start + kIntMax, 16 * kMiB + 1));
  // Then the part at the start of the ring.
  EXPECT_EQ(big.ring.FlushBuffer(&run, &length), 0);
  ASSERT_EQ(length, static_cast<int>(8 * kMiB));
  ASSERT_EQ(run, big.At(0));
  EXPECT_TRUE(big.Holds(run, start + kTwoGiB + 16 * kMiB, 8 * kMiB));
  big.ring.ReleaseData();
  LargeRing::Forget(big.At(0), big.capacity);

  // From 1 MiB before the end: a short run, and a remainder of 2 GiB reported as INT_MAX.
  big.Skip(big.capacity - 1 * kMiB - big.Written() % big.capacity);
  const std::uint64_t second = big.Written();
  big.Put(kTwoGiB + 1 * kMiB);
  EXPECT_EQ(big.ring.FlushBuffer(&run, &length), INT_MAX);
  ASSERT_EQ(length, static_cast<int>(1 * kMiB));
  ASSERT_EQ(run, big.At(second));
  EXPECT_TRUE(big.Holds(run, second, 1 * kMiB));
  // The next run, from the start of the ring, is capped in turn; one byte remains behind it.
  EXPECT_EQ(big.ring.FlushBuffer(&run, &length), 1);
  ASSERT_EQ(length, INT_MAX);
  ASSERT_EQ(run, big.At(0));
  EXPECT_TRUE(big.Holds(run, second + 1 * kMiB, kIntMax));
  EXPECT_EQ(big.ring.FlushBuffer(&run, &length), 0);
  ASSERT_EQ(length, 1);
  ASSERT_EQ(run, big.At(0) + kIntMax);
  EXPECT_TRUE(big.Holds(run, second + 1 * kMiB + kIntMax, 1));
  big.ring.ReleaseData();
  EXPECT_EQ(big.ring.FlushBuffer(&run, &length), 0) << "the ring is empty";
}

// With blocks of 64 KiB, the largest ring: 65533 blocks (2^32 - 192 KiB), 2^32 - 64 KiB of
// storage with the spare area.
TEST(LargeRing, WritesAndReadsAcross2To31AndTheEndOfTheLargestRing) {
  const std::string why = WhyNotLarge(256 * kMiB);
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  constexpr unsigned long kBlock = 65536;
  LargeRing big(kBlock, 65534 * kBlock);
  ASSERT_TRUE(big.Ok());
  ASSERT_EQ(big.capacity, 65533 * std::uint64_t{kBlock});
  unsigned char* out = nullptr;
  int length = 0;

  // A write across offset 2^31, read back as a chunk that crosses it as well.
  big.Skip(kTwoGiB - 3000);
  const std::uint64_t across = big.Written();
  big.Put(5 * kMiB);
  ASSERT_EQ(big.ring.GetData(&out, static_cast<int>(3 * kMiB)), static_cast<int>(3 * kMiB));
  ASSERT_EQ(out, big.At(across));
  EXPECT_TRUE(big.Holds(out, across, 3 * kMiB));
  big.ring.ReleaseData();
  EXPECT_EQ(big.ring.FlushBuffer(&out, &length), 0);
  ASSERT_EQ(length, static_cast<int>(2 * kMiB));
  ASSERT_EQ(out, big.At(across + 3 * kMiB));
  EXPECT_TRUE(big.Holds(out, across + 3 * kMiB, 2 * kMiB));
  big.ring.ReleaseData();

  // A write across the end, where the write position plus the length passes 2^32.
  big.Skip(big.capacity - 100000 - big.Written() % big.capacity);
  const std::uint64_t wrap = big.Written();
  big.Put(1 * kMiB);
  // A chunk over the end whose tail would overrun the spare area is not lent; one whose tail
  // fills it exactly is, up to the top of the storage.
  constexpr std::uint64_t kOverEnd = 100000 + 2 * kBlock;
  EXPECT_EQ(big.ring.GetData(&out, static_cast<int>(kOverEnd + 1)), 0);
  ASSERT_EQ(big.ring.GetData(&out, static_cast<int>(kOverEnd)), static_cast<int>(kOverEnd));
  ASSERT_EQ(out, big.At(wrap));
  EXPECT_TRUE(big.Holds(out, wrap, kOverEnd));
  big.ring.ReleaseData();
  ASSERT_EQ(big.ring.GetData(&out, static_cast<int>(1 * kMiB - kOverEnd)),
            static_cast<int>(1 * kMiB - kOverEnd));
  ASSERT_EQ(out, big.At(wrap + kOverEnd));
  EXPECT_TRUE(big.Holds(out, wrap + kOverEnd, 1 * kMiB - kOverEnd));
  big.ring.ReleaseData();

  // A write and a chunk that end exactly at the end of the ring; what follows starts at 0.
  big.Skip(big.capacity - kBlock - big.Written() % big.capacity);
  const std::uint64_t last = big.Written();
  big.Put(kBlock);
  big.Put(4096);
  ASSERT_EQ(big.ring.GetData(&out, static_cast<int>(kBlock)), static_cast<int>(kBlock));
  ASSERT_EQ(out, big.At(last));
  EXPECT_TRUE(big.Holds(out, last, kBlock));
  big.ring.ReleaseData();
  EXPECT_EQ(big.ring.FlushBuffer(&out, &length), 0);
  ASSERT_EQ(length, 4096);
  ASSERT_EQ(out, big.At(0));
  EXPECT_TRUE(big.Holds(out, last + kBlock, 4096));
  big.ring.ReleaseData();
}

// The storage, capacity + 2 x blockSize, must fit in 32 bits: the largest rings that do are
// built, one block more is refused before anything is allocated.
TEST(LargestRing, StorageUpTo2To32Minus1IsAcceptedAndNoMore) {
  struct Case {
    unsigned long block;
    unsigned long requested;
    bool accepted;
  };
  const Case cases[] = {
      {1, 0xFFFFFFFEUL, true},                  // storage 2^32 - 1 exactly
      {1, 0xFFFFFFFFUL, false},                 // storage 2^32
      {65536, 65534UL * 65536, true},           // 2^32 - 64 KiB
      {65536, 65535UL * 65536, false},          // 2^32
      {65536, 0xFFFFFFFFUL, false},             // rounds down to the same
      {1 << 20, 4094UL << 20, true},            // pelora-pipe's largest with 1 MiB blocks
      {1 << 20, 4095UL << 20, false},           // 2^32
      {0x55555555UL, 3 * 0x55555555UL, false},  // three blocks fit, their storage (four) not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.block) + ", requested " + std::to_string(c.requested));
    const std::uint64_t storage = (c.requested / c.block + 1) * std::uint64_t{c.block};
    if (c.accepted) {
      // Whether the machine can reserve that much at all (it commits none of it).
      void* probe = nullptr;
      if (sizeof(void*) < 8 ||
          posix_memalign(&probe, 4096, static_cast<std::size_t>(storage)) != 0) {
        std::printf("skipped: this process cannot reserve %llu bytes\n",
                    static_cast<unsigned long long>(storage));
        continue;
      }
      std::free(probe);
    }
    const CBufferManager ring(c.block, c.requested);
    EXPECT_EQ(ring.GetError(), !c.accepted);
  }
}

}  // namespace
