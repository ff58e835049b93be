// Crew: the threads that serve the connections of a stream after the first, so that the copies
// and the encryption of each connection run in parallel.
//
// Start hands every worker the same job with its number; Wait returns once all of them have
// finished it, or early when a signal interrupts the caller (the tool's kick: it sleeps in
// poll(2) for that reason). Jobs run with every signal blocked, so that signals go to the
// threads that expect them. One thread calls Start and Wait.
#ifndef PELORA_PIPE_NET_STREAM_CREW_H_
#define PELORA_PIPE_NET_STREAM_CREW_H_

#include <signal.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pipetool {

// While it lives, every signal is blocked in the calling thread, and the threads it starts
// inherit that: signals are the main thread's, and the tool's kick reaches only the threads that
// wait for it.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept;
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

class Crew {
 public:
  explicit Crew(std::size_t workers);
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew();

  // Runs job(1) .. job(count - 1) on the workers (count - 1 at most their number).
  void Start(std::size_t count, std::function<void(std::size_t)> job);
  // True once every job is done; false if a signal came first (only when `interruptible`).
  bool Wait(bool interruptible);

 private:
  void Serve(std::size_t index);

  int finished_;  // eventfd: the last job of a round is done
  std::mutex mutex_;
  std::condition_variable work_;
  std::function<void(std::size_t)> job_;
  std::size_t jobs_ = 0;
  std::size_t pending_ = 0;
  std::uint64_t generation_ = 0;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_STREAM_CREW_H_
