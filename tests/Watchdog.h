// Turns a hang into a failure: a test that stops making progress aborts the program and says
// where, instead of blocking CI until its timeout.
#ifndef PELORA_TESTS_WATCHDOG_H_
#define PELORA_TESTS_WATCHDOG_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

#endif  // PELORA_TESTS_WATCHDOG_H_
