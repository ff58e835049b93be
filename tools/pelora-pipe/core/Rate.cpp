/*
 * Paces a stream by a bucket of byte tokens that starts empty and fills with elapsed time.
 * Allowance refills and caps it, Delay tells how long a refusal lasts, and Spend must follow each
 * transfer, since Allowance itself takes nothing out.
 */
#include "core/Rate.h"

#include <algorithm>
#include <cmath>

namespace pipetool {

// The burst is at least one byte: below 20 bytes a second a twentieth would be a fraction, which
// Allowance rounds down to 0 for ever.
RateLimiter::RateLimiter(std::uint64_t bytesPerSecond, Clock::time_point start) noexcept
    : rate_(static_cast<double>(bytesPerSecond)),
      burst_(std::max(1.0, static_cast<double>(bytesPerSecond) / 20)),
      last_(start) {}

void RateLimiter::Refill(Clock::time_point now) noexcept {
  // An earlier `now` neither removes tokens nor moves `last_` back, which would count the same
  // time twice.
  if (now > last_) {
    tokens_ += std::chrono::duration<double>(now - last_).count() * rate_;
    last_ = now;
  }
}

// At 1000 bytes a second the burst is 50: a `want` of 200 needs 50 tokens, or 200 with `whole`.
double RateLimiter::Need(std::uint64_t want, bool whole) const noexcept {
  return whole ? static_cast<double>(want) : std::min(static_cast<double>(want), burst_);
}

std::uint64_t RateLimiter::Allowance(Clock::time_point now, std::uint64_t want,
                                     bool whole) noexcept {
  if (!Limited()) {
    return want;
  }
  Refill(now);
  // Idle time does not save up: at most one burst (or one transfer) at once.
  tokens_ = std::min(tokens_, whole ? std::max(burst_, static_cast<double>(want)) : burst_);
  if (tokens_ < Need(want, whole)) {
    return 0;
  }
  return std::min(want, static_cast<std::uint64_t>(std::floor(tokens_)));
}

std::chrono::nanoseconds RateLimiter::Delay(Clock::time_point now, std::uint64_t want,
                                            bool whole) const noexcept {
  if (!Limited()) {
    return std::chrono::nanoseconds(0);
  }
  // Counts the time since the last refill without storing it, so asking changes nothing.
  const double have =
      tokens_ + std::max(0.0, std::chrono::duration<double>(now - last_).count()) * rate_;
  const double missing = Need(want, whole) - have;
  return missing <= 0 ? std::chrono::nanoseconds(0)
                      : std::chrono::nanoseconds(
                            static_cast<std::int64_t>(std::ceil(missing / rate_ * 1e9)));
}

void RateLimiter::Spend(std::uint64_t bytes) noexcept {
  if (Limited()) {
    tokens_ -= static_cast<double>(bytes);
  }
}

}  // namespace pipetool
