// Streams bytes from a producer thread to a consumer thread through a CBufferManager and checks
// every one of them on arrival.
//
//   pelora-stream [MiB] [piece bytes]     (defaults: 1024 MiB in pieces of 64 KiB)
//
// The consumer sleeps in WaitForData, borrows bytes in place (a GetData chunk, then FlushBuffer
// runs until the buffer is drained) and gives them back with ReleaseData. The producer never
// overflows the ring: it counts as free only the space the consumer has released.
#include <pelora/BufferManager.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr unsigned long kBlockSize = 64 * 1024;
constexpr unsigned long kRingSize = 16 * 1024 * 1024;

// The byte at stream position i. Not periodic in any small power of two, so a lost or repeated
// block would not go unnoticed.
unsigned char StreamByte(std::uint64_t i) {
  return static_cast<unsigned char>((i * 131) ^ (i >> 11) ^ (i >> 23));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  const std::uint64_t piece = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64 * 1024;
  if (total == 0 || piece == 0 || piece > kRingSize / 2) {
    std::fprintf(stderr, "usage: %s [MiB] [piece bytes, at most %lu]\n", argv[0], kRingSize / 2);
    return 2;
  }

  CBufferManager ring(kBlockSize, kRingSize);
  if (ring.GetError()) {
    std::fprintf(stderr, "cannot create a ring of %lu bytes\n", kRingSize);
    return 1;
  }
  const std::uint64_t capacity = (kRingSize / kBlockSize - 1) * kBlockSize;

  std::atomic<std::uint64_t> released{0};
  unsigned int peakFill = 0;
  bool producerFailed = false;

  const auto start = std::chrono::steady_clock::now();
  std::thread producer([&] {
    std::vector<unsigned char> source(static_cast<std::size_t>(piece));  // at most kRingSize / 2
    for (std::uint64_t written = 0; written < total;) {
      const std::uint64_t size = total - written < piece ? total - written : piece;
      for (std::size_t i = 0; i < size; ++i) {
        source[i] = StreamByte(written + i);
      }
      while (written + size - released.load(std::memory_order_acquire) > capacity) {
        std::this_thread::yield();  // the ring is full: let the consumer catch up
      }
      unsigned int fill = 0;
      if (ring.PutData(source.data(), static_cast<unsigned long>(size), &fill) !=
          static_cast<int>(size)) {
        producerFailed = true;
        break;
      }
      peakFill = fill > peakFill ? fill : peakFill;
      written += size;
    }
    ring.CancelWait();  // wake the consumer for the last time
  });

  std::uint64_t consumed = 0;
  std::uint64_t corrupt = 0;
  auto check = [&](const unsigned char* bytes, int length) {
    for (int i = 0; i < length; ++i) {
      corrupt += bytes[i] != StreamByte(consumed + static_cast<std::uint64_t>(i));
    }
    consumed += static_cast<std::uint64_t>(length);
  };
  while (consumed < total && !producerFailed) {
    ring.WaitForData();
    unsigned char* bytes = nullptr;
    // One fixed-size chunk in place, as a parser reading a header would...
    if (ring.GetData(&bytes, 4096) == 4096) {
      check(bytes, 4096);
      ring.ReleaseData();
      released.store(consumed, std::memory_order_release);
    }
    // ...then drain the rest, run by run; each FlushBuffer gives back the run before it.
    int length = -1;
    int rest = ring.FlushBuffer(&bytes, &length);
    while (length >= 0) {
      check(bytes, length);
      if (rest == 0) {
        break;
      }
      rest = ring.FlushBuffer(&bytes, &length);
      released.store(consumed, std::memory_order_release);
    }
    ring.ReleaseData();
    released.store(consumed, std::memory_order_release);
  }
  producer.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("moved     %llu bytes (%llu MiB) in pieces of %llu bytes\n",
              static_cast<unsigned long long>(consumed),
              static_cast<unsigned long long>(consumed >> 20),
              static_cast<unsigned long long>(piece));
  std::printf("rate      %.2f GB/s over %.3f s\n", static_cast<double>(consumed) / seconds / 1e9,
              seconds);
  std::printf("peak fill %u%% of a %llu-byte ring\n", peakFill,
              static_cast<unsigned long long>(capacity));
  if (producerFailed || corrupt != 0 || consumed != total) {
    std::printf("FAILED: %llu corrupt bytes, producer %s\n",
                static_cast<unsigned long long>(corrupt), producerFailed ? "failed" : "ok");
    return 1;
  }
  std::printf("verified  every byte\n");
  return 0;
}
