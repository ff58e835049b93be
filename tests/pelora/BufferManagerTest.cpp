#include <gtest/gtest.h>
#include <pelora/BufferManager.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using std::chrono::milliseconds;
using testsupport::Watchdog;
constexpr auto kPatience = std::chrono::seconds(10);
constexpr auto kSettle = milliseconds(200);
// A thread still blocked after this is stuck for good: the watchdog aborts the program.
constexpr auto kStall = std::chrono::seconds(60);

std::vector<unsigned char> Sequence(std::size_t n, unsigned char first = 0) {
  std::vector<unsigned char> bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

std::vector<unsigned char> Lent(const unsigned char* p, int n) { return {p, p + n}; }

// Fills the buffer to the brim and checks that one byte more is refused: the observable capacity.
void ExpectCapacity(CBufferManager& bm, std::uint32_t capacity) {
  const auto bytes = Sequence(capacity);
  unsigned int fill = 0;
  ASSERT_EQ(bm.PutData(bytes.data(), capacity, &fill), static_cast<int>(capacity));
  EXPECT_EQ(fill, 100U);
  EXPECT_EQ(bm.PutData(bytes.data(), 1, nullptr), -3);
}

TEST(BufferManager, ConstructionSizesTheRingOneBlockBelowTheRequest) {
  struct Case {
    unsigned long block;
    unsigned long requested;
    std::uint32_t capacity;
  };
  for (const Case c : {Case{4, 12, 8}, Case{4, 16, 12}, Case{4, 19, 12}, Case{1, 3, 2},
                       Case{1000, 0, 4193000}, Case{4096, 0, 4190208}}) {
    SCOPED_TRACE(testing::Message() << c.block << " " << c.requested);
    CBufferManager bm(c.block, c.requested);
    ASSERT_FALSE(bm.GetError());
    ExpectCapacity(bm, c.capacity);
  }
}

TEST(BufferManager, BadSizesFailConstructionAndEveryDataOperation) {
  const Watchdog watchdog("the wait on a failed buffer", kStall);
  struct Case {
    unsigned long block;
    unsigned long requested;
  };
  std::vector<Case> cases = {
      {0, 1000},                     // no block size
      {4, 11},                       // fewer than three blocks
      {2000000, 0},                  // the default size holds fewer than three blocks
      {0x60000000UL, 0xF0000000UL},  // three blocks overflow 32 bits
      {0x40000000UL, 0xFFFFFFFFUL},  // ring + spare area overflow 32 bits
  };
  if (sizeof(unsigned long) > 4) {
    const unsigned long big = 0xFFFFFFFFUL;
    cases.push_back({big + 1, big + 1});  // would truncate to a block size of 0
    cases.push_back({4, big + 13});       // would truncate to a request of 12
  }
  for (const Case c : cases) {
    SCOPED_TRACE(testing::Message() << c.block << " " << c.requested);
    CBufferManager bm(c.block, c.requested);
    EXPECT_TRUE(bm.GetError());
    const unsigned char byte = 1;
    unsigned char* out = nullptr;
    int outLength = 0;
    EXPECT_EQ(bm.PutData(&byte, 1, nullptr), -1);
    EXPECT_EQ(bm.GetData(&out, 1), -1);
    EXPECT_EQ(bm.FlushBuffer(&out, &outLength), -1);
    // No event was created: waiting must not block, and cancelling must be harmless.
    bm.CancelWait();
    auto waited = std::async(std::launch::async, [&] { bm.WaitForData(); });
    EXPECT_EQ(waited.wait_for(kPatience), std::future_status::ready);
    bm.ReleaseData();
    bm.Reset();
    EXPECT_EQ(bm.GetSpace(&out, &outLength), -1);
    EXPECT_EQ(bm.CommitData(0, nullptr), -1);
    bm.CancelSpaceWait();
    EXPECT_FALSE(bm.WaitForSpace(0, 60000));
  }
}

class BufferManagerSmallRing : public testing::Test {
 protected:
  // blockSize 4, capacity 12, spare area 8.
  CBufferManager bm{4, 16};
  unsigned char* out = nullptr;
  int outLength = -1;

  // Moves the read and write positions to `offset` with an empty buffer.
  void Advance(int offset) {
    const auto bytes = Sequence(static_cast<std::size_t>(offset));
    ASSERT_EQ(bm.PutData(bytes.data(), static_cast<unsigned long>(offset), nullptr), offset);
    ASSERT_EQ(bm.GetData(&out, offset), offset);
    bm.ReleaseData();
  }
};

TEST_F(BufferManagerSmallRing, InvalidArgumentsAreRefusedAndChangeNothing) {
  const auto bytes = Sequence(4);
  ASSERT_EQ(bm.PutData(bytes.data(), 4, nullptr), 4);
  EXPECT_EQ(bm.PutData(nullptr, 4, nullptr), -1);
  EXPECT_EQ(bm.PutData(bytes.data(), 0x80000000UL, nullptr), -1);
  EXPECT_EQ(bm.GetData(nullptr, 4), -1);
  EXPECT_EQ(bm.FlushBuffer(nullptr, &outLength), -1);
  EXPECT_EQ(bm.FlushBuffer(&out, nullptr), -1);
  EXPECT_EQ(bm.GetData(&out, -1), 0);
  EXPECT_EQ(bm.GetData(&out, INT_MIN), 0);
  EXPECT_EQ(bm.GetData(&out, 5), 0) << "more than is buffered";

  ASSERT_EQ(bm.GetData(&out, 4), 4);
  EXPECT_EQ(Lent(out, 4), bytes);
}

TEST_F(BufferManagerSmallRing, FillingExactlyIsAllowedAndOneByteMoreEmptiesTheBuffer) {
  const auto bytes = Sequence(12);
  unsigned int fill = 0;
  EXPECT_EQ(bm.PutData(bytes.data(), 12, &fill), 12);
  EXPECT_EQ(fill, 100U);
  ASSERT_EQ(bm.GetData(&out, 5), 5);  // a lent chunk does not survive the overflow either

  fill = 77;
  EXPECT_EQ(bm.PutData(bytes.data(), 1, &fill), -3);
  EXPECT_EQ(fill, 77U) << "a refused write reports no fill";
  EXPECT_EQ(bm.GetData(&out, 1), 0);
  EXPECT_EQ(bm.FlushBuffer(&out, &outLength), 0);
  EXPECT_EQ(outLength, -1);

  // Emptied means the whole capacity is free again, from offset 0.
  EXPECT_EQ(bm.PutData(bytes.data(), 12, &fill), 12);
  ASSERT_EQ(bm.GetData(&out, 12), 12);
  EXPECT_EQ(Lent(out, 12), bytes);
}

TEST_F(BufferManagerSmallRing, FillPercentIsTruncated) {
  struct Step {
    unsigned long length;
    unsigned int percent;
  };
  const auto bytes = Sequence(12);
  for (const Step s : {Step{1, 8}, Step{3, 33}, Step{4, 66}, Step{3, 91}, Step{1, 100}}) {
    unsigned int fill = 0;
    ASSERT_EQ(bm.PutData(bytes.data(), s.length, &fill), static_cast<int>(s.length));
    EXPECT_EQ(fill, s.percent);
  }
}

TEST_F(BufferManagerSmallRing, AWriteAcrossTheEndIsLentAsOneContiguousRun) {
  Advance(8);
  const auto bytes = Sequence(8, 100);  // 4 bytes before the end of the ring, 4 after
  ASSERT_EQ(bm.PutData(bytes.data(), 8, nullptr), 8);
  ASSERT_EQ(bm.GetData(&out, 8), 8);
  EXPECT_EQ(Lent(out, 8), bytes);
  bm.ReleaseData();

  // Positions stay consistent after the wrap: the next run starts at offset 4.
  const auto more = Sequence(12, 50);
  ASSERT_EQ(bm.PutData(more.data(), 12, nullptr), 12);
  ASSERT_EQ(bm.GetData(&out, 12), 12);
  EXPECT_EQ(Lent(out, 12), more);
}

TEST_F(BufferManagerSmallRing, AChunkIsLentOnlyOnceUntilReleased) {
  const auto bytes = Sequence(8);
  ASSERT_EQ(bm.PutData(bytes.data(), 8, nullptr), 8);
  ASSERT_EQ(bm.GetData(&out, 3), 3);
  unsigned char* again = nullptr;
  EXPECT_EQ(bm.GetData(&again, 3), 0);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(bm.GetData(&again, 0), 0);
  EXPECT_EQ(again, nullptr);
  bm.ReleaseData();
  bm.ReleaseData();  // nothing lent: changes nothing

  ASSERT_EQ(bm.GetData(&out, 0), 0);  // points at the oldest byte, lends nothing
  EXPECT_EQ(*out, 3);
  ASSERT_EQ(bm.GetData(&out, 5), 5);
  EXPECT_EQ(Lent(out, 5), Sequence(5, 3));
}

TEST_F(BufferManagerSmallRing, FlushDrainsTheRunBeforeTheEndThenTheRunAtTheStart) {
  Advance(8);
  const auto bytes = Sequence(10, 20);  // 4 bytes before the end of the ring, 6 after
  ASSERT_EQ(bm.PutData(bytes.data(), 10, nullptr), 10);

  ASSERT_EQ(bm.FlushBuffer(&out, &outLength), 6);
  ASSERT_EQ(outLength, 4);
  EXPECT_EQ(Lent(out, 4), Sequence(4, 20));
  unsigned char* const end = out + 4;

  ASSERT_EQ(bm.FlushBuffer(&out, &outLength), 0);
  ASSERT_EQ(outLength, 6);
  EXPECT_EQ(out, end - 12) << "the second run lies at offset 0, in place";
  EXPECT_EQ(Lent(out, 6), Sequence(6, 24));

  bm.ReleaseData();
  EXPECT_EQ(bm.GetData(&out, 1), 0);
  const auto full = Sequence(12);
  EXPECT_EQ(bm.PutData(full.data(), 12, nullptr), 12) << "all space was given back";
}

TEST_F(BufferManagerSmallRing, FlushGivesBackALentChunkFirst) {
  const auto bytes = Sequence(8);
  ASSERT_EQ(bm.PutData(bytes.data(), 8, nullptr), 8);
  ASSERT_EQ(bm.GetData(&out, 3), 3);
  ASSERT_EQ(bm.FlushBuffer(&out, &outLength), 0);
  ASSERT_EQ(outLength, 5);
  EXPECT_EQ(Lent(out, 5), Sequence(5, 3));

  // When the lent chunk is all there is, flushing gives it back and lends an empty run.
  bm.ReleaseData();
  const auto two = Sequence(2, 9);
  ASSERT_EQ(bm.PutData(two.data(), 2, nullptr), 2);
  ASSERT_EQ(bm.GetData(&out, 2), 2);
  unsigned char* const after = out + 2;
  EXPECT_EQ(bm.FlushBuffer(&out, &outLength), 0);
  EXPECT_EQ(outLength, 0);
  EXPECT_EQ(out, after);
  EXPECT_EQ(bm.GetData(&out, 1), 0);
}

TEST_F(BufferManagerSmallRing, FlushOnAnEmptyBufferLeavesItsOutputsAlone) {
  unsigned char marker = 0;
  out = &marker;
  EXPECT_EQ(bm.FlushBuffer(&out, &outLength), 0);
  EXPECT_EQ(out, &marker);
  EXPECT_EQ(outLength, -1);
}

TEST_F(BufferManagerSmallRing, ResetDiscardsEverything) {
  const auto bytes = Sequence(10);
  ASSERT_EQ(bm.PutData(bytes.data(), 10, nullptr), 10);
  ASSERT_EQ(bm.GetData(&out, 4), 4);
  bm.Reset();
  EXPECT_EQ(bm.GetData(&out, 1), 0);
  EXPECT_EQ(bm.FlushBuffer(&out, &outLength), 0);
  EXPECT_EQ(bm.PutData(bytes.data(), 10, nullptr), 10);
  EXPECT_EQ(bm.GetData(&out, 10), 10);
  EXPECT_EQ(Lent(out, 10), bytes);
}

// The spare area holds 2 x blockSize bytes: a wrapped tail longer than that must be refused rather
// than copied past the end of the storage (ASan catches the overrun if it is not).
TEST(BufferManager, AWrappedChunkIsServedOnlyWhileItsTailFitsTheSpareArea) {
  CBufferManager bm(2, 12);  // capacity 10, spare area 4
  ASSERT_FALSE(bm.GetError());
  unsigned char* out = nullptr;
  const auto nine = Sequence(9);
  ASSERT_EQ(bm.PutData(nine.data(), 9, nullptr), 9);
  ASSERT_EQ(bm.GetData(&out, 9), 9);
  bm.ReleaseData();

  const auto bytes = Sequence(10, 40);  // 1 byte before the end of the ring, 9 after
  ASSERT_EQ(bm.PutData(bytes.data(), 10, nullptr), 10);
  EXPECT_EQ(bm.GetData(&out, 10), 0);
  EXPECT_EQ(bm.GetData(&out, 6), 0);
  ASSERT_EQ(bm.GetData(&out, 5), 5);
  EXPECT_EQ(Lent(out, 5), Sequence(5, 40));
  bm.ReleaseData();
  ASSERT_EQ(bm.GetData(&out, 5), 5) << "the rest does not wrap";
  EXPECT_EQ(Lent(out, 5), Sequence(5, 45));
}

TEST(BufferManager, WaitForDataReturnsAfterAWriteOrACancel) {
  const Watchdog watchdog("the consumer's wait", kStall);
  CBufferManager bm(4, 16);
  const auto bytes = Sequence(4);

  // Events that happened before the wait: it returns at once, and clears the event.
  ASSERT_EQ(bm.PutData(bytes.data(), 4, nullptr), 4);
  auto first = std::async(std::launch::async, [&] { bm.WaitForData(); });
  ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);

  // An empty write sets nothing: the consumer sleeps until someone cancels the wait.
  ASSERT_EQ(bm.PutData(bytes.data(), 0, nullptr), 0);
  auto second = std::async(std::launch::async, [&] { bm.WaitForData(); });
  EXPECT_EQ(second.wait_for(kSettle), std::future_status::timeout);
  bm.CancelWait();
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);

  // A write while the consumer sleeps wakes it.
  auto third = std::async(std::launch::async, [&] { bm.WaitForData(); });
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(bm.PutData(bytes.data(), 4, nullptr), 4);
  ASSERT_EQ(third.wait_for(kPatience), std::future_status::ready);

  // A refused write wakes it too.
  auto fourth = std::async(std::launch::async, [&] { bm.WaitForData(); });
  std::this_thread::sleep_for(milliseconds(50));
  const auto many = Sequence(12);
  ASSERT_EQ(bm.PutData(many.data(), 12, nullptr), -3);
  ASSERT_EQ(fourth.wait_for(kPatience), std::future_status::ready);
}

// A wait that clears a cancel must see what the canceller did before it, or a consumer told to
// stop may miss its stop flag and sleep for good. Here the wait returns for a write, so only its
// clearing of the cancel can order the two threads; the threads are sequenced by relaxed
// atomics, which order nothing, so ThreadSanitizer reports the read below unless it does.
TEST(BufferManager, AWaitThatClearsACancelSeesWhatTheCancellerDidBeforeIt) {
  const Watchdog watchdog("the canceller", kStall);
  CBufferManager bm(4, 16);
  const auto bytes = Sequence(4);
  ASSERT_EQ(bm.PutData(bytes.data(), 4, nullptr), 4);
  int stop = 0;  // plain on purpose: only the buffer may order it
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    stop = 1;
    bm.CancelWait();
    cancelled.store(true, std::memory_order_relaxed);
  });
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!cancelled.load(std::memory_order_relaxed) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  const bool seenInTime = cancelled.load(std::memory_order_relaxed);
  if (seenInTime) {
    bm.WaitForData();  // the write is pending, so it returns at once and clears the cancel
    EXPECT_EQ(stop, 1);
  }
  canceller.join();
  ASSERT_TRUE(seenInTime);
}

TEST(BufferManager, HoldingTheMutexKeepsTheProducerOut) {
  const Watchdog watchdog("the producer behind the mutex", kStall);
  CBufferManager bm(4, 16);
  const auto bytes = Sequence(4);
  ASSERT_TRUE(bm.GetMutex());
  auto put = std::async(std::launch::async, [&] { return bm.PutData(bytes.data(), 4, nullptr); });
  EXPECT_EQ(put.wait_for(kSettle), std::future_status::timeout);
  bm.UngetMutex();
  ASSERT_EQ(put.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(put.get(), 4);
}

// ---- Writing in place and waiting for room.

// The borrowed run starts at the write position and ends at the end of the ring or at the
// oldest byte not yet released; a lent chunk still counts as unreleased.
TEST_F(BufferManagerSmallRing, ABorrowedRunEndsAtTheRingsEndOrAtTheOldestUnreleasedByte) {
  struct Case {
    const char* what;
    int offset;    // read and write position of the empty ring first
    int buffered;  // then written
    int lent;      // of which lent to the consumer
    int run;
    int at;  // ring offset of the run
  };
  const Case cases[] = {
      {"empty", 0, 0, 0, 12, 0},
      {"empty, positions midway", 5, 0, 0, 7, 5},
      {"data before the end", 5, 4, 0, 3, 9},
      {"data up to the end", 5, 7, 0, 5, 0},
      {"data wrapped to the start", 5, 9, 0, 3, 2},
      {"a lent chunk is not free", 5, 9, 4, 3, 2},
      {"full", 5, 12, 0, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bm.Reset();
    unsigned char* base = nullptr;
    ASSERT_EQ(bm.GetData(&base, 0), 0);  // an empty ring points at offset 0
    if (c.offset != 0) {
      Advance(c.offset);
    }
    const auto bytes = Sequence(static_cast<std::size_t>(c.buffered) + 1);
    ASSERT_EQ(bm.PutData(bytes.data(), static_cast<unsigned long>(c.buffered), nullptr),
              c.buffered);
    if (c.lent != 0) {
      ASSERT_EQ(bm.GetData(&out, c.lent), c.lent);
    }
    unsigned char* run = nullptr;
    int length = -1;
    EXPECT_EQ(bm.GetSpace(&run, &length), c.run);
    EXPECT_EQ(length, c.run);
    EXPECT_EQ(run - base, c.at);
    EXPECT_EQ(bm.CommitData(0, nullptr), 0);  // ends the loan, so the next case may PutData
  }
}

TEST_F(BufferManagerSmallRing, WrittenBytesArriveOnlyWhenCommitted) {
  const Watchdog watchdog("the consumer's wait after a commit", kStall);
  Advance(9);
  unsigned char* run = nullptr;
  int length = 0;
  ASSERT_EQ(bm.GetSpace(&run, &length), 3);
  std::memcpy(run, Sequence(3, 10).data(), 3);
  EXPECT_EQ(bm.GetData(&out, 1), 0) << "a borrowed run is not buffered";
  EXPECT_EQ(bm.FlushBuffer(&out, &outLength), 0);

  unsigned int fill = 0;
  EXPECT_EQ(bm.CommitData(3, &fill), 3);
  EXPECT_EQ(fill, 25U);
  bm.WaitForData();  // returns at once: the commit set the event

  // The write position wrapped: the next run starts the ring and may be committed in part.
  ASSERT_EQ(bm.GetSpace(&run, &length), 9);
  std::memcpy(run, Sequence(4, 13).data(), 4);
  EXPECT_EQ(bm.CommitData(4, &fill), 4);
  EXPECT_EQ(fill, 58U);
  ASSERT_EQ(bm.GetData(&out, 7), 7) << "both commits, as one run across the end";
  EXPECT_EQ(Lent(out, 7), Sequence(7, 10));
}

// What ends a loan, and what CommitData then says.
TEST_F(BufferManagerSmallRing, CommitDataReportsHowTheLoanEnded) {
  const auto four = Sequence(4, 100);
  struct Case {
    const char* what;
    std::function<void(CBufferManager&)> between;  // after the run is borrowed and written
    unsigned long length;
    int result;
    int buffered;  // bytes GetData finds afterwards
  };
  const Case cases[] = {
      {"committed", [](CBufferManager&) {}, 4, 4, 4},
      {"a commit of 0 ends the loan", [](CBufferManager&) {}, 0, 0, 0},
      {"longer than the run", [](CBufferManager&) {}, 13, -1, 0},
      {"cancelled by Reset", [](CBufferManager& b) { b.Reset(); }, 4, -4, 0},
      {"a PutData that fits is refused and leaves the loan",
       [&](CBufferManager& b) { ASSERT_EQ(b.PutData(four.data(), 4, nullptr), -5); }, 4, 4, 4},
      {"cancelled by a refused PutData",
       [](CBufferManager& b) {
         const auto many = Sequence(13);
         ASSERT_EQ(b.PutData(many.data(), 13, nullptr), -3);
       },
       4, -4, 0},
      {"not cancelled by an empty PutData",
       [&](CBufferManager& b) { ASSERT_EQ(b.PutData(four.data(), 0, nullptr), 0); }, 4, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bm.Reset();
    unsigned char* run = nullptr;
    int length = 0;
    ASSERT_EQ(bm.GetSpace(&run, &length), 12);
    std::memcpy(run, Sequence(12).data(), 12);
    c.between(bm);
    unsigned int fill = 77;
    EXPECT_EQ(bm.CommitData(c.length, &fill), c.result);
    EXPECT_EQ(fill, c.result > 0 ? 33U : 77U);
    EXPECT_EQ(bm.CommitData(0, nullptr), c.result == -1 ? 0 : -1)
        << "a refused length keeps the loan; anything else ends it";
    if (c.buffered != 0) {
      ASSERT_EQ(bm.GetData(&out, c.buffered), c.buffered);
      // A PutData that cancelled the loan keeps its own bytes; a commit delivers the run's.
      EXPECT_EQ(Lent(out, c.buffered), c.result > 0 ? Sequence(4) : four);
      bm.ReleaseData();
    }
    EXPECT_EQ(bm.GetData(&out, 1), 0) << "nothing else was stored";
  }
}

TEST(BufferManager, WaitForSpaceReturnsAtOnceWhenItCannotSleepUsefully) {
  const Watchdog watchdog("a wait for room that should not sleep", kStall);
  CBufferManager bm(4, 16);
  const auto bytes = Sequence(8);
  ASSERT_EQ(bm.PutData(bytes.data(), 8, nullptr), 8);  // 4 bytes free
  struct Case {
    unsigned long length;
    int milliseconds;
    bool result;
  };
  const Case cases[] = {
      {0, 0, true},        {4, 0, true},
      {4, 60000, true},  // the room is there
      {5, 0, false},       {5, -1, false},
      {5, INT_MIN, false},                             // it is not: only looks
      {13, 60000, false},  {ULONG_MAX, 60000, false},  // more than the ring
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " " << c.milliseconds);
    EXPECT_EQ(bm.WaitForSpace(c.length, c.milliseconds), c.result);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(bm.WaitForSpace(5, 100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(90)) << "the timeout is slept";
}

// Whatever frees room wakes a producer waiting for it, but only once there is enough.
TEST(BufferManager, ReleasesWakeAProducerWaitingForRoom) {
  const Watchdog watchdog("a producer waiting for room", kStall);
  struct Case {
    const char* what;
    std::function<void(CBufferManager&)> frees;
    bool inTwoSteps;  // first too little, then enough
  };
  const Case cases[] = {
      {"ReleaseData",
       [](CBufferManager& b) {
         unsigned char* p = nullptr;
         ASSERT_EQ(b.GetData(&p, 2), 2);
         b.ReleaseData();  // 2 free: not enough
         std::this_thread::sleep_for(kSettle);
         ASSERT_EQ(b.GetData(&p, 2), 2);
         b.ReleaseData();
       },
       true},
      {"FlushBuffer's give-back",
       [](CBufferManager& b) {
         unsigned char* p = nullptr;
         int n = 0;
         ASSERT_EQ(b.GetData(&p, 2), 2);
         ASSERT_EQ(b.FlushBuffer(&p, &n), 0);  // gives back 2: not enough
         std::this_thread::sleep_for(kSettle);
         ASSERT_EQ(b.FlushBuffer(&p, &n), 0);  // gives back the rest
       },
       true},
      {"Reset", [](CBufferManager& b) { b.Reset(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CBufferManager bm(4, 16);
    const auto bytes = Sequence(12);
    ASSERT_EQ(bm.PutData(bytes.data(), 12, nullptr), 12);
    auto wait = std::async(std::launch::async, [&] { return bm.WaitForSpace(4, 60000); });
    EXPECT_EQ(wait.wait_for(kSettle), std::future_status::timeout);
    auto frees = std::async(std::launch::async, [&] { c.frees(bm); });
    if (c.inTwoSteps) {
      EXPECT_EQ(wait.wait_for(kSettle / 2), std::future_status::timeout) << "woken too early";
    }
    ASSERT_EQ(wait.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(wait.get());
    frees.get();
  }
}

// A cancel is held until a wait that finds too little room takes it, so one that comes just
// before the wait begins is not lost.
TEST(BufferManager, CancelSpaceWaitEndsOneWaitThatLacksRoom) {
  const Watchdog watchdog("a cancelled wait for room", kStall);
  CBufferManager bm(4, 16);
  const auto bytes = Sequence(12);
  ASSERT_EQ(bm.PutData(bytes.data(), 12, nullptr), 12);

  auto sleeping = std::async(std::launch::async, [&] { return bm.WaitForSpace(1, 60000); });
  EXPECT_EQ(sleeping.wait_for(kSettle), std::future_status::timeout);
  bm.CancelSpaceWait();
  ASSERT_EQ(sleeping.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(sleeping.get());
  EXPECT_FALSE(bm.WaitForSpace(1, 0)) << "taken by the wait it ended";

  bm.CancelSpaceWait();  // before the wait
  bm.Reset();            // does not clear it
  EXPECT_TRUE(bm.WaitForSpace(12, 60000)) << "a wait that finds its room leaves the cancel";
  ASSERT_EQ(bm.PutData(bytes.data(), 12, nullptr), 12);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(bm.WaitForSpace(1, 60000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience) << "did not return at once";
}

// Nobody but the borrower writes into a borrowed run, cancelled or not, until its next
// GetSpace or CommitData: a PutData from another thread meanwhile is refused with -5.
TEST(BufferManager, APutDataWhileARunIsOnLoanIsRefusedAndLeavesTheRunAlone) {
  const Watchdog watchdog("a PutData beside a loan", kStall);
  struct Case {
    const char* what;
    bool resetFirst;  // from another thread, after the run is borrowed and written
    int commit;
  };
  const Case cases[] = {{"borrowed", false, 64}, {"cancelled by a Reset", true, -4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CBufferManager bm(64, 1024);
    unsigned char* run = nullptr;
    int length = 0;
    ASSERT_GE(bm.GetSpace(&run, &length), 64);
    std::memset(run, 'B', 64);
    if (c.resetFirst) {
      std::async(std::launch::async, [&] { bm.Reset(); }).get();
    }
    const std::vector<unsigned char> other(64, 'P');
    EXPECT_EQ(
        std::async(std::launch::async, [&] { return bm.PutData(other.data(), 64, nullptr); }).get(),
        -5);
    EXPECT_EQ(Lent(run, 64), std::vector<unsigned char>(64, 'B'))
        << "another thread wrote into the borrowed run";
    EXPECT_EQ(bm.CommitData(64, nullptr), c.commit);
    unsigned char* out = nullptr;
    if (c.commit > 0) {
      ASSERT_EQ(bm.GetData(&out, 64), 64);
      EXPECT_EQ(Lent(out, 64), std::vector<unsigned char>(64, 'B'));
      bm.ReleaseData();
    }
    EXPECT_EQ(bm.GetData(&out, 1), 0) << "the refused bytes were stored";
    EXPECT_EQ(bm.PutData(other.data(), 4, nullptr), 4) << "the loan is over: writes go in";
  }
}

// After a cancel a second GetSpace lends at the new write position, and the loan stays
// cancelled: the CommitData that follows stores nothing, so no stale byte arrives twice.
TEST_F(BufferManagerSmallRing, ACancelledLoanBorrowedAgainStillCommitsMinusFour) {
  unsigned char* base = nullptr;
  ASSERT_EQ(bm.GetData(&base, 0), 0);
  const unsigned char abcdef[] = {'a', 'b', 'c', 'd', 'e', 'f'};
  ASSERT_EQ(bm.PutData(abcdef, 6, nullptr), 6);
  ASSERT_EQ(bm.GetData(&out, 6), 6);
  bm.ReleaseData();
  unsigned char* run = nullptr;
  int length = 0;
  ASSERT_EQ(bm.GetSpace(&run, &length), 6);
  ASSERT_EQ(run - base, 6);
  const unsigned char xyz[] = {'X', 'Y', 'Z'};
  const unsigned char uvw[] = {'U', 'V', 'W'};
  const unsigned char fresh[] = {'n', 'e', 'w'};
  std::memcpy(run, xyz, 3);
  std::async(std::launch::async, [&] { bm.Reset(); }).get();
  ASSERT_EQ(bm.GetSpace(&run, &length), 12);
  EXPECT_EQ(run - base, 0) << "the run lies at the new write position";
  std::memcpy(run + 3, uvw, 3);
  EXPECT_EQ(bm.CommitData(6, nullptr), -4);
  EXPECT_EQ(bm.FlushBuffer(&out, &outLength), 0) << "the cancelled run was stored";
  ASSERT_EQ(bm.GetSpace(&run, &length), 12);
  std::memcpy(run, fresh, 3);
  EXPECT_EQ(bm.CommitData(3, nullptr), 3) << "the loan after the -4 is a fresh one";
  ASSERT_EQ(bm.GetData(&out, 3), 3);
  EXPECT_EQ(Lent(out, 3), Lent(fresh, 3));
}

// WaitForSpace counts free bytes wherever they lie; once it says yes, GetSpace lends at least
// the smaller of the wanted length and the bytes up to the end of the ring, even when the
// room came from the consumer's thread.
TEST(BufferManager, AfterWaitForSpaceGetSpaceLendsTheWantOrTheRunToTheEnd) {
  const Watchdog watchdog("a producer waiting for room", kStall);
  struct Case {
    const char* what;
    int offset;  // where the empty ring's positions start
    int want;
    int least;  // what GetSpace then lends at least
  };
  const Case cases[] = {
      {"the room lies before the end", 0, 6, 6},
      {"the room wraps: up to the end", 9, 6, 3},
      {"the whole ring", 4, 12, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CBufferManager bm(4, 16);
    unsigned char* out = nullptr;
    int n = 0;
    if (c.offset != 0) {
      const auto skip = Sequence(static_cast<std::size_t>(c.offset));
      ASSERT_EQ(bm.PutData(skip.data(), skip.size(), nullptr), c.offset);
      ASSERT_EQ(bm.FlushBuffer(&out, &n), 0);
      bm.ReleaseData();
    }
    const auto full = Sequence(12);
    ASSERT_EQ(bm.PutData(full.data(), 12, nullptr), 12);
    auto consumer = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(milliseconds(50));
      unsigned char* p = nullptr;
      int length = 0;
      while (bm.FlushBuffer(&p, &length) > 0) {
      }
      bm.ReleaseData();  // the whole ring is free
    });
    ASSERT_TRUE(bm.WaitForSpace(static_cast<unsigned long>(c.want), 60000));
    consumer.get();
    unsigned char* run = nullptr;
    int length = 0;
    EXPECT_GE(bm.GetSpace(&run, &length), c.least);
    EXPECT_EQ(bm.CommitData(0, nullptr), 0);
  }
}

struct StreamCase {
  unsigned long block;
  unsigned long requested;
  std::uint32_t maxPiece;
  std::uint64_t total;
  unsigned seed;
};

// Without it gtest prints the raw bytes of a case, padding (uninitialised) included.
void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.total << " bytes through blocks of " << c.block << " in " << c.requested;
}

class BufferManagerStream : public testing::TestWithParam<StreamCase> {};

// A producer and a consumer thread move a seeded random stream through the ring: random piece
// sizes, chunks up to the spare area's size, drains with FlushBuffer. The producer never
// overflows: it counts only what the consumer has released as free.
TEST_P(BufferManagerStream, EveryByteArrivesOnceAndInOrder) {
  StreamCase c = GetParam();
  c.total = testsupport::Scaled(c.total, 64 << 10);
  CBufferManager bm(c.block, c.requested);
  ASSERT_FALSE(bm.GetError());
  const std::uint64_t capacity = (c.requested / c.block - 1) * c.block;

  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> released{0};
  const Watchdog watchdog("the stream through a ring of " + std::to_string(c.requested), kStall,
                          [&] { return written.load() + released.load(); });

  std::atomic<int> producerError{0};
  std::thread producer([&] {
    std::mt19937 rng(c.seed);
    std::uniform_int_distribution<std::uint32_t> pieceSize(1, c.maxPiece);
    std::vector<unsigned char> piece(c.maxPiece);
    for (std::uint64_t at = 0; at < c.total;) {
      const auto size =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(pieceSize(rng), c.total - at));
      testsupport::FillStream(piece.data(), at, size, c.seed);
      while (at + size - released.load() > capacity) {
        std::this_thread::yield();
      }
      unsigned int fill = 0;
      const int r = bm.PutData(piece.data(), size, &fill);
      if (r != static_cast<int>(size) || fill > 100) {
        producerError = r;
        break;
      }
      at += size;
      written = at;
    }
    bm.CancelWait();
  });

  std::uint64_t mismatches = 0;
  std::uint64_t consumed = 0;
  std::vector<unsigned char> expected;
  auto take = [&](const unsigned char* p, int n) {
    const auto size = static_cast<std::size_t>(n);
    expected.resize(std::max(expected.size(), size));
    testsupport::FillStream(expected.data(), consumed, size, c.seed);
    for (std::size_t i = 0; i < size; ++i) {
      mismatches += p[i] != expected[i];
    }
    consumed += size;
  };
  std::mt19937 rng(c.seed ^ 0x5EEDU);
  std::uniform_int_distribution<int> chunkSize(1, static_cast<int>(2 * c.block));
  while (consumed < c.total && producerError == 0) {
    bm.WaitForData();
    for (;;) {
      unsigned char* p = nullptr;
      if (rng() % 2 == 0) {
        const int n = bm.GetData(&p, chunkSize(rng));
        if (n > 0) {
          take(p, n);
          bm.ReleaseData();
          released = consumed;
          continue;
        }
      }
      // Drain: each FlushBuffer gives back the previous run before lending the next.
      int n = -1;
      int rest = bm.FlushBuffer(&p, &n);
      if (n < 0) {
        break;  // empty: wait again
      }
      for (;;) {
        take(p, n);
        if (rest == 0) {
          break;
        }
        const std::uint64_t before = consumed;
        rest = bm.FlushBuffer(&p, &n);
        released = before;
      }
      bm.ReleaseData();
      released = consumed;
    }
  }
  producer.join();

  EXPECT_EQ(producerError, 0);
  EXPECT_EQ(consumed, c.total);
  EXPECT_EQ(mismatches, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Rings, BufferManagerStream,
    testing::Values(StreamCase{4, 16, 12, 1 << 20, 1},             // tiny ring, constant wrapping
                    StreamCase{64, 4096, 300, 8 << 20, 2},         // pieces span several blocks
                    StreamCase{4096, 1 << 20, 70000, 64 << 20, 3}  // large ring, large pieces
                    ),
    [](const testing::TestParamInfo<StreamCase>& info) {
      return "block" + std::to_string(info.param.block) + "_ring" +
             std::to_string(info.param.requested);
    });

}  // namespace
