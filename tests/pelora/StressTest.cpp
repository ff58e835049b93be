// Long runs of the library under many threads: a verified stream through a small and a large
// ring, the overflow path with a consumer checking what survives, events hammered with sets,
// resets and every kind of wait, and lists changed by many threads at once.
//
// PELORA_STRESS_BYTES (default 1 GiB) is the size of each stream; the other tests scale their
// operation counts with it (TestSupport.h), so that slow builds can run them small.
// PELORA_STRESS_SEED (default 1) varies the random sizes and choices.
// Every test has a watchdog: when nothing moves for kStall the program aborts and says where,
// so a lost wake-up fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <pelora/BufferManager.h>
#include <pelora/LinkedList.h>
#include <pelora/ListElement.h>
#include <pelora/PlrEvent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RingModel.h"
#include "TestSupport.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testsupport::Scaled;
using testsupport::StressBytes;
using testsupport::Watchdog;

constexpr auto kStall = seconds(60);

// Seeds the random choices of a test: PELORA_STRESS_SEED (default 1) varies them all.
std::uint64_t Seed(std::uint64_t salt) {
  const char* value = std::getenv("PELORA_STRESS_SEED");
  const std::uint64_t seed =
      value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 0) : 1;
  return seed * 0x9E3779B97F4A7C15ULL + salt;
}

// Prints each test's figures (its recorded properties) with the stream size and the seed, so
// that long runs (the soak preset) show what they did.
class FigurePrinter : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult& result = *info.result();
    std::string line = std::string(info.test_suite_name()) + "." + info.name() + ":";
    for (int i = 0; i < result.test_property_count(); ++i) {
      line += std::string(" ") + result.GetTestProperty(i).key() + " " +
              result.GetTestProperty(i).value();
    }
    const char* seed = std::getenv("PELORA_STRESS_SEED");
    std::printf("%s (PELORA_STRESS_BYTES %llu, PELORA_STRESS_SEED %s)\n", line.c_str(),
                static_cast<unsigned long long>(StressBytes()),
                seed != nullptr && *seed != '\0' ? seed : "1");
  }
};

// Appended before main() runs the tests; gtest owns the listener from then on. Should the
// allocation fail, the program ends before any test, which is all it could do.
// NOLINTNEXTLINE(cert-err58-cpp)
const bool kFiguresPrinted = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FigurePrinter);
  return true;
}();

// ----------------------------------------------------------------------------------------------
// A stream of random-sized pieces, every byte verified in order. The producer never overflows:
// it counts as free only what the consumer has released.

// How much the consumer has released, with a way for the producer to sleep until there is room:
// spinning on yield() would hand the core to whatever else runs on a loaded machine.
class Released {
 public:
  void Store(std::uint64_t bytes) {
    count.store(bytes);
    if (waiting.load()) {
      const std::lock_guard<std::mutex> lock(mutex);
      woken.notify_one();
    }
  }
  std::uint64_t Load() const { return count.load(); }
  // Sleeps until `ready(released bytes)` holds; returns them.
  template <typename Ready>
  std::uint64_t WaitUntil(Ready ready) {
    std::uint64_t now = count.load();
    if (!ready(now)) {
      std::unique_lock<std::mutex> lock(mutex);
      waiting = true;
      woken.wait(lock, [&] { return ready(now = count.load()); });
      waiting = false;
    }
    return now;
  }
  void Wake() {
    const std::lock_guard<std::mutex> lock(mutex);
    woken.notify_one();
  }

 private:
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> waiting{false};
  std::mutex mutex;
  std::condition_variable woken;
};

struct Ring {
  const char* name;
  unsigned long block;
  unsigned long requested;
  std::uint32_t maxPiece;
  bool inPlace;  // the producer writes into borrowed runs and waits for room in the ring
};

// The producer that writes only in place and sleeps in WaitForSpace when there is no room: it
// never overflows, so it never sees -3. Every wait is bounded; one that ends without room
// before the consumer has stopped is a lost wake-up. Returns what went wrong, if anything.
std::string ProduceInPlace(CBufferManager& bm, const Ring& ring, std::uint64_t total,
                           std::uint64_t capacity, std::atomic<std::uint64_t>& written,
                           const std::atomic<bool>& stopped, std::uint64_t& waits) {
  std::mt19937_64 random(Seed(ring.block + 1));
  const std::uint64_t mostWanted = std::min<std::uint64_t>(ring.maxPiece, capacity);
  std::uint64_t at = 0;
  while (at < total && !stopped) {
    unsigned char* run = nullptr;
    int room = 0;
    if (bm.GetSpace(&run, &room) < 0) {
      return "GetSpace failed at " + std::to_string(at);
    }
    // Mostly when the ring is full, sometimes for more room than there is: that waits for the
    // releases that add up to it, which must wake this thread once, not each time.
    const std::uint64_t want = 1 + random() % mostWanted;
    if (room == 0 || (random() % 8 == 0 && static_cast<std::uint64_t>(room) < want)) {
      ++waits;
      if (!bm.WaitForSpace(static_cast<unsigned long>(room == 0 ? 1 : want), 30000) && !stopped) {
        return "WaitForSpace timed out at " + std::to_string(at) + " (lost wake-up?)";
      }
      continue;
    }
    const auto size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({static_cast<std::uint64_t>(room), want, total - at}));
    testsupport::FillStream(run, at, size);
    unsigned int fill = 101;
    const int r = bm.CommitData(size, &fill);
    const auto low = static_cast<unsigned int>(std::uint64_t{size} * 100 / capacity);
    if (r != static_cast<int>(size) || fill < low || fill > 100) {
      return "CommitData(" + std::to_string(size) + ") at " + std::to_string(at) + " returned " +
             std::to_string(r) + " with fill " + std::to_string(fill) + "%";
    }
    at += size;
    written = at;
  }
  return {};
}

void PrintTo(const Ring& ring, std::ostream* os) { *os << ring.name; }

class BufferManagerStress : public testing::TestWithParam<Ring> {};

TEST_P(BufferManagerStress, EveryByteArrivesOnceAndInOrder) {
  const Ring ring = GetParam();
  const std::uint64_t total = StressBytes();
  CBufferManager bm(ring.block, ring.requested);
  ASSERT_FALSE(bm.GetError());
  const std::uint64_t capacity = (ring.requested / ring.block - 1) * ring.block;

  std::atomic<std::uint64_t> written{0};
  Released released;
  std::atomic<bool> failed{false};
  std::string producerError;
  const Watchdog watchdog(std::string("the ") + ring.name + " stream", kStall,
                          [&] { return written.load() + released.Load(); });

  std::uint64_t waits = 0;
  std::thread producer([&] {
    if (ring.inPlace) {
      producerError = ProduceInPlace(bm, ring, total, capacity, written, failed, waits);
      failed = failed || !producerError.empty();
      bm.CancelWait();
      return;
    }
    std::mt19937_64 random(Seed(ring.block));
    std::vector<unsigned char> piece(ring.maxPiece);
    std::uint64_t at = 0;
    while (at < total && !failed) {
      const auto size = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(1 + random() % ring.maxPiece, total - at));
      testsupport::FillStream(piece.data(), at, size);
      const std::uint64_t freed =
          released.WaitUntil([&](std::uint64_t n) { return at + size - n <= capacity || failed; });
      unsigned int fill = 101;
      const int r = bm.PutData(piece.data(), size, &fill);
      // The fill includes this piece and at most what was not yet released before the write.
      const auto low = static_cast<unsigned int>(std::uint64_t{size} * 100 / capacity);
      const auto high = static_cast<unsigned int>((at + size - freed) * 100 / capacity);
      if (r != static_cast<int>(size) || fill < low || fill > high) {
        producerError = "PutData(" + std::to_string(size) + ") at " + std::to_string(at) +
                        " returned " + std::to_string(r) + " with fill " + std::to_string(fill) +
                        "%, expected " + std::to_string(low) + ".." + std::to_string(high) + "%";
        failed = true;
      }
      at += size;
      written = at;
    }
    bm.CancelWait();
  });

  // The consumer: chunks of random length (up to the spare area, so wrapped chunks come up) and
  // drains with FlushBuffer, each run compared with the stream.
  std::mt19937_64 random(Seed(ring.requested));
  std::vector<unsigned char> expected(static_cast<std::size_t>(2 * ring.block + capacity));
  std::uint64_t consumed = 0;
  std::uint64_t mismatchAt = ~std::uint64_t{0};
  const auto take = [&](const unsigned char* p, int n) {
    const auto size = static_cast<std::size_t>(n);
    testsupport::FillStream(expected.data(), consumed, size);
    if (std::memcmp(p, expected.data(), size) != 0 && mismatchAt == ~std::uint64_t{0}) {
      mismatchAt = consumed + static_cast<std::uint64_t>(
                                  std::mismatch(p, p + size, expected.data()).first - p);
      failed = true;
    }
    consumed += size;
  };
  while (consumed < total && !failed) {
    bm.WaitForData();
    for (bool more = true; more && !failed;) {
      unsigned char* p = nullptr;
      if (random() % 2 == 0) {
        const int n = bm.GetData(&p, static_cast<int>(1 + random() % (2 * ring.block)));
        if (n > 0) {
          take(p, n);
          bm.ReleaseData();
          released.Store(consumed);
          continue;
        }
      }
      int n = -1;
      int rest = bm.FlushBuffer(&p, &n);
      more = n > 0;
      while (n > 0) {
        take(p, n);
        const std::uint64_t before = consumed;
        n = -1;
        if (rest > 0) {
          rest = bm.FlushBuffer(&p, &n);  // gives back the run just taken
        } else {
          bm.ReleaseData();
        }
        released.Store(before);
      }
    }
  }
  failed = true;  // stops a producer that is still waiting for room
  released.Wake();
  bm.CancelSpaceWait();
  producer.join();

  EXPECT_EQ(producerError, "");
  EXPECT_EQ(mismatchAt, ~std::uint64_t{0}) << "the first wrong byte is at stream position";
  EXPECT_EQ(consumed, total);
  RecordProperty("bytes", std::to_string(consumed));
  RecordProperty("waits_for_room", std::to_string(waits));
}

INSTANTIATE_TEST_SUITE_P(Rings, BufferManagerStress,
                         testing::Values(Ring{"small", 256, 4096, 1000, false},
                                         Ring{"large", 65536, 16 << 20, 1 << 20, false},
                                         Ring{"small_in_place", 256, 4096, 1000, true},
                                         Ring{"large_in_place", 65536, 16 << 20, 1 << 20, true}),
                         [](const testing::TestParamInfo<Ring>& info) { return info.param.name; });

// ----------------------------------------------------------------------------------------------
// Every fast path against every decision taken for both sides. The producer mixes PutData up
// to the end of the ring, PutData across it and in-place writes, and now and then overflows on
// purpose; the consumer mixes whole chunks, wrapped chunks (copied into the spare area) and
// drains; a third thread holds the buffer with GetMutex and resets it. The stream is 8-byte
// words, each its own stream offset under a check byte, written and read in whole words from
// the word boundaries that every reset starts again at.
//
// Whoever empties the ring counts `announced` before and `completed` after. A reset may let the
// producer overwrite a chunk the consumer holds (in place, without any lock), so the consumer
// reads a chunk only under GetMutex and only if every emptying announced by then had completed
// before it asked for the chunk. Trusted words must be whole and in stream order, and where nothing
// was announced since the last trusted chunk, each must follow the last one exactly.

constexpr std::size_t kWord = 8;

std::uint64_t Word(std::uint64_t offset) {
  return offset << 8 | ((offset * 0x9E3779B97F4A7C15ULL) >> 56);
}

void FillWords(unsigned char* to, std::uint64_t offset, std::size_t bytes) {
  for (std::size_t at = 0; at < bytes; at += kWord, offset += kWord) {
    const std::uint64_t word = Word(offset);
    std::memcpy(to + at, &word, kWord);
  }
}

TEST(BufferManagerDecisions, FastPathsAgainstResetsOverflowsWrapsAndAHeldMutex) {
  constexpr unsigned long kBlock = 256;
  constexpr unsigned long kRequested = 16384;  // 63 blocks of ring
  constexpr std::uint64_t kCapacity = (kRequested / kBlock - 1) * kBlock;
  const std::uint64_t total = Scaled(std::uint64_t{256} << 20, std::uint64_t{2} << 20);
  CBufferManager bm(kBlock, kRequested);
  ASSERT_FALSE(bm.GetError());
  unsigned char* base = nullptr;
  ASSERT_EQ(bm.GetData(&base, 0), 0);

  std::atomic<std::uint64_t> announced{0};
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> produced{0};
  std::atomic<std::uint64_t> checked{0};
  std::atomic<bool> done{false};
  std::string producerError;
  const Watchdog watchdog("the decisions stress test", kStall,
                          [&] { return produced.load() + checked.load(); });

  std::thread producer([&] {
    std::mt19937_64 random(Seed(11));
    std::vector<unsigned char> piece(kCapacity + kWord);
    std::uint64_t offset = 0;
    while (offset < total && producerError.empty()) {
      const auto size = static_cast<std::size_t>(1 + random() % (4 * kBlock / kWord)) * kWord;
      const auto choice = random() % 64;
      if (choice == 0) {
        announced.fetch_add(1);
        const int r = bm.PutData(piece.data(), kCapacity + kWord, nullptr);
        completed.fetch_add(1);
        if (r != -3) {
          producerError = "an overflowing PutData returned " + std::to_string(r);
        }
      } else if (choice % 2 == 0) {
        // Only this thread uses room up, so room that is there stays until the write.
        if (!bm.WaitForSpace(size, 10)) {
          continue;
        }
        FillWords(piece.data(), offset, size);
        const int r = bm.PutData(piece.data(), size, nullptr);
        if (r != static_cast<int>(size)) {
          producerError = "PutData returned " + std::to_string(r);
        }
        offset += size;
      } else {
        unsigned char* run = nullptr;
        int room = 0;
        if (bm.GetSpace(&run, &room) < 0) {
          producerError = "GetSpace failed";
          break;
        }
        const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(room), size);
        FillWords(run, offset, length);
        const int r = bm.CommitData(length, nullptr);
        if (r == static_cast<int>(length)) {
          offset += length;
        } else if (r != -4) {  // -4: a reset cancelled the run
          producerError = "CommitData returned " + std::to_string(r);
        }
        if (length == 0) {
          (void)bm.WaitForSpace(kBlock, 10);
        }
      }
      produced = offset;
    }
    done = true;
    bm.CancelWait();
  });

  std::thread decider([&] {
    std::mt19937_64 random(Seed(12));
    while (!done) {
      std::this_thread::sleep_for(std::chrono::microseconds(50 + random() % 200));
      if (random() % 3 == 0) {
        announced.fetch_add(1);
        bm.Reset();
        completed.fetch_add(1);
      } else {
        EXPECT_TRUE(bm.GetMutex());
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
        bm.UngetMutex();
      }
    }
  });

  std::mt19937_64 random(Seed(13));
  std::vector<unsigned char> copy(2 * kBlock + kRequested);
  std::string consumerError;
  std::uint64_t next = 0;  // the offset the next trusted word must have, if nothing was emptied
  std::uint64_t announcedAtLast = 0;
  std::uint64_t trusted = 0;
  std::uint64_t distrusted = 0;
  std::uint64_t wrapped = 0;
  while (consumerError.empty()) {
    const bool finished = done.load();
    const std::uint64_t completedBefore = completed.load();
    const std::uint64_t announcedBefore = announced.load();
    unsigned char* p = nullptr;
    int n = 0;
    if (random() % 2 == 0) {
      const auto words = static_cast<int>(1 + random() % (2 * kBlock / kWord));
      n = std::max(bm.GetData(&p, words * static_cast<int>(kWord)), 0);
    }
    if (n == 0) {
      bm.FlushBuffer(&p, &n);
    }
    if (n <= 0) {
      if (finished) {
        break;
      }
      bm.WaitForData();
      continue;
    }
    // Under the lock nothing empties the ring, so with nothing announced since the ask no write
    // can reach the chunk during the copy; otherwise it is not even read.
    EXPECT_TRUE(bm.GetMutex());
    const bool trust = announced.load() == completedBefore;
    if (trust) {
      std::memcpy(copy.data(), p, static_cast<std::size_t>(n));
    }
    bm.UngetMutex();
    bm.ReleaseData();
    if (static_cast<std::size_t>(n) % kWord != 0) {
      consumerError = "a chunk of " + std::to_string(n) + " bytes splits a word";
      break;
    }
    if (!trust) {
      ++distrusted;
      continue;
    }
    wrapped += p + n > base + kCapacity ? 1 : 0;
    const bool contiguous = announcedBefore == announcedAtLast;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += kWord) {
      std::uint64_t word = 0;
      std::memcpy(&word, copy.data() + at, kWord);
      const std::uint64_t offset = word >> 8;
      if (word != Word(offset) || offset % kWord != 0) {
        consumerError = "a damaged word after stream offset " + std::to_string(next);
      } else if (contiguous ? offset != next : offset < next) {
        consumerError = "word " + std::to_string(offset) + " where " + std::to_string(next) +
                        (contiguous ? " was due" : " or later was due");
      }
      if (!consumerError.empty()) {
        break;
      }
      next = offset + kWord;
    }
    announcedAtLast = announcedBefore;
    trusted += static_cast<std::uint64_t>(n);
    checked = trusted;
  }
  done = true;
  bm.CancelSpaceWait();
  producer.join();
  decider.join();
  EXPECT_EQ(producerError, "");
  EXPECT_EQ(consumerError, "");
  EXPECT_GT(trusted, 0U);
  RecordProperty("bytes_checked", std::to_string(trusted));
  RecordProperty("chunks_distrusted", std::to_string(distrusted));
  RecordProperty("wrapped_chunks", std::to_string(wrapped));
  RecordProperty("emptied", std::to_string(completed.load()));
}

// ----------------------------------------------------------------------------------------------
// A producer that overflows the ring on purpose. Pieces are whole numbers of 32-byte units, and
// every unit says which piece it belongs to, its place in it and the piece's length, under a
// checksum. The ring is a whole number of units, so the buffered bytes always start at a unit.
//
// A refused write empties the ring, so the consumer may legitimately lose the rest of a piece
// and whole pieces, and a chunk it holds may be overwritten. It therefore copies each chunk
// under the buffer's lock and trusts the copy only if no write was refused since it asked for
// the chunk. Of what it trusts it checks that every unit is whole, that units come in
// increasing order, that a piece is only ever entered at its first unit, and (at the end) that
// every loss is explained by a refused write between the last unit before it and the first
// unit after it, and that no unit of a refused piece ever arrived.

constexpr std::size_t kUnit = 32;

std::uint32_t Checksum(const unsigned char* unit) {
  std::uint32_t h = 2166136261U;  // FNV-1a
  for (std::size_t i = 0; i < kUnit - 4; ++i) {
    h = (h ^ unit[i]) * 16777619U;
  }
  return h;
}

void MakeUnit(unsigned char* unit, std::uint64_t seq, std::uint32_t index, std::uint32_t count) {
  std::memcpy(unit, &seq, 8);
  std::memcpy(unit + 8, &index, 4);
  std::memcpy(unit + 12, &count, 4);
  testsupport::FillStream(unit + 16, (seq << 16 | index) * 12, 12);
  const std::uint32_t sum = Checksum(unit);
  std::memcpy(unit + 28, &sum, 4);
}

TEST(BufferManagerOverflow, RefusedWritesNeverArriveAndWhatArrivesStaysInOrder) {
  constexpr unsigned long kBlock = 256;
  constexpr unsigned long kRequested = 8192;  // a ring of 31 blocks, 248 units
  constexpr std::uint32_t kMaxUnits = 64;
  const auto pieces = static_cast<std::size_t>(Scaled(400000, 3000));
  CBufferManager bm(kBlock, kRequested);
  ASSERT_FALSE(bm.GetError());

  std::vector<std::uint32_t> counts(pieces);  // written by the producer, read after the join
  std::vector<char> refused(pieces);
  std::atomic<std::uint64_t> refusals{0};
  std::atomic<std::uint64_t> attempted{0};
  std::atomic<std::uint64_t> trustedUnits{0};
  std::atomic<bool> producerDone{false};
  std::string producerError;
  const Watchdog watchdog("the overflow test", kStall,
                          [&] { return attempted.load() + trustedUnits.load(); });

  std::thread producer([&] {
    std::mt19937_64 random(Seed(1));
    std::vector<unsigned char> piece(kMaxUnits * kUnit);
    for (std::size_t seq = 0; seq < pieces && producerError.empty(); ++seq) {
      const auto count = static_cast<std::uint32_t>(1 + random() % kMaxUnits);
      for (std::uint32_t i = 0; i < count; ++i) {
        MakeUnit(piece.data() + i * kUnit, seq, i, count);
      }
      counts[seq] = count;
      unsigned int fill = 0;
      const int r = bm.PutData(piece.data(), count * kUnit, &fill);
      if (r == -3) {
        refused[seq] = 1;
        refusals.fetch_add(1);  // before the next write, which may overwrite a lent chunk
      } else if (r != static_cast<int>(count * kUnit)) {
        producerError = "PutData returned " + std::to_string(r);
      }
      attempted = seq + 1;
      // Now and then let the consumer catch up, so that long runs of pieces get through too.
      if (fill > 50 && random() % 4 == 0) {
        for (int i = 0; i < 20; ++i) {
          std::this_thread::yield();
        }
      }
    }
    producerDone = true;
    bm.CancelWait();
  });

  struct Jump {
    std::size_t from;  // the last piece seen before the jump; pieces for "none yet"
    bool fromComplete;
    bool uncertain;  // untrusted chunks were dropped in between
    std::size_t to;
  };
  std::vector<Jump> jumps;
  std::vector<std::uint32_t> seenCount(pieces);  // 0: never seen
  std::string consumerError;
  bool have = false;
  bool uncertain = false;
  std::size_t lastSeq = 0;
  std::uint32_t lastIndex = 0;
  std::uint32_t lastCount = 0;
  std::uint64_t dropped = 0;
  std::vector<unsigned char> copy(2 * kBlock + kRequested);
  std::mt19937_64 random(Seed(2));

  const auto check = [&](const unsigned char* unit) -> std::string {
    std::uint64_t wideSeq = 0;
    std::uint32_t index = 0;
    std::uint32_t count = 0;
    std::uint32_t sum = 0;
    std::memcpy(&wideSeq, unit, 8);
    std::memcpy(&index, unit + 8, 4);
    std::memcpy(&count, unit + 12, 4);
    std::memcpy(&sum, unit + 28, 4);
    if (sum != Checksum(unit) || wideSeq >= pieces || index >= count) {
      return "a unit arrived damaged, with no refused write to explain it";
    }
    const auto seq = static_cast<std::size_t>(wideSeq);
    unsigned char expected[kUnit];
    MakeUnit(expected, seq, index, count);
    if (std::memcmp(expected, unit, kUnit) != 0) {
      return "a unit arrived damaged, with no refused write to explain it";
    }
    const std::string at = " (piece " + std::to_string(seq) + " unit " + std::to_string(index) +
                           ", after piece " + std::to_string(lastSeq) + " unit " +
                           std::to_string(lastIndex) + ")";
    if (have && seq == lastSeq) {
      if (index != lastIndex + 1) {
        return "units of one piece out of order" + at;
      }
    } else {
      if (have && seq < lastSeq) {
        return "pieces out of order" + at;
      }
      if (index != 0 && !uncertain) {
        return "a piece was entered after its first unit" + at;
      }
      const bool complete = !have || lastIndex + 1 == lastCount;
      if (!have || !complete || seq != lastSeq + 1 || uncertain) {
        jumps.push_back({have ? lastSeq : pieces, complete, uncertain, seq});
      }
    }
    have = true;
    uncertain = false;
    lastSeq = seq;
    lastIndex = index;
    lastCount = count;
    seenCount[seq] = count;
    return {};
  };

  while (consumerError.empty()) {
    const bool finished = producerDone.load();
    const std::uint64_t before = refusals.load();
    unsigned char* p = nullptr;
    int n = 0;
    if (random() % 2 == 0) {
      const auto units = static_cast<int>(1 + random() % (2 * kBlock / kUnit));
      n = std::max(bm.GetData(&p, units * static_cast<int>(kUnit)), 0);
    }
    if (n == 0) {
      n = 0;
      bm.FlushBuffer(&p, &n);
    }
    if (n == 0) {
      if (finished) {
        break;  // the producer had stopped and everything is drained
      }
      bm.WaitForData();
      continue;
    }
    bm.GetMutex();
    std::memcpy(copy.data(), p, static_cast<std::size_t>(n));
    const bool trusted = refusals.load() == before;
    bm.UngetMutex();
    bm.ReleaseData();
    if (static_cast<std::size_t>(n) % kUnit != 0) {
      consumerError = "a chunk of " + std::to_string(n) + " bytes splits a unit";
    } else if (!trusted) {
      uncertain = true;
      ++dropped;
    } else {
      for (std::size_t at = 0; at < static_cast<std::size_t>(n) && consumerError.empty();
           at += kUnit) {
        consumerError = check(copy.data() + at);
        ++trustedUnits;
      }
    }
  }
  producer.join();
  ASSERT_EQ(producerError, "");
  ASSERT_EQ(consumerError, "");
  if (have) {
    jumps.push_back({lastSeq, lastIndex + 1 == lastCount, uncertain, pieces});
  }

  // refusedBefore[i]: refused pieces among 0..i-1. acceptedBelow[i]: the last accepted piece
  // below i, plus one (0 for none).
  std::vector<std::size_t> refusedBefore(pieces + 1);
  std::vector<std::size_t> acceptedBelow(pieces + 1);
  for (std::size_t i = 0; i < pieces; ++i) {
    refusedBefore[i + 1] = refusedBefore[i] + (refused[i] != 0 ? 1 : 0);
    acceptedBelow[i + 1] = refused[i] != 0 ? acceptedBelow[i] : i + 1;
  }
  std::size_t seenPieces = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    if (seenCount[i] != 0) {
      ++seenPieces;
      ASSERT_EQ(refused[i], 0) << "piece " << i << " was refused, yet the consumer saw it";
      ASSERT_EQ(seenCount[i], counts[i]) << "piece " << i << " carries the wrong length";
    }
  }
  for (const Jump& j : jumps) {
    const bool start = j.from == pieces;
    // A dropped chunk was followed by a refused write after the last piece trusted before it.
    // Otherwise the last piece not fully seen before `to`, if any, was lost in part, and only a
    // refused write after it and before `to` can have emptied the ring.
    std::size_t after = pieces;  // the refused write must come after this piece
    if (j.uncertain || (!start && !j.fromComplete)) {
      after = j.from;
    } else if (acceptedBelow[j.to] != 0 && (start || acceptedBelow[j.to] - 1 > j.from)) {
      after = acceptedBelow[j.to] - 1;
    }
    const std::size_t refusedAfter = after == pieces ? 0 : refusedBefore[after + 1];
    if (after != pieces || (j.uncertain && start)) {
      EXPECT_GT(refusedBefore[j.to], refusedAfter)
          << "bytes were lost between piece "
          << (start ? std::string("none") : std::to_string(j.from)) << " and piece " << j.to
          << " with no refused write to explain it"
          << (j.uncertain ? " (a chunk was dropped)" : "");
    }
  }
  EXPECT_GT(refusals.load(), 0U) << "the producer never overflowed the ring";
  // How many get through depends on how the two threads are scheduled (an emulated run on two
  // loaded cores sees about 4 %); a thousand in a hundred thousand still test the ordering.
  EXPECT_GT(seenPieces, pieces / 100) << "too few pieces got through to test anything";
  RecordProperty("pieces", std::to_string(pieces));
  RecordProperty("refused", std::to_string(refusals.load()));
  RecordProperty("seen", std::to_string(seenPieces));
  RecordProperty("dropped", std::to_string(dropped));
}

// ----------------------------------------------------------------------------------------------
// Events.

// Every set() of an auto-reset event releases exactly one wait. A token counts the sets that no
// waiter has taken yet: setters set only while it is 0 and raise it to 1, and every wait that
// returns true takes it back to 0; a wait that finds it anything but 1 was released without a
// set of its own. With untimed and long timed waits only, a lost wake-up leaves the token at 1
// and nothing moves, which the watchdog reports; the noisy variant adds polls, short timed waits
// and resets of the (known clear) event, which would mask such a loss but must still never
// release a waiter without a set.
struct Hammer {
  const char* name;
  bool noisy;
};

void PrintTo(const Hammer& h, std::ostream* os) { *os << h.name; }

class PlrEventAutoResetHammer : public testing::TestWithParam<Hammer> {};

TEST_P(PlrEventAutoResetHammer, EverySetReleasesExactlyOneWait) {
  const Hammer hammer = GetParam();
  constexpr int kSetters = 2;
  constexpr int kWaiters = 4;
  const std::uint64_t target = Scaled(200000, 2000);
  CPlrEvent event;            // auto reset, clear
  std::atomic<int> token{0};  // 0: clear, 1: set and not yet taken, 2: being reset
  std::atomic<std::uint64_t> sets{0};
  std::atomic<std::uint64_t> releases{0};
  std::atomic<bool> stop{false};
  std::atomic<int> waitersLeft{kWaiters};
  std::atomic<int> errors{0};
  const Watchdog watchdog(std::string("the auto-reset hammer, ") + hammer.name, kStall,
                          [&] { return sets.load() + releases.load(); });

  const auto trySet = [&] {
    int clear = 0;
    if (token.compare_exchange_strong(clear, 1)) {
      event.set();
      ++sets;
      return true;
    }
    return false;
  };
  std::vector<std::thread> threads;
  threads.reserve(kSetters + kWaiters);
  for (int s = 0; s < kSetters; ++s) {
    threads.emplace_back([&] {
      while (!stop) {
        if (!trySet()) {
          std::this_thread::yield();
        }
      }
    });
  }
  for (int w = 0; w < kWaiters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 random(static_cast<std::uint32_t>(Seed(static_cast<std::uint64_t>(w))));
      for (;;) {
        bool released = false;
        switch (random() % (hammer.noisy ? 5 : 2)) {
          case 0:
            released = event.wait();
            break;
          case 1:
            released = event.wait(600000);
            break;
          case 2:
            released = event.wait(static_cast<int>(random() % 3));
            break;
          case 3:
            released = event.isSet();
            break;
          default: {
            int clear = 0;
            if (token.compare_exchange_strong(clear, 2)) {
              event.reset();
              token = 0;
            }
          }
        }
        if (released) {
          const int before = token.fetch_sub(1);
          if (before != 1 && errors++ == 0) {
            // Said at once: the broken count may also stall the test into its watchdog.
            std::fprintf(stderr, "a wait returned true with no set of its own (token %d)\n",
                         before);
          }
          ++releases;
        }
        if (stop && released) {
          break;  // leave only after a release, so the untimed waits are all accounted for
        }
      }
      --waitersLeft;
    });
  }
  while (sets < target) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  stop = true;
  for (int s = 0; s < kSetters; ++s) {
    threads[static_cast<std::size_t>(s)].join();
  }
  // Every waiter leaves after one more release.
  while (waitersLeft > 0) {
    if (!trySet()) {
      std::this_thread::yield();
    }
  }
  for (std::size_t t = kSetters; t < threads.size(); ++t) {
    threads[t].join();
  }
  // A set may have landed after the last waiter's release: it must still be pending.
  if (token == 1) {
    EXPECT_TRUE(event.isSet()) << "a set with no waiter left was lost";
    token = 0;
    ++releases;
  }
  EXPECT_FALSE(event.isSet());
  EXPECT_EQ(errors.load(), 0) << "waits returned true without a set of their own";
  EXPECT_EQ(releases.load(), sets.load());
  EXPECT_EQ(token.load(), 0);
  RecordProperty("sets", std::to_string(sets.load()));
}

INSTANTIATE_TEST_SUITE_P(Waits, PlrEventAutoResetHammer,
                         testing::Values(Hammer{"blocking", false}, Hammer{"noisy", true}),
                         [](const testing::TestParamInfo<Hammer>& info) {
                           return info.param.name;
                         });

// A manual-reset set() releases every waiter, and none before it. In each round the waiters
// (untimed and long timed waits) block, the setter sets, waits for all of them and resets.
// Pollers meanwhile must only see the event set when a set() came after the last reset().
TEST(PlrEventManualResetHammer, EverySetReleasesEveryWaiterAndNoneBeforeIt) {
  constexpr int kWaiters = 6;
  constexpr int kPollers = 2;
  const std::uint64_t rounds = Scaled(20000, 300);
  CPlrEvent event(true, false);
  std::atomic<std::uint64_t> round{0};       // the round the waiters are to wait in
  std::atomic<std::uint64_t> setRound{0};    // the last round whose set() has begun
  std::atomic<std::uint64_t> resetRound{0};  // the last round whose reset() has returned
  std::atomic<int> entered{0};
  std::atomic<int> returned{0};
  std::atomic<std::uint64_t> progress{0};
  std::atomic<int> early{0};
  std::atomic<int> falseWaits{0};
  std::atomic<int> badPolls{0};
  std::atomic<bool> stop{false};
  std::mutex gate;
  std::condition_variable opened;
  const Watchdog watchdog("the manual-reset hammer", kStall, [&] { return progress.load(); });

  std::vector<std::thread> threads;
  threads.reserve(kWaiters + kPollers);
  for (int w = 0; w < kWaiters; ++w) {
    threads.emplace_back([&, w] {
      for (std::uint64_t r = 1; r <= rounds; ++r) {
        {
          std::unique_lock<std::mutex> lock(gate);
          opened.wait(lock, [&] { return round.load() >= r; });
        }
        ++entered;
        const bool released = w % 2 == 0 ? event.wait() : event.wait(600000);
        if (!released) {
          ++falseWaits;
        }
        if (setRound.load() < r) {
          ++early;
        }
        ++returned;
        ++progress;
      }
    });
  }
  for (int p = 0; p < kPollers; ++p) {
    threads.emplace_back([&, p] {
      while (!stop) {
        const std::uint64_t resetBefore = resetRound.load();
        const bool set = p == 0 ? event.isSet() : event.wait(1);
        if (set && setRound.load() <= resetBefore) {
          ++badPolls;
        }
        std::this_thread::yield();
      }
    });
  }
  for (std::uint64_t r = 1; r <= rounds; ++r) {
    entered = 0;
    returned = 0;
    {
      std::lock_guard<std::mutex> lock(gate);
      round = r;
    }
    opened.notify_all();
    while (entered.load() < kWaiters) {
      std::this_thread::yield();
    }
    setRound = r;
    event.set();
    while (returned.load() < kWaiters) {
      std::this_thread::yield();
    }
    event.reset();
    resetRound = r;
  }
  stop = true;
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(falseWaits.load(), 0);
  EXPECT_EQ(early.load(), 0) << "waits returned before the round's set()";
  EXPECT_EQ(badPolls.load(), 0) << "polls saw the event set after a reset and before a set";
  RecordProperty("rounds", std::to_string(rounds));
}

// ----------------------------------------------------------------------------------------------
// Lists. Many threads add and remove elements of one shared pool on one list, each element's
// state kept beside it: free, on the list, or claimed by the thread working on it. A claimed
// element on the list must be found by remove(), a claimed free one must not.

TEST(LinkedListHammer, ManyThreadsAddAndRemoveSharedElements) {
  constexpr int kThreads = 8;
  constexpr std::size_t kElements = 64;
  const std::uint64_t perThread = Scaled(200000, 2000);
  enum : int { kFree, kOnList, kClaimed };
  std::vector<std::unique_ptr<CListElement>> elements;
  std::vector<std::atomic<int>> state(kElements);
  for (std::size_t i = 0; i < kElements; ++i) {
    elements.push_back(std::make_unique<CListElement>());
    state[i] = kFree;
  }
  CLinkedList list;
  std::atomic<std::uint64_t> done{0};
  std::atomic<int> errors{0};
  const Watchdog watchdog("the list hammer", kStall, [&] { return done.load(); });

  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<std::uint32_t>(Seed(static_cast<std::uint64_t>(t))));
      for (std::uint64_t op = 0; op < perThread; ++op, ++done) {
        const std::size_t i = random() % kElements;
        CListElement* const e = elements[i].get();
        int s = state[i].load();
        if (s == kClaimed || !state[i].compare_exchange_strong(s, kClaimed)) {
          continue;
        }
        if (s == kOnList) {
          errors += list.remove(e) != e ? 1 : 0;
          errors += random() % 4 == 0 && list.remove(e) != nullptr ? 1 : 0;
          state[i] = kFree;
        } else if (random() % 8 != 0) {
          list.add(e);
          state[i] = kOnList;
        } else {
          errors += list.remove(e) != nullptr ? 1 : 0;
          state[i] = kFree;
        }
        const int size = list.size();
        errors += size < 0 || size > static_cast<int>(kElements) ? 1 : 0;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(errors.load(), 0);

  // What is left: exactly the elements marked as on the list, linked both ways.
  std::vector<const CListElement*> forward;
  for (const CListElement* e = list.getHead(); e != nullptr && forward.size() <= kElements;
       e = e->getNext()) {
    forward.push_back(e);
  }
  std::vector<const CListElement*> backward;
  for (const CListElement* e = list.getTail(); e != nullptr && backward.size() <= kElements;
       e = e->getPrev()) {
    backward.push_back(e);
  }
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, backward);
  std::vector<const CListElement*> expected;
  for (std::size_t i = 0; i < kElements; ++i) {
    if (state[i] == kOnList) {
      expected.push_back(elements[i].get());
    }
  }
  std::vector<const CListElement*> sorted = forward;
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
  EXPECT_EQ(list.size(), static_cast<int>(expected.size()));
  for (const CListElement* e : forward) {
    list.remove(const_cast<CListElement*>(e));
  }
  EXPECT_EQ(list.size(), 0);
  RecordProperty("operations", std::to_string(perThread * kThreads));
}

}  // namespace
