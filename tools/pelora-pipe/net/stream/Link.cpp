/*
 * Turns a stream's options, byte counts and cuts into the numbers and short texts its network ends
 * use. The free functions keep no state. Interruptions does: Resumed adds to a count and a sum of
 * waits, from which Note makes the progress text and Summary the closing one.
 */
#include "net/stream/Link.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/stream/LinkParts.h"

namespace pipetool {

std::string Note(const std::string& what, std::uint64_t bytes, std::uint64_t checksum) {
  // Sixteen zero-padded digits for 64 bits, and the terminating NUL.
  char hex[17];
  (void)std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(checksum));
  return what + ": " + std::to_string(bytes) + " bytes, stream checksum " + hex;
}

int TimeoutMs(const LinkOptions& options) {
  // The cap of one day keeps the result at 86,400,000 or less, which fits an int; 1.5 s gives
  // 1500.
  return static_cast<int>(std::lround(std::min(options.timeoutSeconds, 86400.0) * 1000));
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Seconds(double seconds) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

std::uint32_t Milliseconds(double seconds) {
  return static_cast<std::uint32_t>(std::lround(std::min(seconds, 86400.0) * 1000));
}

// The pointers are borrowed, in the order of `transports`, which must outlive their use.
std::vector<Transport*> Raw(const std::vector<std::unique_ptr<Transport>>& transports) {
  std::vector<Transport*> links;
  links.reserve(transports.size());
  for (const auto& transport : transports) {
    links.push_back(transport.get());
  }
  return links;
}

void Interruptions::Resumed(double waitedSeconds) noexcept {
  // Added before the count is published, so that a Summary that sees the new count sees this wait
  // too.
  waitedSeconds_ += waitedSeconds;
  resumed_.fetch_add(1, std::memory_order_acq_rel);
}

std::string Interruptions::Note() const {
  if (waiting_.load(std::memory_order_acquire)) {
    return "reconnecting";
  }
  const unsigned n = resumed_.load(std::memory_order_acquire);
  return n == 0 ? std::string() : "resumed " + std::to_string(n) + "x";
}

std::string Interruptions::Summary(const std::string& more) const {
  const unsigned n = resumed_.load(std::memory_order_acquire);
  if (n == 0) {
    return "";
  }
  return ", resumed " + std::to_string(n) + (n == 1 ? " time" : " times") + " (waited " +
         Seconds(waitedSeconds_) + " s" + more + ")";
}

std::string NetInput::LinkNote() const { return interruptions_.Note(); }

}  // namespace pipetool
