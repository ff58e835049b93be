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

namespace {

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

// Aborts with `where` when no step has been made for a long time: the only operation that can
// block is WaitForData, and it blocks only if the event is not set where the model says it is.
class Watchdog {
 public:
  Watchdog() : thread([this] { Watch(); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    woken.notify_one();
    thread.join();
  }

  void Step(std::uint64_t seed, std::uint64_t step) {
    this->seed.store(seed, std::memory_order_relaxed);
    this->step.store(step, std::memory_order_relaxed);
    beats.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex);
    std::uint64_t last = ~std::uint64_t{0};
    int idle = 0;
    while (!woken.wait_for(lock, std::chrono::seconds(1), [this] { return done; })) {
      const std::uint64_t now = beats.load(std::memory_order_relaxed);
      idle = now == last ? idle + 1 : 0;
      last = now;
      if (idle == 60) {
        std::fprintf(stderr, "stuck for 60 s at seed %llu step %llu (WaitForData never returned)\n",
                     static_cast<unsigned long long>(seed.load()),
                     static_cast<unsigned long long>(step.load()));
        std::abort();
      }
    }
  }

  std::atomic<std::uint64_t> seed{0};
  std::atomic<std::uint64_t> step{0};
  std::atomic<std::uint64_t> beats{0};
  std::mutex mutex;
  std::condition_variable woken;
  bool done = false;
  std::thread thread;
};

class BufferModel : public testing::TestWithParam<Config> {};

TEST_P(BufferModel, RandomSequencesMatchTheModel) {
  const Config config = GetParam();
  const std::uint64_t steps = EnvNumber("PELORA_MODEL_STEPS", 20000);
  std::vector<std::uint64_t> seeds = {1, 2, 3, 4};
  if (std::getenv("PELORA_MODEL_SEED") != nullptr) {
    seeds = {EnvNumber("PELORA_MODEL_SEED", 0)};
  }
  const std::string test =
      std::string(testing::UnitTest::GetInstance()->current_test_suite()->name()) + "." +
      testing::UnitTest::GetInstance()->current_test_info()->name();
  Watchdog watchdog;
  for (const std::uint64_t seed : seeds) {
    ringmodel::Harness harness(config);
    ASSERT_EQ(harness.InitialError(), "") << "seed " << seed;
    // Each ring gets its own sequence from the same seed.
    Random random(seed ^ (std::uint64_t{config.block} << 32) ^ config.requested);
    std::array<ringmodel::Op, 8> recent{};
    for (std::uint64_t step = 0; step < steps; ++step) {
      watchdog.Step(seed, step);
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
}

INSTANTIATE_TEST_SUITE_P(Rings, BufferModel, testing::ValuesIn(ringmodel::Configs()),
                         [](const testing::TestParamInfo<Config>& info) {
                           return "block" + std::to_string(info.param.block) + "_ring" +
                                  std::to_string(info.param.requested);
                         });

}  // namespace
