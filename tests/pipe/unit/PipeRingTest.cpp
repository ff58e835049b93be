// The ring policy: lossless mode with several outputs and watermarks, drop mode with whole
// pieces, and the ring's size rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/Ring.h"

namespace {

using pipetool::PipeRing;
using std::chrono::milliseconds;

constexpr std::uint32_t kBlock = 1024;

// A ring of four blocks.
PipeRing::Config SmallRing() {
  PipeRing::Config config;
  config.capacity = 4 * kBlock;
  config.blockSize = kBlock;
  return config;
}

PipeRing::Config Dropping() {
  PipeRing::Config config = SmallRing();
  config.drop = true;
  return config;
}

PipeRing::Config Lossless(std::size_t outputs, unsigned high = 0, unsigned low = 0) {
  PipeRing::Config config = SmallRing();
  config.outputs = outputs;
  config.highPercent = high;
  config.lowPercent = low;
  return config;
}

// Reads `length` stream bytes from `seed`'s stream into the ring, as the reader does.
void Produce(PipeRing& ring, std::uint64_t& position, std::uint32_t length) {
  while (length > 0) {
    const PipeRing::Space space = ring.GetSpace(std::min(length, kBlock));
    ASSERT_FALSE(space.failed);
    ASSERT_GT(space.length, 0U);
    testsupport::FillStream(space.data, position, space.length, 7);
    ASSERT_TRUE(ring.Commit(space.length));
    position += space.length;
    length -= space.length;
  }
}

// Sends up to `length` bytes of output k, checking them against the stream; returns the count.
std::uint64_t Consume(PipeRing& ring, std::size_t k, std::uint64_t& position,
                      std::uint64_t length) {
  std::uint64_t sent = 0;
  std::vector<unsigned char> expected(kBlock);
  while (sent < length) {
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlock, length - sent));
    const PipeRing::Run run = ring.Borrow(k, want, false);
    EXPECT_FALSE(run.failed);
    if (run.length == 0) {
      break;
    }
    testsupport::FillStream(expected.data(), position, run.length, 7);
    EXPECT_EQ(std::memcmp(run.data, expected.data(), run.length), 0) << "at " << position;
    ring.Release(k, run.length);
    position += run.length;
    sent += run.length;
  }
  return sent;
}

TEST(PipeRingLossless, FreesARunOnlyOnceEveryOutputHasSentIt) {
  PipeRing ring(Lossless(2));
  ASSERT_TRUE(ring.Ok());
  std::uint64_t in = 0;
  std::uint64_t out[2] = {0, 0};
  Produce(ring, in, 4 * kBlock);
  EXPECT_EQ(ring.Fill(), 4 * kBlock);
  EXPECT_EQ(Consume(ring, 0, out[0], 4 * kBlock), 4 * kBlock);
  EXPECT_EQ(ring.Fill(), 4 * kBlock);  // output 1 has sent nothing yet

  // The reader waits for room until output 1 releases some.
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(Consume(ring, 1, out[1], kBlock), kBlock);
  });
  const testsupport::Watchdog watchdog("a reader waiting for room", std::chrono::seconds(30));
  Produce(ring, in, kBlock);
  release.join();
  EXPECT_EQ(Consume(ring, 1, out[1], 8 * kBlock), 4 * kBlock);
  EXPECT_EQ(Consume(ring, 0, out[0], 8 * kBlock), kBlock);
  EXPECT_EQ(ring.Fill(), 0U);
}

TEST(PipeRingLossless, DetachedOutputIsNotWaitedFor) {
  PipeRing ring(Lossless(2));
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  Produce(ring, in, 4 * kBlock);
  EXPECT_EQ(Consume(ring, 0, out, 4 * kBlock), 4 * kBlock);
  ring.Detach(1);
  EXPECT_EQ(ring.Fill(), 0U);
  Produce(ring, in, 4 * kBlock);  // room for all of it at once
}

TEST(PipeRingLossless, StopEndsAWaitForRoom) {
  PipeRing ring(Lossless(1));
  std::uint64_t in = 0;
  Produce(ring, in, 4 * kBlock);
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    ring.Stop();
  });
  const testsupport::Watchdog watchdog("a stopped reader", std::chrono::seconds(30));
  const PipeRing::Space space = ring.GetSpace(kBlock);
  stopper.join();
  EXPECT_FALSE(space.failed);
  EXPECT_EQ(space.length, 0U);
}

TEST(PipeRingLossless, FixedBlocksWaitForAWholeBlockUntilTheEnd) {
  PipeRing ring(Lossless(1));
  std::uint64_t in = 0;
  Produce(ring, in, kBlock + kBlock / 2);
  PipeRing::Run run = ring.Borrow(0, kBlock, true);
  ASSERT_EQ(run.length, kBlock);
  ring.Release(0, run.length);
  EXPECT_EQ(ring.Borrow(0, kBlock, true).length, 0U);  // half a block: wait for more
  ring.EndInput();
  run = ring.Borrow(0, kBlock, true);
  EXPECT_EQ(run.length, kBlock / 2);  // the last write may be short
}

TEST(PipeRingLossless, WatermarksHoldTheOutputsWithHysteresis) {
  PipeRing ring(Lossless(1, 75, 50));  // 3 blocks to start, hold again below 2
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  Produce(ring, in, 2 * kBlock);
  EXPECT_EQ(ring.Borrow(0, kBlock, false).length, 0U);  // 50 %: held
  Produce(ring, in, kBlock);
  EXPECT_EQ(Consume(ring, 0, out, kBlock), kBlock);     // 75 %: goes, down to 50 %
  EXPECT_EQ(Consume(ring, 0, out, kBlock), kBlock);     // still above the low mark: 25 % left
  EXPECT_EQ(ring.Borrow(0, kBlock, false).length, 0U);  // below 50 %: held again
  Produce(ring, in, kBlock);
  EXPECT_EQ(ring.Borrow(0, kBlock, false).length, 0U);  // 50 % is not 75 %
  ring.EndInput();
  EXPECT_EQ(Consume(ring, 0, out, 8 * kBlock), 2 * kBlock);  // the end lets the rest go
}

TEST(PipeRingDrop, ARunOnLoanWhenTheRingIsEmptiedIsNotOverwritten) {
  PipeRing ring(Dropping());
  ASSERT_TRUE(ring.Ok());
  std::vector<unsigned char> piece(kBlock);
  const auto put = [&](unsigned char tag) {
    std::memset(piece.data(), tag, piece.size());
    return ring.Put(piece.data(), kBlock);
  };
  for (unsigned char tag = 'A'; tag <= 'D'; ++tag) {
    ASSERT_EQ(put(tag), PipeRing::PutResult::kStored);
  }
  const PipeRing::Run loan = ring.Borrow(0, kBlock, false);
  ASSERT_EQ(loan.length, kBlock);
  EXPECT_EQ(loan.data[0], 'A');
  // E does not fit: B, C and D go, A is still being sent; E would land on A, so it goes too.
  EXPECT_EQ(put('E'), PipeRing::PutResult::kDropped);
  EXPECT_EQ(ring.Dropped(), 4U * kBlock);
  EXPECT_EQ(put('F'), PipeRing::PutResult::kDropped);
  EXPECT_EQ(std::count(loan.data, loan.data + kBlock, 'A'), kBlock);  // untouched
  ring.Release(0, loan.length);
  EXPECT_EQ(put('G'), PipeRing::PutResult::kStored);
  const PipeRing::Run next = ring.Borrow(0, kBlock, false);
  ASSERT_EQ(next.length, kBlock);
  EXPECT_EQ(next.data[0], 'G');
  ring.Release(0, next.length);
  EXPECT_EQ(ring.Dropped(), 5U * kBlock);
}

TEST(PipeRingDrop, SmallPiecesMergeIntoWholeRunsInOrder) {
  PipeRing ring(Dropping());
  std::vector<unsigned char> piece(300);
  for (int i = 0; i < 3; ++i) {
    std::memset(piece.data(), 'a' + i, piece.size());
    ASSERT_EQ(ring.Put(piece.data(), 300), PipeRing::PutResult::kStored);
  }
  const PipeRing::Run run = ring.Borrow(0, kBlock, false);
  ASSERT_EQ(run.length, 900U);  // three whole pieces, merged up to a block
  EXPECT_EQ(run.data[0], 'a');
  EXPECT_EQ(run.data[899], 'c');
  ring.Release(0, run.length);
  EXPECT_EQ(ring.Fill(), 0U);
}

TEST(PipeRingSize, WholeBlocksWithinTheLibrarysStorage) {
  using Verdict = PipeRing::Sizing::Verdict;
  constexpr std::uint64_t kM = std::uint64_t{1} << 20;
  struct Case {
    std::uint64_t ring;
    std::uint64_t block;
    Verdict verdict;
    std::uint64_t figure;  // the capacity, or the largest ring
  };
  const Case cases[] = {
      {16 * kM, kM, Verdict::kOk, 16 * kM},
      {16 * kM + 100, kM, Verdict::kOk, 16 * kM},  // rounded down to whole blocks
      {2 * kM, kM, Verdict::kOk, 2 * kM},
      {2 * kM - 1, kM, Verdict::kTooSmall, 0},
      {4093 * kM, kM, Verdict::kOk, 4093 * kM},
      // The ring and two spare blocks must fit in 32 bits.
      {4094 * kM, kM, Verdict::kTooLarge, 4093 * kM},
      {std::uint64_t{6} << 30, kM, Verdict::kTooLarge, 4093 * kM},
      {std::uint64_t{1} << 40, 4096, Verdict::kTooLarge, UINT32_MAX / 4096 * 4096 - 2 * 4096},
      {2 * PipeRing::kMaxBlock, PipeRing::kMaxBlock, Verdict::kOk, 2 * PipeRing::kMaxBlock},
      {4 * PipeRing::kMaxBlock, PipeRing::kMaxBlock + 1, Verdict::kBlockTooLarge, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ring) + " in blocks of " + std::to_string(c.block));
    const PipeRing::Sizing sizing = PipeRing::Fit(c.ring, c.block);
    EXPECT_EQ(sizing.verdict, c.verdict);
    EXPECT_EQ(c.verdict == Verdict::kOk ? sizing.capacity : sizing.largest, c.figure);
  }
}

TEST(PipeRingSize, ARingOutsideTheRulesIsRefusedNotTruncated) {
  PipeRing::Config config = SmallRing();
  config.capacity = (std::uint64_t{1} << 32) + 4 * kBlock;  // 4 blocks once cut to 32 bits
  EXPECT_FALSE(PipeRing(config).Ok());
  config.capacity = 4 * kBlock + 1;  // not whole blocks
  EXPECT_FALSE(PipeRing(config).Ok());
  config.capacity = kBlock;  // one block
  EXPECT_FALSE(PipeRing(config).Ok());
  EXPECT_TRUE(PipeRing(SmallRing()).Ok());
}

}  // namespace
