// A producer thread streams 64 MiB through a CBufferManager to a consumer thread, which checks
// every byte where it lies in the ring. The producer must not lose data, so it writes in place:
// it borrows the free run at the write position, fills it and commits it, and sleeps in
// WaitForSpace while the ring is full.
#include <pelora/BufferManager.h>

#include <atomic>
#include <cstdio>
#include <thread>

int main() {
  constexpr unsigned long kBlock = 4096;
  constexpr unsigned long long kTotal = 64ULL << 20;
  CBufferManager ring(kBlock, 64 * kBlock);
  if (ring.GetError()) {
    return 1;
  }
  auto byteAt = [](unsigned long long i) { return static_cast<unsigned char>(i % 251); };
  std::atomic<bool> failed{false};

  std::thread producer([&] {
    for (unsigned long long written = 0; written < kTotal && !failed;) {
      unsigned char* run = nullptr;
      int room = 0;
      if (ring.GetSpace(&run, &room) < 0) {
        failed = true;
        break;
      }
      if (room == 0) {
        ring.WaitForSpace(kBlock, 100);  // the consumer's releases wake it
        continue;
      }
      int length = room < static_cast<int>(kBlock) ? room : static_cast<int>(kBlock);
      if (kTotal - written < static_cast<unsigned long long>(length)) {
        length = static_cast<int>(kTotal - written);
      }
      for (int i = 0; i < length; ++i) {
        run[i] = byteAt(written + static_cast<unsigned long long>(i));  // no lock held
      }
      if (ring.CommitData(static_cast<unsigned long>(length), nullptr) != length) {
        failed = true;
        break;
      }
      written += static_cast<unsigned long long>(length);
    }
    ring.CancelWait();  // the consumer's last wake-up
  });

  unsigned long long consumed = 0;
  unsigned long long wrong = 0;
  while (consumed < kTotal && !failed) {
    ring.WaitForData();
    // Drain: each FlushBuffer gives back the run before it and lends the next, until none is left.
    for (;;) {
      unsigned char* run = nullptr;
      int length = 0;
      if (ring.FlushBuffer(&run, &length) < 0) {
        failed = true;
        break;
      }
      if (length == 0) {
        break;
      }
      for (int i = 0; i < length; ++i) {
        wrong += run[i] != byteAt(consumed + static_cast<unsigned long long>(i));
      }
      consumed += static_cast<unsigned long long>(length);
    }
  }
  ring.ReleaseData();
  ring.CancelSpaceWait();  // a producer still waiting for room after a failure
  producer.join();
  std::printf("%llu bytes moved, %llu wrong\n", consumed, wrong);
  return failed || wrong != 0 || consumed != kTotal ? 1 : 0;
}
