// Streams bytes from a producer thread to a consumer thread through a CBufferManager and checks
// every one of them on arrival.
//
//   pelora-stream [MiB] [piece bytes]     (defaults: 1024 MiB in pieces of 64 KiB)
//
// The consumer sleeps in WaitForData, borrows bytes in place (a GetData chunk, then FlushBuffer
// runs until the buffer is drained) and gives them back with ReleaseData. The producer writes in
// place and waits for room, so it never overflows the ring.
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

  unsigned int peakFill = 0;
  std::atomic<bool> failed{false};

  const auto start = std::chrono::steady_clock::now();
  // The producer writes in place: it borrows the free run at the write position, fills at most
  // one piece of it and commits that, and sleeps in WaitForSpace while the ring is full.
  std::thread producer([&] {
    for (std::uint64_t written = 0; written < total && !failed;) {
      unsigned char* run = nullptr;
      int room = 0;
      if (ring.GetSpace(&run, &room) < 0) {
        failed = true;
        break;
      }
      if (room == 0) {
        ring.WaitForSpace(kBlockSize, 100);
        continue;
      }
      std::uint64_t size = total - written < piece ? total - written : piece;
      size = size < static_cast<std::uint64_t>(room) ? size : static_cast<std::uint64_t>(room);
      for (std::size_t i = 0; i < size; ++i) {
        run[i] = StreamByte(written + i);
      }
      unsigned int fill = 0;
      if (ring.CommitData(static_cast<unsigned long>(size), &fill) != static_cast<int>(size)) {
        failed = true;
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
  while (consumed < total && !failed) {
    ring.WaitForData();
    unsigned char* bytes = nullptr;
    // One fixed-size chunk in place, as a parser reading a header would...
    if (ring.GetData(&bytes, 4096) == 4096) {
      check(bytes, 4096);
      ring.ReleaseData();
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
    }
    ring.ReleaseData();
  }
  ring.CancelSpaceWait();  // a producer still waiting for room after a failure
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
  if (failed || corrupt != 0 || consumed != total) {
    std::printf("FAILED: %llu corrupt bytes, producer %s\n",
                static_cast<unsigned long long>(corrupt), failed ? "failed" : "ok");
    return 1;
  }
  std::printf("verified  every byte\n");
  return 0;
}
