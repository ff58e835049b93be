// What every test program here shares: how long the long runs are, the bytes they stream, the
// memory a test of a large ring may count on, and a watchdog that turns a hang into a failure.
//
// PELORA_STRESS_BYTES is the length of one stream at full size, in bytes (default 1 GiB; 0x and
// 0 prefixes are read as hex and octal). Every other amount of work (a shorter stream, a count of
// pieces, sets or rounds) is given at the default and scales in proportion to it, down to a floor
// that keeps the test meaningful. Slow builds (valgrind, the sanitizers) set it low; a soak run
// sets it high.
#ifndef PELORA_TESTS_TESTSUPPORT_H_
#define PELORA_TESTS_TESTSUPPORT_H_

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

// Defined under AddressSanitizer or ThreadSanitizer, whose shadow memory large allocations
// would exceed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELORA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELORA_TEST_SANITIZED 1
#endif
#endif

namespace testsupport {

constexpr std::uint64_t kFullStressBytes = std::uint64_t{1} << 30;

// PELORA_STRESS_BYTES, or 1 GiB when it is unset or empty.
inline std::uint64_t StressBytes() {
  const char* value = std::getenv("PELORA_STRESS_BYTES");
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 0) : kFullStressBytes;
}

// `atFullSize` scaled by StressBytes() / 1 GiB, never below `floor`.
inline std::uint64_t Scaled(std::uint64_t atFullSize, std::uint64_t floor) {
  const double scale = static_cast<double>(StressBytes()) / static_cast<double>(kFullStressBytes);
  return std::max(floor, static_cast<std::uint64_t>(static_cast<double>(atFullSize) * scale));
}

// The bytes of a test stream: bytes 8w to 8w + 7 are a hash (splitmix64) of w and the seed as it
// lies in memory, so that a lost, repeated or misplaced byte shows as a mismatch, at the cost of
// one hash per eight bytes. Streams of different seeds differ.
inline std::uint64_t StreamWord(std::uint64_t w, std::uint64_t seed = 0) {
  std::uint64_t z = w + (seed + 1) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Writes the bytes [pos, pos + n) of the stream of `seed` to `out`.
inline void FillStream(unsigned char* out, std::uint64_t pos, std::size_t n,
                       std::uint64_t seed = 0) {
  for (std::size_t i = 0; i < n;) {
    const std::uint64_t word = StreamWord((pos + i) >> 3, seed);
    unsigned char bytes[8];
    std::memcpy(bytes, &word, 8);
    const auto offset = static_cast<std::size_t>((pos + i) & 7);
    const std::size_t take = std::min<std::size_t>(8 - offset, n - i);
    std::memcpy(out + i, bytes + offset, take);
    i += take;
  }
}

// What the system can hand out without swapping: MemAvailable from /proc/meminfo, or the free
// pages where there is no such file; 0 if neither is known.
inline std::uint64_t AvailableMemory() {
  if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r")) {
    constexpr char kKey[] = "MemAvailable:";
    char line[256];
    std::uint64_t kib = 0;
    while (kib == 0 && std::fgets(line, sizeof line, meminfo) != nullptr) {
      if (std::strncmp(line, kKey, sizeof kKey - 1) == 0) {
        kib = std::strtoull(line + sizeof kKey - 1, nullptr, 10);
      }
    }
    (void)std::fclose(meminfo);
    if (kib != 0) {
      return kib * 1024;
    }
  }
#if defined(_SC_AVPHYS_PAGES)
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
#endif
  return 0;
}

// Why a test that touches `bytes` of memory cannot run here, or "" if it can: it needs 64-bit
// pointers and that much memory available, with 512 MiB to spare for everything else.
inline std::string WhyNotLarge(std::uint64_t bytes) {
  if (sizeof(void*) < 8) {
    return "a ring over 2 GiB needs a 64-bit address space";
  }
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::uint64_t available = AvailableMemory();
  if (available < bytes + 512 * kMiB) {
    return "needs " + std::to_string((bytes + 512 * kMiB) / kMiB) + " MiB of available memory, " +
           "the system reports " + std::to_string(available / kMiB) + " MiB";
  }
  return "";
}

// Turns a hang into a failure: a test that stops making progress aborts the program and says
// where, instead of blocking CI until its timeout. Every test that starts a thread or waits on
// one holds one for its whole body.
class Watchdog {
 public:
  // Aborts once `progress()` has returned the same value for `stall`, printing `describe()`.
  // Without a progress function the limit is on the watchdog's whole lifetime.
  Watchdog(std::function<std::string()> describe, std::chrono::seconds stall,
           std::function<std::uint64_t()> progress = nullptr)
      : describe_(std::move(describe)),
        progress_(std::move(progress)),
        stall_(stall),
        thread_([this] { Watch(); }) {}
  Watchdog(const std::string& what, std::chrono::seconds stall,
           std::function<std::uint64_t()> progress = nullptr)
      : Watchdog([what] { return what; }, stall, std::move(progress)) {}

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    woken_.notify_one();
    thread_.join();
  }

 private:
  std::uint64_t Progress() const { return progress_ ? progress_() : 0; }

  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::uint64_t last = Progress();
    auto since = std::chrono::steady_clock::now();
    while (!woken_.wait_for(lock, std::chrono::milliseconds(250), [this] { return done_; })) {
      const std::uint64_t now = Progress();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > stall_) {
        std::fprintf(stderr, "watchdog: no progress for %lld s in %s (deadlock or lost wake-up?)\n",
                     static_cast<long long>(stall_.count()), describe_().c_str());
        std::abort();
      }
    }
  }

  std::function<std::string()> describe_;
  std::function<std::uint64_t()> progress_;
  std::chrono::seconds stall_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool done_ = false;
  std::thread thread_;
};

// A scratch directory of plain files that disappears with the object (key files, streams).
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/pelora-test-XXXXXX";
    if (mkdtemp(name) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = name;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (DIR* dir = opendir(path_.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
          unlink((path_ + '/').append(name).c_str());
        }
      }
      closedir(dir);
    }
    rmdir(path_.c_str());
  }

  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testsupport

#endif  // PELORA_TESTS_TESTSUPPORT_H_
