// CPeloraTime's conversions against one bare mktime() call, with TZ unset and with TZ=UTC.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "pelora/PeloraTime.h"

namespace {

// TZ is process-wide, so each benchmark calls this before its loop, outside the timed part,
// replacing the zone the previous one left.
void SetZone(const char* zone) {
  if (zone == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", zone, 1);
  }
  tzset();
}

void Mktime(benchmark::State& state, const char* zone) {
  SetZone(zone);
  for (auto _ : state) {
    // mktime() normalises the structure it is given, so each round starts from fresh fields: year
    // 95, month 0, day 1 is midnight on 1 January 1995, local time.
    std::tm fields{};
    fields.tm_year = 95;
    fields.tm_mday = 1;
    benchmark::DoNotOptimize(std::mktime(&fields));
  }
}

void ToPelora(benchmark::State& state, const char* zone) {
  SetZone(zone);
  long system = 1700000000;
  for (auto _ : state) {
    // Moves on by one per round, so a result cached for one repeated argument would not help.
    benchmark::DoNotOptimize(CPeloraTime::PeloraTime(system++, false));
  }
}

void FromPelora(benchmark::State& state, const char* zone) {
  SetZone(zone);
  long pelora = 900000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CPeloraTime::UnPeloraTime(pelora++));
  }
}

// The zone pointer is used only when the benchmarks run, after this returns, so it must stay valid
// until then, as null and string literals do.
void Register(const char* zone) {
  const std::string figure = std::string("time/TZ:") + (zone != nullptr ? zone : "unset");
  benchmark::RegisterBenchmark((figure + "/mktime").c_str(), Mktime, zone);
  benchmark::RegisterBenchmark((figure + "/PeloraTime").c_str(), ToPelora, zone);
  benchmark::RegisterBenchmark((figure + "/UnPeloraTime").c_str(), FromPelora, zone);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Register(nullptr);
  Register("UTC");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  SetZone(nullptr);
  return 0;
}
