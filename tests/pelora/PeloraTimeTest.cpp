#include <gtest/gtest.h>
#include <pelora/PeloraTime.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kUtcEpoch = 788918400;  // 1995-01-01 00:00:00 UTC
constexpr std::uint32_t kFlag = 0x80000000u;

// What a value looks like in the low 32 bits of an unsigned long; on a 64-bit long it also
// pins down that the upper bits are zero.
unsigned long Bits(long value) { return static_cast<unsigned long>(value); }

// `t` as a long: in full where long is 64 bits, else wrapped to its low 32 bits, as the library
// works on a 32-bit long.
long ToLong(std::int64_t t) {
  if (sizeof(long) >= sizeof(t)) return static_cast<long>(t);
  const auto low = static_cast<std::uint32_t>(t);
  return low <= 0x7FFFFFFFu ? static_cast<long>(low) : -static_cast<long>(~low) - 1;
}

// The Pelora value of `t` from the C library's breakdown in the current zone: wall-clock seconds
// since local 1995-01-01 00:00:00 (counted for 1995-2099), flag from tm_isdst. That equals the
// library's count wherever the standard offset has not changed since 1995, as in every zone used
// here.
std::uint32_t ExpectedFromLocalTime(std::time_t t) {
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  const std::int64_t year = local.tm_year + 1900;
  const std::int64_t days = 365 * (year - 1995) + (year - 1993) / 4 + local.tm_yday;
  const std::int64_t count = ((days * 24 + local.tm_hour) * 60 + local.tm_min) * 60 + local.tm_sec;
  return static_cast<std::uint32_t>(count) | (local.tm_isdst > 0 ? kFlag : 0u);
}

// Whether `value` is the Pelora time of some second in [before, after], as the zone now set
// through TZ gives it.
::testing::AssertionResult IsPeloraTimeOfSomeSecond(long value, std::time_t before,
                                                    std::time_t after) {
  tzset();
  for (std::time_t t = before; t <= after && t - before < 60; ++t) {
    if (Bits(value) == ExpectedFromLocalTime(t)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "0x" << std::hex << Bits(value) << " is not the Pelora time of any second from "
         << std::dec << before << " to " << after << " (expected 0x" << std::hex
         << ExpectedFromLocalTime(before) << ")";
}

class PeloraTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) savedTz_ = tz;
  }

  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // A zone the C library cannot find falls back to UTC silently; fail instead.
  static void SetZone(const char* zone) {
    ASSERT_EQ(access((std::string("/usr/share/zoneinfo/") + zone).c_str(), R_OK), 0)
        << zone << " is missing: install tzdata";
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

TEST_F(PeloraTime, ConvertsKnownUtcValuesBothWays) {
  ASSERT_NO_FATAL_FAILURE(SetZone("UTC"));
  struct Case {
    std::int64_t systemTime;
    bool daylightSaving;
    std::uint32_t pelora;
    std::int64_t readBack;
  };
  const Case cases[] = {
      {kUtcEpoch, false, 0, kUtcEpoch},
      {kUtcEpoch + 86400, false, 86400, kUtcEpoch + 86400},
      {kUtcEpoch + 86400, true, 0x80015F90u, kUtcEpoch + 86400},
      // Before the epoch: not representable, reads back as a daylight-saving value.
      {kUtcEpoch - 1, false, 0xFFFFFFFFu, kUtcEpoch + 0x7FFFFFFF - 3600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bits(CPeloraTime::PeloraTime(ToLong(c.systemTime), c.daylightSaving)), c.pelora)
        << c.systemTime << " flag " << c.daylightSaving;
    EXPECT_EQ(CPeloraTime::UnPeloraTime(ToLong(c.pelora)), ToLong(c.readBack))
        << std::hex << c.pelora;
  }
}

TEST_F(PeloraTime, UnPeloraTimeReadsOnlyTheLow32Bits) {
  ASSERT_NO_FATAL_FAILURE(SetZone("UTC"));
  const std::int64_t signExtended = -INT64_C(0x80000000) + 0x15F90;  // 0x80015F90 as int32_t
  const std::int64_t highGarbage = INT64_C(0x1234567880015F90);
  for (const std::int64_t value : {signExtended, highGarbage}) {
    EXPECT_EQ(CPeloraTime::UnPeloraTime(ToLong(value)), ToLong(kUtcEpoch + 86400))
        << std::hex << value;
  }
}

TEST_F(PeloraTime, RoundTripHoldsOverTheWholeRange) {
  struct Zone {
    const char* name;
    std::int64_t epoch;  // local 1995-01-01 00:00:00 standard time
  };
  const Zone zones[] = {
      {"UTC", kUtcEpoch},
      {"America/New_York", kUtcEpoch + 5 * 3600},
      {"Australia/Sydney", kUtcEpoch - 10 * 3600},  // in summer time on that day
  };
  constexpr std::int64_t kLast = 0x7FFFFFFF - 3600;  // the last offset that round-trips
  for (const Zone& zone : zones) {
    ASSERT_NO_FATAL_FAILURE(SetZone(zone.name));
    // Seconds after the epoch: the ends, both sides of 2038-01-19 03:14:07 UTC, and a stride
    // that lands on varied seconds across the range.
    std::vector<std::int64_t> offsets = {0, 1, kLast - 1, kLast};
    for (const std::int64_t end2038 : {INT64_C(0x7FFFFFFF), INT64_C(0x7FFFFFFF) - 3600}) {
      for (std::int64_t d = -1; d <= 1; ++d) offsets.push_back(end2038 + d - zone.epoch);
    }
    for (std::int64_t offset = 0; offset <= kLast; offset += 524287) offsets.push_back(offset);

    for (const std::int64_t offset : offsets) {
      const std::int64_t t = zone.epoch + offset;
      for (const bool daylightSaving : {false, true}) {
        const std::uint32_t expected =
            static_cast<std::uint32_t>(offset + (daylightSaving ? 3600 : 0)) |
            (daylightSaving ? kFlag : 0u);
        const long pelora = CPeloraTime::PeloraTime(ToLong(t), daylightSaving);
        ASSERT_EQ(Bits(pelora), expected) << zone.name << " t " << t << " flag " << daylightSaving;
        ASSERT_EQ(CPeloraTime::UnPeloraTime(pelora), ToLong(t))
            << zone.name << " t " << t << " flag " << daylightSaving;
      }
    }
  }
}

struct ZoneCase {
  const char* zone;
  const char* local;
  std::int64_t systemTime;
  bool daylightSaving;
  std::uint32_t pelora;
};

constexpr ZoneCase kZoneCases[] = {
#include "PeloraTimeZones.inc"
};

TEST_F(PeloraTime, ConvertsAsTheTzDatabaseSaysInEachZone) {
  for (const ZoneCase& c : kZoneCases) {
    ASSERT_NO_FATAL_FAILURE(SetZone(c.zone));
    EXPECT_EQ(Bits(CPeloraTime::PeloraTime(ToLong(c.systemTime), c.daylightSaving)), c.pelora)
        << c.zone << " " << c.local;
    EXPECT_EQ(CPeloraTime::UnPeloraTime(ToLong(c.pelora)), ToLong(c.systemTime))
        << c.zone << " " << c.local;
  }
}

TEST_F(PeloraTime, CurrentTimeAgreesWithLocalTime) {
  // Berlin and Sydney between them keep daylight-saving time all year round, so both flags show.
  bool sawDaylightSaving = false;
  for (const char* zone :
       {"UTC", "Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Tokyo"}) {
    ASSERT_NO_FATAL_FAILURE(SetZone(zone));
    const std::time_t before = std::time(nullptr);
    const long now = CPeloraTime::CurrentTime();
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(IsPeloraTimeOfSomeSecond(now, before, after)) << zone;
    sawDaylightSaving = sawDaylightSaving || (Bits(now) & kFlag) != 0;
  }
  EXPECT_TRUE(sawDaylightSaving);
}

TEST_F(PeloraTime, TimeZoneChangeTakesEffectOnTheNextCall) {
  // A zone in daylight-saving time now, so that the flag changes along with the epoch.
  const char* summerZone = nullptr;
  for (const char* zone : {"Europe/Berlin", "Australia/Sydney"}) {
    ASSERT_NO_FATAL_FAILURE(SetZone(zone));
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr && local.tm_isdst > 0) summerZone = zone;
  }
  ASSERT_NE(summerZone, nullptr);

  ASSERT_NO_FATAL_FAILURE(SetZone("UTC"));
  for (const char* zone : {"UTC", summerZone, "Asia/Tokyo", "UTC"}) {
    // No tzset() here: CurrentTime must notice the change by itself.
    setenv("TZ", zone, 1);
    const std::time_t before = std::time(nullptr);
    const long now = CPeloraTime::CurrentTime();
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(IsPeloraTimeOfSomeSecond(now, before, after)) << zone;
  }
}

}  // namespace
