#include "pelora/PeloraTime.h"

#include <time.h>  // tzset, localtime_r

#include <cstdint>
#include <ctime>

namespace {

constexpr std::uint32_t kDaylightSavingFlag = 0x80000000u;
constexpr std::uint32_t kCountMask = 0x7FFFFFFFu;
constexpr std::uint32_t kDaylightSavingShift = 3600u;

// Recomputed at every call so that it follows the time zone of the moment. With tm_isdst 0,
// mktime reads the fields as standard time even where 1 January falls in summer time.
std::int64_t PeloraEpoch() noexcept {
  std::tm start{};
  start.tm_year = 95;
  start.tm_mon = 0;
  start.tm_mday = 1;
  start.tm_isdst = 0;
  return static_cast<std::int64_t>(std::mktime(&start));
}

// Unsigned arithmetic gives the wrap-around modulo 2^32 without overflow.
std::uint32_t ToPeloraBits(std::int64_t systemTime, bool daylightSaving) noexcept {
  std::uint32_t bits =
      static_cast<std::uint32_t>(systemTime) - static_cast<std::uint32_t>(PeloraEpoch());
  if (daylightSaving) {
    bits = (bits + kDaylightSavingShift) | kDaylightSavingFlag;
  }
  return bits;
}

// A 32-bit pattern as a long: zero-extended where long is wider, the same bits in two's
// complement where it is not (spelt out, since out-of-range conversion to a signed type is
// implementation-defined before C++20).
long FromBits(std::uint32_t bits) noexcept {
  if (sizeof(long) > sizeof(std::uint32_t) || bits <= kCountMask) {
    return static_cast<long>(bits);
  }
  return -static_cast<long>(~bits) - 1;
}

}  // namespace

long CPeloraTime::CurrentTime() noexcept {
  const std::time_t now = std::time(nullptr);
  // localtime_r need not notice a change of TZ by itself.
  tzset();
  std::tm local{};
  const bool daylightSaving = localtime_r(&now, &local) != nullptr && local.tm_isdst == 1;
  return FromBits(ToPeloraBits(static_cast<std::int64_t>(now), daylightSaving));
}

long CPeloraTime::PeloraTime(long systemTime, bool daylightSaving) noexcept {
  return FromBits(ToPeloraBits(systemTime, daylightSaving));
}

long CPeloraTime::UnPeloraTime(long peloraTime) noexcept {
  const auto bits = static_cast<std::uint32_t>(peloraTime);
  std::int64_t systemTime = PeloraEpoch() + static_cast<std::int64_t>(bits & kCountMask);
  if ((bits & kDaylightSavingFlag) != 0) {
    systemTime -= kDaylightSavingShift;
  }
  if (sizeof(long) < sizeof(std::int64_t)) {
    return FromBits(static_cast<std::uint32_t>(systemTime));
  }
  return static_cast<long>(systemTime);
}
