// Byte stream from a producer thread to a consumer thread, pinned to different cores: the
// library's ring in two client patterns against the rings users would pick instead, and the
// wake-up of a consumer that really sleeps.
//
// Every run is checked: the consumer folds every byte it is lent into a checksum of the
// stream, compared with the one computed from the producer's source beforehand.
//
// Extra flag: --pelora_quick moves 1 MiB per run and takes few wake-up samples (smoke tests).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jack/ringbuffer.h>
#include <pthread.h>
#include <readerwriterqueue/readerwritercircularbuffer.h>
#include <unistd.h>

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "pelora/BufferManager.h"

namespace {

bool quick = false;

constexpr std::uint32_t KiB = 1024;
constexpr std::uint32_t MiB = 1024 * KiB;
constexpr std::uint32_t kPage = 4096;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "stream benchmark: %s\n", what);
  std::abort();
}

struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<unsigned char[], FreeDeleter>;

Bytes PageAligned(std::size_t size) {
  void* p = nullptr;
  if (posix_memalign(&p, kPage, size) != 0) {
    Fail("out of memory");
  }
  return Bytes(static_cast<unsigned char*>(p));
}

// Fletcher's sum over the stream's 64-bit words, each taken at its offset in the stream, so the
// result does not depend on where the stream was cut into pieces.
class StreamSum {
 public:
  void Add(const unsigned char* p, std::size_t n) {
    while (n != 0 && (pos_ & 7) != 0) {
      AddByte(*p++);
      --n;
    }
    const std::size_t words = n / 8;
    for (std::size_t i = 0; i < words; ++i, p += 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      Fold(word);
    }
    pos_ += 8 * words;
    n -= 8 * words;
    while (n != 0) {
      AddByte(*p++);
      --n;
    }
  }
  std::uint64_t Value() const { return a_ ^ (b_ * 0x9E3779B97F4A7C15u) ^ partial_ ^ pos_; }

 private:
  void AddByte(unsigned char byte) {
    partial_ |= static_cast<std::uint64_t>(byte) << (8 * (pos_ & 7));
    if ((++pos_ & 7) == 0) {
      Fold(partial_);
      partial_ = 0;
    }
  }
  void Fold(std::uint64_t word) {
    a_ += word;
    b_ += a_;
  }
  std::uint64_t a_ = 0, b_ = 0, partial_ = 0, pos_ = 0;
};

// The chunk lengths of one run: fixed, or a seeded random mix of 1 to 64 KiB.
struct Plan {
  std::vector<std::uint32_t> lengths;
  std::uint64_t total = 0;
  std::uint32_t maxChunk = 0;
};

Plan MakePlan(std::uint32_t chunk, std::uint64_t volume) {
  Plan plan;
  std::mt19937 random(20240601);
  std::uniform_int_distribution<std::uint32_t> mix(1, 64 * KiB);
  while (plan.total < volume) {
    const std::uint32_t length = chunk != 0 ? chunk : mix(random);
    plan.lengths.push_back(length);
    plan.total += length;
    plan.maxChunk = std::max(plan.maxChunk, length);
  }
  return plan;
}

// The producer's bytes: chunk k starts at the stream offset modulo the ring size, so the source
// walks over a working set as large as the ring, `misalign` bytes past a page boundary.
class Source {
 public:
  Source(std::uint32_t size, std::uint32_t maxChunk, std::uint32_t misalign)
      : size_(size), memory_(PageAligned(std::size_t{size} + maxChunk + kPage)) {
    std::uint64_t state = 0x2545F4914F6CDD1Du;  // xorshift: cheap and good enough here
    const std::size_t bytes = std::size_t{size} + maxChunk;
    for (std::size_t i = 0; i < bytes; i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(memory_.get() + misalign + i, &state, std::min<std::size_t>(8, bytes - i));
    }
    base_ = memory_.get() + misalign;
  }
  const unsigned char* At(std::uint64_t streamOffset) const { return base_ + streamOffset % size_; }

 private:
  std::uint32_t size_;
  Bytes memory_;
  const unsigned char* base_ = nullptr;
};

std::uint64_t ExpectedSum(const Plan& plan, const Source& source) {
  StreamSum sum;
  std::uint64_t offset = 0;
  for (std::uint32_t length : plan.lengths) {
    sum.Add(source.At(offset), length);
    offset += length;
  }
  return sum.Value();
}

// ---- Contenders. Each has Produce (the producer thread) and Consume (the calling thread,
// returning the stream's checksum). A producer never overflows a ring: it waits for room.

constexpr std::uint32_t kBlock = 64 * KiB;

// CBufferManager with a capacity of exactly `ring` bytes; the producer tracks what the
// consumer released.
class PeloraRing {
 public:
  explicit PeloraRing(std::uint32_t ring, const Plan&)
      : capacity_(ring), ring_(kBlock, ring + kBlock) {
    if (ring_.GetError()) {
      Fail("CBufferManager construction failed");
    }
  }
  void Produce(const Plan& plan, const Source& source) {
    std::uint64_t written = 0;
    for (std::uint32_t length : plan.lengths) {
      bench::SpinUntil([&] {
        return written + length - released_.load(std::memory_order_acquire) <= capacity_;
      });
      if (ring_.PutData(source.At(written), length, nullptr) != static_cast<int>(length)) {
        Fail("PutData refused a write");
      }
      written += length;
    }
  }

 protected:
  std::uint64_t capacity_;
  CBufferManager ring_;
  std::atomic<std::uint64_t> released_{0};
};

// Per chunk: WaitForData, then GetData of each chunk's length and ReleaseData.
class PeloraPerChunk : public PeloraRing {
 public:
  using PeloraRing::PeloraRing;
  std::uint64_t Consume(const Plan& plan) {
    StreamSum sum;
    std::uint64_t taken = 0;
    std::size_t k = 0;
    const std::size_t n = plan.lengths.size();
    while (k < n) {
      ring_.WaitForData();
      while (k < n) {
        const int length = static_cast<int>(plan.lengths[k]);
        unsigned char* chunk = nullptr;
        const int got = ring_.GetData(&chunk, length);
        if (got < 0) {
          Fail("GetData failed");
        }
        if (got == 0) {
          break;
        }
        sum.Add(chunk, plan.lengths[k]);
        ring_.ReleaseData();
        taken += plan.lengths[k];
        released_.store(taken, std::memory_order_release);
        ++k;
      }
    }
    released_.store(0);
    return sum.Value();
  }
};

// Drain: WaitForData, then FlushBuffer until it returns 0, then ReleaseData.
class PeloraDrain : public PeloraRing {
 public:
  using PeloraRing::PeloraRing;
  std::uint64_t Consume(const Plan& plan) {
    StreamSum sum;
    std::uint64_t taken = 0;
    while (taken < plan.total) {
      ring_.WaitForData();
      int rest = 0;
      do {
        unsigned char* run = nullptr;
        int length = 0;
        rest = ring_.FlushBuffer(&run, &length);
        if (rest < 0) {
          Fail("FlushBuffer failed");
        }
        released_.store(taken, std::memory_order_release);  // the previous run went back
        sum.Add(run, static_cast<std::size_t>(length));
        taken += static_cast<std::uint64_t>(length);
      } while (rest > 0);
      ring_.ReleaseData();
      released_.store(taken, std::memory_order_release);
    }
    released_.store(0);
    return sum.Value();
  }
};

// In place: the producer copies each chunk straight into the run it borrows from the ring,
// without the lock, and commits it; when the ring is full it sleeps in WaitForSpace until the
// rest of the chunk fits. The consumer drains.
class PeloraInPlace : public PeloraDrain {
 public:
  using PeloraDrain::PeloraDrain;
  void Produce(const Plan& plan, const Source& source) {
    std::uint64_t written = 0;
    for (std::uint32_t length : plan.lengths) {
      const unsigned char* from = source.At(written);
      for (std::uint32_t left = length; left != 0;) {
        unsigned char* run = nullptr;
        int room = 0;
        if (ring_.GetSpace(&run, &room) < 0) {
          Fail("GetSpace failed");
        }
        if (room == 0) {
          (void)ring_.WaitForSpace(left, 1000);
          continue;
        }
        const std::uint32_t n = std::min(left, static_cast<std::uint32_t>(room));
        std::memcpy(run, from, n);
        if (ring_.CommitData(n, nullptr) != static_cast<int>(n)) {
          Fail("CommitData refused a run");
        }
        from += n;
        left -= n;
      }
      written += length;
    }
  }
};

// The consumer's own buffer for the peers that copy out.
std::size_t CopyOutSize(const Plan& plan) { return std::max<std::size_t>(plan.maxChunk, 64 * KiB); }

class BoostSpsc {
 public:
  BoostSpsc(std::uint32_t ring, const Plan& plan)
      : queue_(ring), out_(PageAligned(CopyOutSize(plan))) {}
  void Produce(const Plan& plan, const Source& source) {
    std::uint64_t written = 0;
    for (std::uint32_t length : plan.lengths) {
      const unsigned char* p = source.At(written);
      for (std::size_t left = length; left != 0;) {
        const std::size_t pushed = queue_.push(p, left);
        if (pushed == 0) {
          bench::SpinUntil([&] { return queue_.write_available() != 0; });
        }
        p += pushed;
        left -= pushed;
      }
      written += length;
    }
  }
  std::uint64_t Consume(const Plan& plan) {
    StreamSum sum;
    const std::size_t room = CopyOutSize(plan);
    for (std::uint64_t taken = 0; taken < plan.total;) {
      const std::size_t popped = queue_.pop(out_.get(), room);
      if (popped == 0) {
        bench::SpinUntil([&] { return queue_.read_available() != 0; });
        continue;
      }
      sum.Add(out_.get(), popped);
      taken += popped;
    }
    return sum.Value();
  }

 private:
  boost::lockfree::spsc_queue<unsigned char> queue_;
  Bytes out_;
};

class JackRing {
 public:
  JackRing(std::uint32_t ring, const Plan&) : ring_(jack_ringbuffer_create(ring)) {
    if (ring_ == nullptr) {
      Fail("jack_ringbuffer_create failed");
    }
  }
  ~JackRing() { jack_ringbuffer_free(ring_); }
  JackRing(const JackRing&) = delete;
  JackRing& operator=(const JackRing&) = delete;
  void Produce(const Plan& plan, const Source& source) {
    std::uint64_t written = 0;
    for (std::uint32_t length : plan.lengths) {
      const auto* p = reinterpret_cast<const char*>(source.At(written));
      for (std::size_t left = length; left != 0;) {
        const std::size_t put = jack_ringbuffer_write(ring_, p, left);
        if (put == 0) {
          bench::SpinUntil([&] { return jack_ringbuffer_write_space(ring_) != 0; });
        }
        p += put;
        left -= put;
      }
      written += length;
    }
  }
  std::uint64_t Consume(const Plan& plan) {
    StreamSum sum;
    for (std::uint64_t taken = 0; taken < plan.total;) {
      jack_ringbuffer_data_t parts[2];
      jack_ringbuffer_get_read_vector(ring_, parts);
      const std::size_t length = parts[0].len + parts[1].len;
      if (length == 0) {
        bench::SpinUntil([&] { return jack_ringbuffer_read_space(ring_) != 0; });
        continue;
      }
      sum.Add(reinterpret_cast<unsigned char*>(parts[0].buf), parts[0].len);
      sum.Add(reinterpret_cast<unsigned char*>(parts[1].buf), parts[1].len);
      jack_ringbuffer_read_advance(ring_, length);
      taken += length;
    }
    return sum.Value();
  }

 protected:
  jack_ringbuffer_t* ring_;
};

// JACK's producer in place: it copies into the free space that the write vector points at
// (two parts when it wraps) and advances the write pointer.
class JackWriteVector : public JackRing {
 public:
  using JackRing::JackRing;
  void Produce(const Plan& plan, const Source& source) {
    std::uint64_t written = 0;
    for (std::uint32_t length : plan.lengths) {
      const auto* p = reinterpret_cast<const char*>(source.At(written));
      for (std::size_t left = length; left != 0;) {
        jack_ringbuffer_data_t parts[2];
        jack_ringbuffer_get_write_vector(ring_, parts);
        if (parts[0].len == 0) {
          bench::SpinUntil([&] { return jack_ringbuffer_write_space(ring_) != 0; });
          continue;
        }
        const std::size_t first = std::min(left, parts[0].len);
        std::memcpy(parts[0].buf, p, first);
        const std::size_t second = std::min(left - first, parts[1].len);
        std::memcpy(parts[1].buf, p + first, second);
        jack_ringbuffer_write_advance(ring_, first + second);
        p += first + second;
        left -= first + second;
      }
      written += length;
    }
  }
};

// moodycamel's blocking circular buffer carrying descriptors of chunks copied into a byte ring.
class MoodycamelDescriptors {
 public:
  MoodycamelDescriptors(std::uint32_t ring, const Plan& plan)
      : capacity_(ring),
        data_(PageAligned(ring)),
        queue_(std::clamp<std::size_t>(ring / std::max<std::uint32_t>(plan.maxChunk, 1) + 2, 16,
                                       65536)) {}
  void Produce(const Plan& plan, const Source& source) {
    std::uint64_t written = 0;
    for (std::uint32_t length : plan.lengths) {
      bench::SpinUntil([&] {
        return written + length - released_.load(std::memory_order_acquire) <= capacity_;
      });
      const auto at = static_cast<std::uint32_t>(written % capacity_);
      const std::uint32_t first = std::min(length, capacity_ - at);
      std::memcpy(data_.get() + at, source.At(written), first);
      queue_.wait_enqueue({at, first});
      if (first < length) {
        std::memcpy(data_.get(), source.At(written) + first, length - first);
        queue_.wait_enqueue({0, length - first});
      }
      written += length;
    }
  }
  std::uint64_t Consume(const Plan& plan) {
    StreamSum sum;
    for (std::uint64_t taken = 0; taken < plan.total;) {
      Piece piece{};
      queue_.wait_dequeue(piece);
      sum.Add(data_.get() + piece.offset, piece.length);
      taken += piece.length;
      released_.store(taken, std::memory_order_release);
    }
    released_.store(0);
    return sum.Value();
  }

 private:
  struct Piece {
    std::uint32_t offset, length;
  };
  std::uint32_t capacity_;
  Bytes data_;
  moodycamel::BlockingReaderWriterCircularBuffer<Piece> queue_;
  std::atomic<std::uint64_t> released_{0};
};

// A plain ring under std::mutex and std::condition_variable, copied into under the lock and
// read in place, one chunk at a time.
class MutexRing {
 public:
  MutexRing(std::uint32_t ring, const Plan&) : capacity_(ring), data_(PageAligned(ring)) {}
  void Produce(const Plan& plan, const Source& source) {
    for (std::uint32_t length : plan.lengths) {
      std::unique_lock<std::mutex> lock(mutex_);
      notFull_.wait(lock, [&] { return written_ - read_ + length <= capacity_; });
      const auto at = static_cast<std::uint32_t>(written_ % capacity_);
      const std::uint32_t first = std::min(length, capacity_ - at);
      std::memcpy(data_.get() + at, source.At(written_), first);
      std::memcpy(data_.get(), source.At(written_) + first, length - first);
      written_ += length;
      lock.unlock();
      notEmpty_.notify_one();
    }
  }
  std::uint64_t Consume(const Plan& plan) {
    StreamSum sum;
    for (std::uint32_t length : plan.lengths) {
      std::unique_lock<std::mutex> lock(mutex_);
      notEmpty_.wait(lock, [&] { return written_ - read_ >= length; });
      const auto at = static_cast<std::uint32_t>(read_ % capacity_);
      lock.unlock();
      const std::uint32_t first = std::min(length, capacity_ - at);
      sum.Add(data_.get() + at, first);
      sum.Add(data_.get(), length - first);
      lock.lock();
      read_ += length;
      lock.unlock();
      notFull_.notify_one();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    written_ = read_ = 0;
    return sum.Value();
  }

 private:
  std::uint32_t capacity_;
  Bytes data_;
  std::mutex mutex_;
  std::condition_variable notEmpty_, notFull_;
  std::uint64_t written_ = 0, read_ = 0;
};

class Pipe {
 public:
  Pipe(std::uint32_t ring, const Plan& plan) : out_(PageAligned(plan.maxChunk)) {
    if (pipe(fds_) != 0) {
      Fail("pipe failed");
    }
    int size = static_cast<int>(ring);
    if (FILE* max = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
      int limit = 0;
      if (std::fscanf(max, "%d", &limit) == 1 && limit > 0) {
        size = std::min(size, limit);
      }
      std::fclose(max);
    }
    fcntl(fds_[1], F_SETPIPE_SZ, size);
  }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void Produce(const Plan& plan, const Source& source) {
    std::uint64_t written = 0;
    for (std::uint32_t length : plan.lengths) {
      const unsigned char* p = source.At(written);
      for (std::size_t left = length; left != 0;) {
        const ssize_t put = write(fds_[1], p, left);
        if (put <= 0) {
          Fail("write to pipe failed");
        }
        p += put;
        left -= static_cast<std::size_t>(put);
      }
      written += length;
    }
  }
  std::uint64_t Consume(const Plan& plan) {
    StreamSum sum;
    for (std::uint32_t length : plan.lengths) {
      for (std::size_t left = length; left != 0;) {
        const ssize_t got = read(fds_[0], out_.get(), left);
        if (got <= 0) {
          Fail("read from pipe failed");
        }
        sum.Add(out_.get(), static_cast<std::size_t>(got));
        left -= static_cast<std::size_t>(got);
      }
    }
    return sum.Value();
  }

 private:
  int fds_[2] = {-1, -1};
  Bytes out_;
};

// The ceiling: one thread copying the same pieces over a ring-sized destination.
class Memcpy {
 public:
  static constexpr bool kSingleThread = true;
  Memcpy(std::uint32_t ring, const Plan&) : capacity_(ring), data_(PageAligned(ring)) {}
  void Produce(const Plan& plan, const Source& source) {
    std::uint64_t written = 0;
    for (std::uint32_t length : plan.lengths) {
      const auto at = static_cast<std::uint32_t>(written % capacity_);
      const std::uint32_t first = std::min(length, capacity_ - at);
      std::memcpy(data_.get() + at, source.At(written), first);
      std::memcpy(data_.get(), source.At(written) + first, length - first);
      written += length;
    }
    benchmark::DoNotOptimize(data_.get());
    benchmark::ClobberMemory();
  }
  std::uint64_t Consume(const Plan&) { return 0; }

 private:
  std::uint32_t capacity_;
  Bytes data_;
};

template <class C, class = void>
struct IsSingleThread : std::false_type {};
template <class C>
struct IsSingleThread<C, std::void_t<decltype(C::kSingleThread)>> : std::true_type {};

struct Config {
  std::uint32_t ring;
  std::uint32_t chunk;  // 0: the random mix
  std::uint32_t misalign;
};

template <class C>
void Stream(benchmark::State& state, Config config) {
  // Twice the ring at least, so that the producer laps it and waits for room; 64-byte pieces
  // move less, or the slowest contenders would take seconds per run.
  std::uint64_t volume = std::max<std::uint64_t>(64 * MiB, 2ull * config.ring);
  if (quick) {
    volume = MiB;
  } else if (config.chunk == 64) {
    volume = 16 * MiB;
  }
  const Plan plan = MakePlan(config.chunk, volume);
  // The warm-up faults in what the contender allocated: one pass over the ring is enough.
  const Plan warmUp = MakePlan(config.chunk, std::min<std::uint64_t>(volume, config.ring));
  // Quick runs touch only as much of the source as they move.
  const auto sourceSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(config.ring, volume));
  const Source source(sourceSize, plan.maxChunk, config.misalign);
  const std::uint64_t expected = ExpectedSum(plan, source);
  const std::uint64_t expectedWarmUp = ExpectedSum(warmUp, source);
  C contender(config.ring, plan);
  bench::PinToCore(0);

  std::int64_t sleeps = 0;
  auto once = [&](const Plan& run, std::uint64_t want) -> bool {
    if constexpr (IsSingleThread<C>::value) {
      contender.Produce(run, source);
      return true;
    } else {
      std::atomic<std::int64_t> producerSleeps{0};
      std::thread producer([&] {
        bench::PinToCore(1);
        const std::int64_t before = bench::VoluntarySwitches();
        contender.Produce(run, source);
        producerSleeps = bench::VoluntarySwitches() - before;
      });
      const std::int64_t before = bench::VoluntarySwitches();
      const std::uint64_t sum = contender.Consume(run);
      producer.join();
      sleeps += bench::VoluntarySwitches() - before + producerSleeps.load();
      return sum == want;
    }
  };

  if (!once(warmUp, expectedWarmUp)) {  // warm-up: faults in whatever the contender allocated
    state.SkipWithError("checksum mismatch");
  }
  sleeps = 0;
  for (auto _ : state) {
    if (!once(plan, expected)) {
      state.SkipWithError("checksum mismatch");
      break;
    }
  }
  const auto runs = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(plan.total) * state.iterations());
  state.counters["bytes"] = static_cast<double>(plan.total);
  state.counters["sleeps_per_MiB"] =
      runs > 0 ? static_cast<double>(sleeps) / (runs * static_cast<double>(plan.total) / MiB) : 0;
  bench::Unpin();
}

// ---- Bursty: the producer pauses until the consumer sleeps, then writes 64 bytes; the figure
// is the time from the write to the consumer's return from its wait.

template <class Channel>
void WakeLatency(benchmark::State& state) {
  Channel channel;
  bench::SleepingWakeLatency(
      state, [&] { channel.Wait(); }, [&] { channel.Wake(); }, [&] { channel.Drain(); });
}

class PeloraWake {
 public:
  PeloraWake() : ring_(kBlock, 4 * kBlock) {}
  void Wait() { ring_.WaitForData(); }
  void Wake() {
    const unsigned char bytes[64] = {};
    ring_.PutData(bytes, sizeof bytes, nullptr);
  }
  void Drain() {
    unsigned char* run = nullptr;
    int length = 0;
    while (ring_.FlushBuffer(&run, &length) > 0) {
    }
    ring_.ReleaseData();
  }

 private:
  CBufferManager ring_;
};

// A bare condition-variable wake, the floor for WaitForData's.
class ConditionVariableWake {
 public:
  void Wait() { flag_.Wait(); }
  void Wake() { flag_.Set(); }
  void Drain() {}

 private:
  bench::MutexCondition flag_;
};

std::string SizeName(std::uint32_t bytes) {
  if (bytes == 0) {
    return "mix1-64K";
  }
  if (bytes >= MiB) {
    return std::to_string(bytes / MiB) + "M";
  }
  if (bytes >= KiB) {
    return std::to_string(bytes / KiB) + "K";
  }
  return std::to_string(bytes);
}

// The source's offset from a page boundary: 0, or a few bytes before one.
std::string MisalignName(std::uint32_t misalign) {
  return misalign == 0 ? "0" : std::to_string(static_cast<int>(misalign) - static_cast<int>(kPage));
}

template <class C>
void Register(const char* name, Config config) {
  // Named figure first, contender last, so that one figure's contenders run side by side.
  const std::string full = "stream/ring:" + SizeName(config.ring) +
                           "/chunk:" + SizeName(config.chunk) +
                           "/misalign:" + MisalignName(config.misalign) + "/" + name;
  benchmark::RegisterBenchmark(full.c_str(), Stream<C>, config)
      ->UseRealTime()
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quick = bench::QuickRun(argc, argv);
  for (std::uint32_t ring : {256 * KiB, 64 * MiB}) {
    for (std::uint32_t chunk : {64u, KiB, 16 * KiB, 256 * KiB, 0u}) {
      // A source 5 bytes before a page boundary puts each ring position 5 bytes past its source
      // modulo 4 KiB, the distance that slows memcpy down on some CPUs.
      for (std::uint32_t misalign : {0u, kPage - 5}) {
        const Config config{ring, chunk, misalign};
        Register<PeloraPerChunk>("pelora-per-chunk", config);
        Register<PeloraDrain>("pelora-drain", config);
        Register<PeloraInPlace>("pelora-in-place", config);
        Register<BoostSpsc>("boost-spsc", config);
        Register<JackRing>("jack", config);
        Register<JackWriteVector>("jack-write-vector", config);
        Register<MoodycamelDescriptors>("moodycamel", config);
        Register<MutexRing>("mutex-ring", config);
        Register<Pipe>("pipe", config);
        Register<Memcpy>("memcpy", config);
      }
    }
  }
  const auto samples = quick ? 20 : 2000;
  benchmark::RegisterBenchmark("wake/sleeping-consumer/pelora-WaitForData", WakeLatency<PeloraWake>)
      ->Iterations(samples)
      ->UseRealTime();
  benchmark::RegisterBenchmark("wake/sleeping-consumer/condition-variable",
                               WakeLatency<ConditionVariableWake>)
      ->Iterations(samples)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
