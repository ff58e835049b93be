/*
 * Runs a job on a fixed set of threads in rounds. Start publishes the job, its count and a new
 * generation under the mutex; a Serve loop wakes when the generation differs from the one it last
 * saw, and the worker that brings pending_ to zero writes the eventfd that Wait polls. Start
 * overwrites pending_, so a round must be waited out before the next begins.
 */
#include "net/stream/Crew.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pipetool {

SignalsBlocked::SignalsBlocked() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

Crew::Crew(std::size_t workers) : finished_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  const SignalsBlocked blocked;
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] { Serve(i + 1); });
  }
}

Crew::~Crew() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
  if (finished_ >= 0) {
    close(finished_);
  }
}

void Crew::Start(std::size_t count, std::function<void(std::size_t)> job) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
    jobs_ = count;
    // Index 0 is not handed to a worker: a count of 4 leaves 3 pending, for workers 1 to 3, and a
    // count of 0 or 1 leaves none, so Wait returns at once.
    pending_ = count > 0 ? count - 1 : 0;
    ++generation_;
  }
  work_.notify_all();
}

bool Crew::Wait(bool interruptible) {
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (pending_ == 0) {
        return true;
      }
    }
    pollfd p{finished_, POLLIN, 0};
    // Without an eventfd, poll skips the negative descriptor and serves as a 10 ms sleep, after
    // which pending_ is looked at again.
    if (poll(&p, 1, finished_ >= 0 ? -1 : 10) < 0 && errno == EINTR && interruptible) {
      return false;
    }
    std::uint64_t count = 0;
    (void)read(finished_, &count, sizeof count);
  }
}

void Crew::Serve(std::size_t index) {
  std::uint64_t seen = 0;
  for (;;) {
    std::function<void(std::size_t)> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [&] { return quit_ || generation_ != seen; });
      if (quit_) {
        return;
      }
      seen = generation_;
      if (index >= jobs_) {
        continue;
      }
      job = job_;
    }
    job(index);
    bool last = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      last = --pending_ == 0;
    }
    if (last) {
      const std::uint64_t one = 1;
      (void)write(finished_, &one, sizeof one);
    }
  }
}

}  // namespace pipetool
