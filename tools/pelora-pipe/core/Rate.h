// RateLimiter: holds a reader or a writer to a number of bytes a second, smoothly: a token
// bucket that fills at the rate and holds at most a twentieth of a second's worth (or the one
// transfer asked for, if larger), so that the stream never comes in bursts of more than that.
#ifndef PELORA_PIPE_CORE_RATE_H_
#define PELORA_PIPE_CORE_RATE_H_

#include <chrono>
#include <cstdint>

namespace pipetool {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // 0: no limit.
  RateLimiter(std::uint64_t bytesPerSecond, Clock::time_point start) noexcept;

  bool Limited() const noexcept { return rate_ > 0; }

  // How many of `want` bytes may go at `now` (all of them without a limit); 0 means wait
  // Delay(now, want) first. Never below `want` when it is at most a twentieth of a second's
  // worth: transfers are not cut into crumbs. With `whole`, all of `want` or nothing.
  std::uint64_t Allowance(Clock::time_point now, std::uint64_t want, bool whole = false) noexcept;
  // How long until Allowance(now, want) is not 0.
  std::chrono::nanoseconds Delay(Clock::time_point now, std::uint64_t want,
                                 bool whole = false) const noexcept;
  // `bytes` went (at most the last allowance).
  void Spend(std::uint64_t bytes) noexcept;

 private:
  double Need(std::uint64_t want, bool whole) const noexcept;
  void Refill(Clock::time_point now) noexcept;

  double rate_;
  double burst_;
  double tokens_ = 0;
  Clock::time_point last_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_CORE_RATE_H_
