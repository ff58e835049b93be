// A producer thread streams 64 MiB through a CBufferManager to a consumer thread, which checks
// every byte where it lies in the ring. The producer must not lose data: a write that does not
// fit empties the ring, so it counts what the consumer has given back and waits for room.
#include <pelora/BufferManager.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

int main() {
  constexpr unsigned long kBlock = 4096;
  constexpr unsigned long kCapacity = 63 * kBlock;  // one block less than requested
  constexpr unsigned long kPiece = 1000;
  constexpr unsigned long long kTotal = 65536ULL * kPiece;
  CBufferManager ring(kBlock, 64 * kBlock);
  if (ring.GetError()) {
    return 1;
  }
  auto byteAt = [](unsigned long long i) { return static_cast<unsigned char>(i % 251); };

  std::mutex mutex;
  std::condition_variable room;
  unsigned long long released = 0;  // bytes the consumer has given back, under `mutex`
  std::atomic<bool> failed{false};

  std::thread producer([&] {
    unsigned char piece[kPiece];
    for (unsigned long long written = 0; written < kTotal; written += kPiece) {
      for (unsigned long i = 0; i < kPiece; ++i) {
        piece[i] = byteAt(written + i);
      }
      {
        std::unique_lock<std::mutex> lock(mutex);
        room.wait(lock, [&] { return written + kPiece - released <= kCapacity; });
      }
      if (ring.PutData(piece, kPiece, nullptr) != static_cast<int>(kPiece)) {
        failed = true;
        break;
      }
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
      {
        const std::lock_guard<std::mutex> lock(mutex);
        released = consumed;
      }
      room.notify_one();
      if (length == 0) {
        break;
      }
      for (int i = 0; i < length; ++i) {
        wrong += run[i] != byteAt(consumed + static_cast<unsigned long long>(i));
      }
      consumed += static_cast<unsigned long long>(length);
    }
  }
  producer.join();
  std::printf("%llu bytes moved, %llu wrong\n", consumed, wrong);
  return failed || wrong != 0 || consumed != kTotal ? 1 : 0;
}
