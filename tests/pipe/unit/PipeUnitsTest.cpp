// The units of pelora-pipe on their own: sizes, the ring policy, the rate limiter, the progress
// line. The tool as a whole is driven through its binary in PipeToolTest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli/Options.h"
#include "report/Progress.h"
#include "core/Rate.h"
#include "core/Ring.h"
#include "TestSupport.h"

namespace {

using pipetool::PipeRing;
using std::chrono::milliseconds;

TEST(PipeSizes, ParseAsMbufferUsersTypeThem) {
  struct Case {
    const char* text;
    std::uint64_t percentOf;
    bool ok;
    std::uint64_t value;
  };
  // 16777216T is 2^24 times 2^40, which is 2^64 and one past UINT64_MAX: the digits alone fit in
  // 64 bits, so the overflow shows only once the unit is applied. A percentage needs a non-zero
  // `percentOf`: 2.5% of 1000 gives 25.
  const Case cases[] = {
      {"4096", 0, true, 4096},
      {"128k", 0, true, 131072},
      {"64M", 0, true, 64ULL << 20},
      {"1.5G", 0, true, 3ULL << 29},
      {"0.5k", 0, true, 512},
      {"2T", 0, true, 2ULL << 40},
      {"1.5", 0, true, 1},  // rounded down to whole bytes
      {"18446744073709551615", 0, true, UINT64_MAX},
      {"10%", 1000, true, 100},
      {"2.5%", 1000, true, 25},
      {"100%", 1000, true, 1000},
      {"10%", 0, false, 0},  // no memory to take a share of
      {"101%", 1000, false, 0},
      {"18446744073709551616", 0, false, 0},
      {"16777216T", 0, false, 0},
      {"", 0, false, 0},
      {"abc", 0, false, 0},
      {"-1", 0, false, 0},
      {"1.", 0, false, 0},
      {".5", 0, false, 0},
      {"1.2.3", 0, false, 0},
      {"1.5Q", 0, false, 0},
      {"5kk", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t value = 0;
    EXPECT_EQ(pipetool::ParseSize(c.text, value, c.percentOf), c.ok);
    // Only an accepted text has its value compared. What a refused one leaves in `value` is not
    // part of the test.
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(PipeSizes, LimitIsNamedInTheUnitTheUserTyped) {
  // 4291821568 is 4093 MiB, or 3.997 GiB. The digits are cut, not rounded: 4.00G would name a size
  // above the limit.
  EXPECT_EQ(pipetool::SizeInUnitsOf(4291821568, "5G"), "3.99G");
  EXPECT_EQ(pipetool::SizeInUnitsOf(1536, "2k"), "1.5k");
  EXPECT_EQ(pipetool::SizeInUnitsOf(4291821568, "9999999999"), "4291821568");
  std::uint64_t back = 0;
  // Reading the named size back gives 3.99 * 2^30, cut to 4284229877 bytes, which is below the
  // limit. A user who types what the message says is therefore not refused again.
  ASSERT_TRUE(pipetool::ParseSize("3.99G", back));
  EXPECT_LE(back, 4291821568U);  // the size named is one that fits
}

constexpr std::uint32_t kBlock = 1024;

// A ring of four blocks.
PipeRing::Config SmallRing() {
  PipeRing::Config config;
  config.capacity = 4 * kBlock;
  config.blockSize = kBlock;
  return config;
}

// The same four blocks in drop mode. The tests fill this ring with Put, which answers stored or
// dropped, and not with Produce.
PipeRing::Config Dropping() {
  PipeRing::Config config = SmallRing();
  config.drop = true;
  return config;
}

// With both marks left at 0 the outputs are not held back, which most lossless tests here rely on.
// Marks of 75 and 50 stand for 3072 and 2048 of the 4096 bytes.
PipeRing::Config Lossless(std::size_t outputs, unsigned high = 0, unsigned low = 0) {
  PipeRing::Config config = SmallRing();
  config.outputs = outputs;
  config.highPercent = high;
  config.lowPercent = low;
  return config;
}

// Reads `length` stream bytes from `seed`'s stream into the ring, as the reader does.
void Produce(PipeRing& ring, std::uint64_t& position, std::uint32_t length) {
  // GetSpace may give less than was asked for, so the loop goes by the length it returned. It also
  // waits while the ring is full, so a test that overfills the ring needs another thread to
  // release something.
  while (length > 0) {
    const PipeRing::Space space = ring.GetSpace(std::min(length, kBlock));
    ASSERT_FALSE(space.failed);
    // An empty space is how a stopped ring answers. Going on with it would loop for ever, as
    // `length` would not shrink.
    ASSERT_GT(space.length, 0U);
    // The bytes depend on the stream position, so a run that is lost, repeated or out of place
    // fails the comparison in Consume. The 7 has to be the same in both helpers.
    testsupport::FillStream(space.data, position, space.length, 7);
    ASSERT_TRUE(ring.Commit(space.length));
    position += space.length;
    length -= space.length;
  }
}

// Sends up to `length` bytes of output k, checking them against the stream; returns the count.
std::uint64_t Consume(PipeRing& ring, std::size_t k, std::uint64_t& position,
                      std::uint64_t length) {
  // Checks with EXPECT because the ASSERT macros cannot be used in a function that returns a
  // value.
  std::uint64_t sent = 0;
  std::vector<unsigned char> expected(kBlock);
  while (sent < length) {
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlock, length - sent));
    const PipeRing::Run run = ring.Borrow(k, want, false);
    EXPECT_FALSE(run.failed);
    if (run.length == 0) {
      // An empty run means nothing is ready or the output is being held. Stopping here lets
      // callers ask for more than there is, such as 8 blocks, to drain the ring and learn how much
      // was left.
      break;
    }
    testsupport::FillStream(expected.data(), position, run.length, 7);
    // The comparison has to come before Release: after that the reader may write over these bytes.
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
  // The ring is still full for output 1, so this call waits in GetSpace until the other thread
  // releases a block after about 50 ms.
  Produce(ring, in, kBlock);
  // The join comes before output 1 is used again, because the thread changes `out[1]` without a
  // lock.
  release.join();
  // Five blocks went in. Output 1 has sent one and has four left; output 0 had sent four and has
  // one left.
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
  // Output 1 has sent nothing and alone keeps the four blocks in use. Once it is detached the fill
  // falls from 4096 to 0; if it still counted, the next Produce would wait for ever.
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
  // The ring is full and no output takes anything, so only Stop can end this wait. The answer is
  // an empty space that is not marked as failed, which tells a stop from an error.
  const PipeRing::Space space = ring.GetSpace(kBlock);
  stopper.join();
  EXPECT_FALSE(space.failed);
  EXPECT_EQ(space.length, 0U);
}

TEST(PipeRingLossless, FixedBlocksWaitForAWholeBlockUntilTheEnd) {
  PipeRing ring(Lossless(1));
  std::uint64_t in = 0;
  // 1536 bytes make one whole block and 512 bytes over. With `true` as its last argument, Borrow
  // gives the 1024 first, then nothing, and the 512 only after EndInput.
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
  // In bytes, the output starts at 3072 and is held again below 2048. A fill of exactly 2048
  // therefore lets a running output go on but does not start a held one. Consume takes one block
  // at a time so that each crossing is seen.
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
  // Four pieces of one block each fill the ring exactly, so the next Put has to make room.
  for (unsigned char tag = 'A'; tag <= 'D'; ++tag) {
    ASSERT_EQ(put(tag), PipeRing::PutResult::kStored);
  }
  const PipeRing::Run loan = ring.Borrow(0, kBlock, false);
  ASSERT_EQ(loan.length, kBlock);
  EXPECT_EQ(loan.data[0], 'A');
  // E does not fit: B, C and D go, A is still being sent; E would land on A, so it goes too.
  EXPECT_EQ(put('E'), PipeRing::PutResult::kDropped);
  // B, C and D were waiting and E was refused: Dropped counts both kinds, four blocks in all.
  EXPECT_EQ(ring.Dropped(), 4U * kBlock);
  // Nothing is waiting any more, but the block on loan still bars the way, so F is refused too and
  // becomes the fifth dropped block.
  EXPECT_EQ(put('F'), PipeRing::PutResult::kDropped);
  EXPECT_EQ(std::count(loan.data, loan.data + kBlock, 'A'), kBlock);  // untouched
  ring.Release(0, loan.length);
  EXPECT_EQ(put('G'), PipeRing::PutResult::kStored);
  // G comes next with nothing before it, since all that was queued behind A is gone.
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
  // Three pieces make 900 bytes; a fourth would have made 1200, more than the 1024 asked for.
  // Bytes 0 and 899 show that the first and last piece kept their order.
  ASSERT_EQ(run.length, 900U);  // three whole pieces, merged up to a block
  EXPECT_EQ(run.data[0], 'a');
  EXPECT_EQ(run.data[899], 'c');
  ring.Release(0, run.length);
  EXPECT_EQ(ring.Fill(), 0U);
}

TEST(PipeRate, HoldsTheRateOverAnyStretchAndComesInSmallSteps) {
  using Clock = pipetool::RateLimiter::Clock;
  const Clock::time_point start{};
  pipetool::RateLimiter limiter(1000, start);  // 1000 bytes a second, steps of 50
  // A new limiter starts without credit. At 1000 bytes a second a step of 50 takes 50 ms, which is
  // the delay expected next.
  EXPECT_EQ(limiter.Allowance(start, 100), 0U);
  EXPECT_EQ(limiter.Delay(start, 100), milliseconds(50));
  std::uint64_t sent = 0;
  Clock::time_point now = start;
  std::uint64_t largest = 0;
  // The clock is only a variable that moves on by what Delay returns, so ten seconds pass without
  // sleeping. Delay must be above zero whenever Allowance is 0, or this loop would not end.
  while (now < start + std::chrono::seconds(10)) {
    const std::uint64_t allowed = limiter.Allowance(now, 400);
    if (allowed == 0) {
      now += limiter.Delay(now, 400);
      continue;
    }
    largest = std::max(largest, allowed);
    limiter.Spend(allowed);
    sent += allowed;
  }
  EXPECT_NEAR(static_cast<double>(sent), 10000, 100);
  // The extra byte leaves room for rounding when time is turned into bytes.
  EXPECT_LE(largest, 50U + 1);
  // An idle stretch saves up no more than one step.
  EXPECT_LE(limiter.Allowance(now + std::chrono::seconds(5), 400), 50U);
  // Whole transfers: all of it or nothing.
  pipetool::RateLimiter whole(1000, start);
  // After 100 ms only 100 of the 200 bytes have been earned, so a whole transfer gets nothing. At
  // 200 ms it gets all 200, well over the usual step of 50.
  EXPECT_EQ(whole.Allowance(start + milliseconds(100), 200, true), 0U);
  EXPECT_EQ(whole.Allowance(start + milliseconds(200), 200, true), 200U);
}

TEST(PipeProgressLine, FitsEveryWidthAndShowsWhatMattersFirst) {
  pipetool::ProgressFigures plain;
  plain.written = 3ULL << 30;
  plain.currentRate = 812e6;
  plain.seconds = 4000;
  plain.fillPercent = 42;
  pipetool::ProgressFigures known = plain;
  // 3 of 6 GiB, so exactly half is done: the percentage, the bar and the time left below all
  // follow from this.
  known.total = 6ULL << 30;
  pipetool::ProgressFigures dropping = plain;
  dropping.drop = true;
  dropping.dropped = 5 << 20;
  const std::string prefix = "pelora-pipe: ";
  for (const std::size_t width : {10U, 30U, 39U, 50U, 79U, 119U, 200U}) {
    SCOPED_TRACE(width);
    for (const auto* figures : {&plain, &known, &dropping}) {
      const std::string line = pipetool::ProgressLine(*figures, prefix, width);
      EXPECT_LE(line.size(), width) << line;
      // The prefix has 13 characters, so a width of 10 leaves only its first 10. Searching
      // backwards from position 0 finds a match only at the start of the line.
      EXPECT_EQ(line.rfind(width >= prefix.size() ? prefix : prefix.substr(0, width), 0), 0U);
      if (width >= 39) {
        EXPECT_NE(line.find("3.00 GiB written"), std::string::npos) << line;
      }
      if (figures == &known && width >= 39) {
        EXPECT_NE(line.find("50%"), std::string::npos) << line;
      }
      if (figures == &dropping && width >= 50) {
        EXPECT_NE(line.find("5.00 MiB dropped"), std::string::npos) << line;
      }
    }
  }
  const std::string wide = pipetool::ProgressLine(known, prefix, 119);
  const std::size_t open = wide.find('[');
  const std::size_t close = wide.find(']');
  ASSERT_NE(close, std::string::npos) << wide;
  const std::string bar = wide.substr(open + 1, close - open - 1);
  EXPECT_GE(bar.size(), 10U);
  // Half the bar is filled, rounded down when its length is odd: 10 of 21.
  EXPECT_EQ(std::count(bar.begin(), bar.end(), '='), static_cast<long>(bar.size() / 2)) << wide;
  // The first half took 4000 seconds, so the second needs as long: 1:06:40. This follows the
  // average speed; at the current rate of 812e6 it would be about 4 seconds.
  EXPECT_NE(wide.find("ETA 1:06:40"), std::string::npos) << wide;
  EXPECT_NE(wide.find("1:06:40, "), std::string::npos) << wide;  // elapsed
  EXPECT_EQ(pipetool::ProgressLine(plain, prefix, 79).find('['), std::string::npos);
  // With a known total the numeric line is the percentage, otherwise the bytes written, here
  // 3221225472.
  EXPECT_EQ(pipetool::NumericLine(known), "50");
  EXPECT_EQ(pipetool::NumericLine(plain), std::to_string(3ULL << 30));
}

TEST(PipeProgressLine, DurationsAndSizes) {
  // Parts of a second are cut, and hours run on past a day: 100000 seconds are 27 hours, 46
  // minutes and 40 seconds.
  EXPECT_EQ(pipetool::FormatDuration(7.9), "0:00:07");
  EXPECT_EQ(pipetool::FormatDuration(3723), "1:02:03");
  EXPECT_EQ(pipetool::FormatDuration(100000), "27:46:40");
  EXPECT_EQ(pipetool::FormatBytes(512), "512 B");
  EXPECT_EQ(pipetool::FormatBytes(12.3 * 1024), "12.3 KiB");
  EXPECT_EQ(pipetool::FormatBytes(1.5 * (1 << 30)), "1.50 GiB");
}

}  // namespace
