// The ring policy: lossless mode with several outputs and watermarks, outputs that retain what
// they sent, drop mode with whole pieces, and the ring's size rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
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

// The marks are shares of the size asked for: the whole ring, or the unsent limit of a ring
// made larger for what retaining outputs hold (where the reader could never reach a mark taken
// of the whole).
TEST(PipeRingLossless, WatermarksHoldTheOutputsWithHysteresis) {
  for (const bool wider : {false, true}) {
    SCOPED_TRACE(wider ? "a ring twice the unsent limit" : "a plain ring");
    PipeRing::Config config = Lossless(1, 75, 50);  // 3 blocks to start, hold again below 2
    if (wider) {
      config.unsentLimit = config.capacity;
      config.capacity *= 2;
    }
    PipeRing ring(config);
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

TEST(PipeRingSize, WholeBlocksWithinTheLibrarysStorageAndTheMemory) {
  using Verdict = PipeRing::Sizing::Verdict;
  constexpr std::uint64_t kM = std::uint64_t{1} << 20;
  constexpr std::uint64_t kG = std::uint64_t{1} << 30;
  constexpr bool kSegmented = sizeof(std::size_t) >= 8;
  struct Case {
    std::uint64_t ring;
    std::uint64_t block;
    std::uint64_t memory;
    bool oneSegment;
    Verdict verdict;
    std::uint64_t figure;  // the capacity, or the largest ring
  };
  std::vector<Case> cases = {
      {16 * kM, kM, 0, false, Verdict::kOk, 16 * kM},
      {16 * kM + 100, kM, 0, false, Verdict::kOk, 16 * kM},  // rounded down to whole blocks
      {2 * kM, kM, 0, false, Verdict::kOk, 2 * kM},
      {2 * kM - 1, kM, 0, false, Verdict::kTooSmall, 0},
      {4093 * kM, kM, 0, false, Verdict::kOk, 4093 * kM},
      // One of the library's rings: the ring and two spare blocks must fit in 32 bits.
      {4093 * kM, kM, 0, true, Verdict::kOk, 4093 * kM},
      {4094 * kM, kM, 0, true, Verdict::kTooLarge, 4093 * kM},
      {std::uint64_t{1} << 40, 4096, 0, true, Verdict::kTooLarge,
       UINT32_MAX / 4096 * 4096 - 2 * 4096},
      // The memory bounds every ring, in whole blocks.
      {17 * kG, kM, 16 * kG + 1, false, Verdict::kTooLarge, kSegmented ? 16 * kG : 4093 * kM},
      {16 * kG, kM, 16 * kG + 1, false, kSegmented ? Verdict::kOk : Verdict::kTooLarge,
       kSegmented ? 16 * kG : 4093 * kM},
      {3 * kG, kM, 2 * kG, true, Verdict::kTooLarge, 2 * kG},
      {2 * PipeRing::kMaxBlock, PipeRing::kMaxBlock, 0, false, Verdict::kOk,
       2 * PipeRing::kMaxBlock},
      {4 * PipeRing::kMaxBlock, PipeRing::kMaxBlock + 1, 0, false, Verdict::kBlockTooLarge, 0},
  };
  if (kSegmented) {  // past 4 GiB in several of the library's rings
    cases.push_back({6 * kG, kM, 0, false, Verdict::kOk, 6 * kG});
    cases.push_back({std::uint64_t{1} << 40, kM, 0, false, Verdict::kOk, std::uint64_t{1} << 40});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ring) + " in blocks of " + std::to_string(c.block) +
                 " with memory " + std::to_string(c.memory) + (c.oneSegment ? ", one" : ""));
    const PipeRing::Sizing sizing = PipeRing::Fit(c.ring, c.block, c.memory, c.oneSegment);
    EXPECT_EQ(sizing.verdict, c.verdict);
    EXPECT_EQ(c.verdict == Verdict::kOk ? sizing.capacity : sizing.largest, c.figure);
  }
}

TEST(PipeRingSize, ARingOutsideTheRulesIsRefusedNotTruncated) {
  PipeRing::Config config = Dropping();
  config.capacity = (std::uint64_t{1} << 32) + 4 * kBlock;  // 4 blocks once cut to 32 bits
  EXPECT_FALSE(PipeRing(config).Ok());
  config = SmallRing();
  config.capacity = 4 * kBlock + 1;  // not whole blocks
  EXPECT_FALSE(PipeRing(config).Ok());
  config.capacity = kBlock;  // one block
  EXPECT_FALSE(PipeRing(config).Ok());
  EXPECT_TRUE(PipeRing(SmallRing()).Ok());
}

// A ring of 10 blocks in segments of at most 4: 4, 3 and 3 blocks.
PipeRing::Config Segmented(std::size_t outputs) {
  PipeRing::Config config = Lossless(outputs);
  config.capacity = 10 * kBlock;
  config.segmentLimit = 4 * kBlock;
  return config;
}

TEST(PipeRingSegments, NoRunCrossesASegmentAndTheStreamStaysWhole) {
  PipeRing ring(Segmented(2));
  ASSERT_TRUE(ring.Ok());
  EXPECT_EQ(ring.Segments(), 3U);
  EXPECT_EQ(ring.Capacity(), 10 * kBlock);
  const std::uint64_t ends[] = {4 * kBlock, 7 * kBlock, 10 * kBlock};
  const auto crosses = [&](std::uint64_t position, std::uint64_t length) {
    const std::uint64_t at = position % (10 * kBlock);
    return std::any_of(std::begin(ends), std::end(ends),
                       [&](std::uint64_t end) { return at < end && at + length > end; });
  };
  std::uint64_t in = 0;
  std::uint64_t out[2] = {0, 0};
  // Pieces of odd sizes, so that every boundary is met at every offset sooner or later.
  const std::uint32_t sizes[] = {700, 1024, 333, 1500, 2048, 77};
  for (std::size_t round = 0; round < 300; ++round) {
    const PipeRing::Space space = ring.GetSpace(sizes[round % 6]);
    ASSERT_FALSE(space.failed);
    if (space.length != 0) {
      EXPECT_FALSE(crosses(in, space.length)) << "a read at " << in;
      testsupport::FillStream(space.data, in, space.length, 7);
      ASSERT_TRUE(ring.Commit(space.length));
      in += space.length;
    }
    for (std::size_t k = 0; k < 2; ++k) {
      const PipeRing::Run run = ring.Borrow(k, sizes[(round + k + 1) % 6], false);
      ASSERT_FALSE(run.failed);
      EXPECT_FALSE(crosses(out[k], run.length)) << "a loan at " << out[k];
      std::vector<unsigned char> expected(run.length);
      testsupport::FillStream(expected.data(), out[k], run.length, 7);
      ASSERT_EQ(std::memcmp(run.data, expected.data(), run.length), 0) << "at " << out[k];
      ring.Release(k, run.length);
      out[k] += run.length;
    }
  }
  EXPECT_GT(out[0], 20 * kBlock);  // round the ring a few times
  EXPECT_GT(out[1], 20 * kBlock);
  EXPECT_EQ(ring.Fill(), in - std::min(out[0], out[1]));
}

TEST(PipeRingSegments, AReaderAndTwoWritersAcrossSegmentsLoseNothing) {
  PipeRing ring(Segmented(2));
  ASSERT_TRUE(ring.Ok());
  constexpr std::uint64_t kTotal = 4 << 20;
  std::uint64_t produced = 0;
  std::atomic<std::uint64_t> progress{0};
  const testsupport::Watchdog watchdog("a stream across three segments", std::chrono::seconds(30),
                                       [&] { return progress.load(); });
  std::thread reader([&] {
    std::uint32_t piece = 1;
    while (produced < kTotal) {
      piece = piece * 7 % 1531 + 1;
      const auto want =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(piece, kTotal - produced));
      Produce(ring, produced, want);
      progress.fetch_add(1);
    }
    ring.EndInput();
  });
  std::uint64_t sent[2] = {0, 0};
  std::vector<std::thread> writers;
  for (std::size_t k = 0; k < 2; ++k) {
    writers.emplace_back([&, k] {
      while (sent[k] < kTotal) {
        if (Consume(ring, k, sent[k], kTotal - sent[k]) == 0) {
          ring.WaitForData(k);
        }
        progress.fetch_add(1);
      }
    });
  }
  reader.join();
  for (std::thread& writer : writers) {
    writer.join();
  }
  EXPECT_EQ(sent[0], kTotal);
  EXPECT_EQ(sent[1], kTotal);
  EXPECT_EQ(ring.Fill(), 0U);
}

// True if `length` bytes at `data` still hold the stream from `position` (see Produce).
bool Holds(const unsigned char* data, std::uint64_t position, std::size_t length) {
  std::vector<unsigned char> expected(length);
  testsupport::FillStream(expected.data(), position, length, 7);
  return std::memcmp(data, expected.data(), length) == 0;
}

TEST(PipeRingRetain, SentBytesStayInPlaceUntilAcknowledgedWhileTheReaderWaits) {
  PipeRing ring(Lossless(1));
  ring.Retain(0);
  std::uint64_t in = 0;
  Produce(ring, in, 4 * kBlock);
  const PipeRing::Run run = ring.Borrow(0, 4 * kBlock, false);  // the whole ring in one loan
  ASSERT_EQ(run.length, 4 * kBlock);
  ring.Release(0, run.length);
  EXPECT_EQ(ring.Fill(), 4 * kBlock);  // sent, and still taking up the ring

  std::atomic<bool> produced{false};
  const testsupport::Watchdog watchdog("a reader waiting for retained room",
                                       std::chrono::seconds(30));
  std::thread reader([&] {
    Produce(ring, in, kBlock);
    produced.store(true);
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(produced.load()) << "the reader took room that is retained";
  EXPECT_TRUE(Holds(run.data, 0, 4 * kBlock));
  ring.Acknowledge(0, kBlock);
  reader.join();  // the acknowledgement wakes it
  EXPECT_TRUE(Holds(run.data + kBlock, kBlock, 3 * kBlock));
  EXPECT_TRUE(Holds(run.data, 4 * kBlock, kBlock));  // the new block went where room was freed
  EXPECT_EQ(ring.Fill(), 4 * kBlock);
}

// A ring sized past the unsent limit for what a retaining output holds once sent: the reader
// waits at the limit of bytes still to send, a release (not an acknowledgement) lets it on, and
// what is sent and retained takes only the room past the limit.
TEST(PipeRingRetain, TheUnsentLimitHoldsTheReaderOnlyForBytesStillToSend) {
  PipeRing::Config config = Lossless(1);
  config.capacity = 8 * kBlock;
  config.unsentLimit = 4 * kBlock;
  PipeRing ring(config);
  ASSERT_TRUE(ring.Ok());
  ring.Retain(0);
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  Produce(ring, in, 4 * kBlock);
  const testsupport::Watchdog watchdog("a reader at the unsent limit", std::chrono::seconds(30));
  const auto producing = [&](std::uint32_t length) {
    return std::thread([&ring, &in, length] { Produce(ring, in, length); });
  };
  std::thread reader = producing(kBlock);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(in, 4 * kBlock) << "the reader went past the unsent limit";
  EXPECT_EQ(Consume(ring, 0, out, 2 * kBlock), 2 * kBlock);
  reader.join();  // the release wakes it
  EXPECT_EQ(in, 5 * kBlock);
  Produce(ring, in, kBlock);  // up to the limit again, in room the retained bytes leave
  EXPECT_EQ(Consume(ring, 0, out, 4 * kBlock), 4 * kBlock);
  EXPECT_EQ(ring.Fill(), 6 * kBlock);  // all retained
  Produce(ring, in, 2 * kBlock);       // the capacity bounds it now
  EXPECT_EQ(ring.Fill(), 8 * kBlock);
  reader = producing(kBlock);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(in, 8 * kBlock) << "the reader took room that is retained";
  ring.Acknowledge(0, kBlock);
  reader.join();
  EXPECT_EQ(in, 9 * kBlock);
}

// A reader waiting at the unsent limit ends its wait when the slow output is detached, or when
// the ring is stopped.
TEST(PipeRingRetain, DetachOrStopEndsAWaitAtTheUnsentLimit) {
  for (const bool detach : {true, false}) {
    SCOPED_TRACE(detach ? "detach" : "stop");
    PipeRing::Config config = Lossless(1);
    config.capacity = 8 * kBlock;
    config.unsentLimit = 2 * kBlock;
    PipeRing ring(config);
    std::uint64_t in = 0;
    Produce(ring, in, 2 * kBlock);
    std::thread ender([&] {
      std::this_thread::sleep_for(milliseconds(50));
      detach ? ring.Detach(0) : ring.Stop();
    });
    const testsupport::Watchdog watchdog("a reader at the unsent limit", std::chrono::seconds(30));
    const PipeRing::Space space = ring.GetSpace(kBlock);
    ender.join();
    EXPECT_FALSE(space.failed);
    EXPECT_EQ(space.length, detach ? kBlock : 0U);
  }
}

TEST(PipeRingRetain, AcknowledgementsOnlyGrowAndGoNoFurtherThanTheLoan) {
  PipeRing ring(Lossless(1));
  ring.Retain(0);
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  Produce(ring, in, 4 * kBlock);
  const PipeRing::Run run = ring.Borrow(0, 4 * kBlock, false);
  ASSERT_EQ(run.length, 4 * kBlock);
  // Written and confirmed before its writer is back from the loan: held for it meanwhile.
  ring.Acknowledge(0, 8 * kBlock);
  EXPECT_EQ(ring.Fill(), 4 * kBlock);
  ring.Acknowledge(0, kBlock);  // late and lower: changes nothing
  ring.Release(0, run.length);
  EXPECT_EQ(ring.Fill(), 0U);
  out += run.length;

  // The first acknowledgement counted only up to the end of its loan.
  Produce(ring, in, 4 * kBlock);
  EXPECT_EQ(Consume(ring, 0, out, 4 * kBlock), 4 * kBlock);
  EXPECT_EQ(ring.Fill(), 4 * kBlock);
  ring.Acknowledge(0, 7 * kBlock);
  EXPECT_EQ(ring.Fill(), kBlock);
  ring.Acknowledge(0, 7 * kBlock);  // again: nothing more
  EXPECT_EQ(ring.Fill(), kBlock);
  ring.Acknowledge(0, 8 * kBlock);
  EXPECT_EQ(ring.Fill(), 0U);
}

TEST(PipeRingRetain, ARetainingOutputAndAPlainOneEachHoldWhatTheyNeed) {
  PipeRing ring(Lossless(2));
  ring.Retain(1);
  std::uint64_t in = 0;
  std::uint64_t out[2] = {0, 0};
  Produce(ring, in, 4 * kBlock);
  EXPECT_EQ(Consume(ring, 0, out[0], 4 * kBlock), 4 * kBlock);
  EXPECT_EQ(Consume(ring, 1, out[1], 2 * kBlock), 2 * kBlock);
  EXPECT_EQ(ring.Fill(), 4 * kBlock);  // output 1 sent half and confirmed nothing
  ring.Acknowledge(1, 2 * kBlock);
  EXPECT_EQ(ring.Fill(), 2 * kBlock);
  EXPECT_EQ(Consume(ring, 1, out[1], 2 * kBlock), 2 * kBlock);
  ring.Acknowledge(1, 4 * kBlock);
  EXPECT_EQ(ring.Fill(), 0U);

  // Now the plain one lags: its sending holds the bytes the other has confirmed.
  Produce(ring, in, 2 * kBlock);
  EXPECT_EQ(Consume(ring, 1, out[1], 2 * kBlock), 2 * kBlock);
  ring.Acknowledge(1, 6 * kBlock);
  EXPECT_EQ(ring.Fill(), 2 * kBlock);
  EXPECT_EQ(Consume(ring, 0, out[0], kBlock), kBlock);
  EXPECT_EQ(ring.Fill(), kBlock);
  EXPECT_EQ(Consume(ring, 0, out[0], kBlock), kBlock);
  EXPECT_EQ(ring.Fill(), 0U);
}

TEST(PipeRingRetain, DetachingARetainingOutputFreesWhatItHeld) {
  PipeRing ring(Lossless(2));
  ring.Retain(1);
  std::uint64_t in = 0;
  std::uint64_t out[2] = {0, 0};
  Produce(ring, in, 4 * kBlock);
  EXPECT_EQ(Consume(ring, 0, out[0], 4 * kBlock), 4 * kBlock);
  EXPECT_EQ(Consume(ring, 1, out[1], 4 * kBlock), 4 * kBlock);
  ring.Acknowledge(1, kBlock);
  EXPECT_EQ(ring.Fill(), 3 * kBlock);
  ring.Detach(1);
  EXPECT_EQ(ring.Fill(), 0U);
  const testsupport::Watchdog watchdog("a reader after a detach", std::chrono::seconds(30));
  Produce(ring, in, 4 * kBlock);    // room for all of it at once
  ring.Acknowledge(1, 8 * kBlock);  // a late word from the one gone: harmless
  EXPECT_EQ(ring.Fill(), 4 * kBlock);
  EXPECT_EQ(Consume(ring, 0, out[0], 4 * kBlock), 4 * kBlock);
  EXPECT_EQ(ring.Fill(), 0U);
}

// A reader and a writer that confirms what it sent some way behind, at odd places, across the
// ends of three segments: every retained byte is intact when it is confirmed.
TEST(PipeRingRetain, RetainedRunsAcrossSegmentsStayIntactUntilConfirmed) {
  PipeRing ring(Segmented(1));
  ASSERT_TRUE(ring.Ok());
  ASSERT_EQ(ring.Segments(), 3U);
  ring.Retain(0);
  constexpr std::uint64_t kTotal = 2 << 20;
  std::atomic<std::uint64_t> progress{0};
  std::atomic<bool> producedAll{false};
  const testsupport::Watchdog watchdog("a retaining writer across three segments",
                                       std::chrono::seconds(30), [&] { return progress.load(); });
  std::thread reader([&] {
    std::uint64_t produced = 0;
    std::uint32_t piece = 1;
    while (produced < kTotal) {
      piece = piece * 7 % 1531 + 1;
      Produce(ring, produced,
              static_cast<std::uint32_t>(std::min<std::uint64_t>(piece, kTotal - produced)));
      progress.fetch_add(1);
    }
    producedAll.store(true);
    ring.EndInput();
  });
  struct Sent {
    const unsigned char* data;
    std::uint64_t position;
    std::uint32_t length;
  };
  std::deque<Sent> retained;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  std::uint64_t damaged = 0;
  std::uint64_t mostRetained = 0;
  // Checks what is still retained up to `position`, then lets go of it.
  const auto confirm = [&](std::uint64_t position) {
    for (const Sent& run : retained) {
      const std::uint64_t from = std::max(run.position, acked);
      if (from < position && !Holds(run.data + (from - run.position), from,
                                    static_cast<std::size_t>(run.position + run.length - from))) {
        ++damaged;
      }
    }
    while (!retained.empty() && retained.front().position + retained.front().length <= position) {
      retained.pop_front();
    }
    ring.Acknowledge(0, position);
    acked = position;
  };
  const std::uint32_t sizes[] = {700, 1024, 333, 1500, 2048, 77};
  const std::uint64_t lags[] = {5000, 777, 8 * kBlock, 3333, 0, 6100};
  // Whole runs whatever the scheduling, so that the writer holds what the lags say: waits for
  // `want` unread bytes while the reader can still add some (it has room for a piece).
  const auto awaitUnread = [&](std::uint64_t want) {
    while (!producedAll.load() && ring.Fill() - (sent - acked) < want &&
           ring.Capacity() - ring.Fill() >= kBlock) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  for (std::size_t round = 0; sent < kTotal; ++round) {
    awaitUnread(sizes[round % 6]);
    const PipeRing::Run run = ring.Borrow(0, sizes[round % 6], false);
    ASSERT_FALSE(run.failed);
    if (run.length == 0) {
      confirm(sent);  // the ring may be full of what this writer holds
      ring.WaitForData(0);
      continue;
    }
    ASSERT_TRUE(Holds(run.data, sent, run.length)) << "at " << sent;
    ring.Release(0, run.length);
    retained.push_back({run.data, sent, run.length});
    sent += run.length;
    mostRetained = std::max(mostRetained, sent - acked);
    EXPECT_GE(ring.Fill(), sent - acked);
    const std::uint64_t lag = lags[round % 6];
    if (sent > acked + lag) {
      confirm(sent - lag);
    }
    progress.fetch_add(1);
  }
  confirm(sent);
  reader.join();
  EXPECT_EQ(sent, kTotal);
  EXPECT_EQ(damaged, 0U) << "retained bytes changed before they were confirmed";
  EXPECT_GT(mostRetained, 4 * kBlock);  // held more than a segment at a time
  EXPECT_EQ(ring.Fill(), 0U);
}

// Past the library's 32 bits: a ring of 4.5 GiB in two segments carries 5 GiB, every byte in
// place and in order.
TEST(PipeRingLarge, CarriesMoreThanFourGiBThroughMoreThanFourGiB) {
#ifdef PELORA_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory would take this run far past the ring";
#endif
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kCapacity = 4608 * kMiB;
  constexpr std::uint64_t kTotal = 5120 * kMiB;
  const std::string why = testsupport::WhyNotLarge(kCapacity + 64 * kMiB);
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  PipeRing::Config config;
  config.capacity = kCapacity;
  config.blockSize = static_cast<std::uint32_t>(kMiB);
  PipeRing ring(config);
  ASSERT_TRUE(ring.Ok());
  ASSERT_EQ(ring.Segments(), 2U);
  std::atomic<std::uint64_t> progress{0};
  const testsupport::Watchdog watchdog("5 GiB through a ring of 4.5 GiB", std::chrono::seconds(60),
                                       [&] { return progress.load(); });
  // The stream is the numbers of its 8-byte words: cheap to make and check at this size.
  std::thread reader([&] {
    std::uint64_t position = 0;
    while (position < kTotal) {
      const PipeRing::Space space = ring.GetSpace(static_cast<std::uint32_t>(kMiB));
      if (space.failed || space.length == 0) {
        break;
      }
      for (std::uint32_t i = 0; i < space.length; i += 8) {
        const std::uint64_t word = (position + i) / 8;
        std::memcpy(space.data + i, &word, 8);
      }
      if (!ring.Commit(space.length)) {
        break;
      }
      position += space.length;
      progress.store(position);
    }
    ring.EndInput();
  });
  // The whole ring full before the first loan: more than 4 GiB held at once.
  while (ring.Fill() < kCapacity) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::uint64_t sent = 0;
  std::uint64_t firstWrong = UINT64_MAX;
  while (sent < kTotal) {
    const PipeRing::Run run = ring.Borrow(0, static_cast<std::uint32_t>(kMiB), false);
    ASSERT_FALSE(run.failed);
    if (run.length == 0) {
      if (ring.InputEnded() && ring.Fill() == 0) {
        break;
      }
      ring.WaitForData(0);
      continue;
    }
    for (std::uint32_t i = 0; i < run.length && firstWrong == UINT64_MAX; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, run.data + i, 8);
      if (word != (sent + i) / 8) {
        firstWrong = sent + i;
      }
    }
    ring.Release(0, run.length);
    sent += run.length;
    progress.fetch_add(1);
  }
  reader.join();
  EXPECT_EQ(sent, kTotal);
  EXPECT_EQ(firstWrong, UINT64_MAX) << "first wrong byte at offset " << firstWrong;
  EXPECT_EQ(ring.PeakFill(), 100U);
}

}  // namespace
