// Long seeded random sequences of buffer operations, each step checked against the reference
// model in RingModel.h: result codes, pointers and the bytes behind them, run lengths, fill.
//
// PELORA_MODEL_SEED runs one seed instead of the fixed ones, PELORA_MODEL_STEPS sets the steps
// per seed and ring; a failure prints both, ready to replay.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RingModel.h"
#include "TestSupport.h"

namespace {

using testsupport::Watchdog;

using ringmodel::Config;

// splitmix64: the same sequence from a seed on every platform and standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state(seed) {}
  std::uint32_t operator()() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
  }

 private:
  std::uint64_t state;
};

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 0) : fallback;
}

class BufferManagerModel : public testing::TestWithParam<Config> {};

TEST_P(BufferManagerModel, RandomSequencesMatchTheModel) {
  const Config config = GetParam();
  const std::uint64_t steps = EnvNumber("PELORA_MODEL_STEPS", 20000);
  std::vector<std::uint64_t> seeds = {1, 2, 3, 4};
  if (std::getenv("PELORA_MODEL_SEED") != nullptr) {
    seeds = {EnvNumber("PELORA_MODEL_SEED", 0)};
  }
  const std::string test =
      std::string(testing::UnitTest::GetInstance()->current_test_suite()->name()) + "." +
      testing::UnitTest::GetInstance()->current_test_info()->name();
  // Only WaitForData can block, and only if the event is clear where the model says it is set;
  // WaitForSpace ends by its timeout at the latest.
  std::atomic<std::uint64_t> atSeed{0};
  std::atomic<std::uint64_t> atStep{0};
  std::atomic<std::uint64_t> beats{0};
  const Watchdog watchdog(
      [&] {
        return test + " at seed " + std::to_string(atSeed.load()) + " step " +
               std::to_string(atStep.load()) + " (WaitForData never returned)";
      },
      std::chrono::seconds(60), [&] { return beats.load(std::memory_order_relaxed); });
  for (const std::uint64_t seed : seeds) {
    ringmodel::Harness harness(config);
    ASSERT_EQ(harness.InitialError(), "") << "seed " << seed;
    // Each ring gets its own sequence from the same seed.
    Random random(seed ^ (std::uint64_t{config.block} << 32) ^ config.requested);
    std::array<ringmodel::Op, 8> recent{};
    for (std::uint64_t step = 0; step < steps; ++step) {
      atSeed.store(seed, std::memory_order_relaxed);
      atStep.store(step, std::memory_order_relaxed);
      beats.fetch_add(1, std::memory_order_relaxed);
      const ringmodel::Op op = ringmodel::ChooseOp(harness.State(), random(), random(), random());
      recent[step % recent.size()] = op;
      const std::string error = harness.Apply(op);
      if (!error.empty()) {
        std::string history;
        for (std::uint64_t i = step >= 7 ? step - 7 : 0; i <= step; ++i) {
          history += "\n  step " + std::to_string(i) + ": " +
                     ringmodel::Describe(recent[i % recent.size()]);
        }
        FAIL() << "seed " << seed << " step " << step << ": " << ringmodel::Describe(op) << " "
               << error << "\nlast steps:" << history << "\nreplay: PELORA_MODEL_SEED=" << seed
               << " PELORA_MODEL_STEPS=" << step + 1 << " BufferModelTest --gtest_filter=" << test;
      }
    }
  }
  std::string ran = test + ": seeds";
  for (const std::uint64_t seed : seeds) {
    ran += " " + std::to_string(seed);
  }
  std::printf("%s, %llu steps each, all as the model says\n", ran.c_str(),
              static_cast<unsigned long long>(steps));
}

INSTANTIATE_TEST_SUITE_P(Rings, BufferManagerModel, testing::ValuesIn(ringmodel::Configs()),
                         [](const testing::TestParamInfo<Config>& info) {
                           return "block" + std::to_string(info.param.block) + "_ring" +
                                  std::to_string(info.param.requested);
                         });

}  // namespace
