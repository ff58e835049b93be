// Drives CBufferManager with operation sequences decoded from the fuzzer's bytes and checks every
// step against the reference model in tests/pelora/RingModel.h.
//
// Input: one byte choosing the ring shape, then five bytes per operation: two for the kind and
// the null arguments, one for the length class, two for the length itself (little endian).
// Operations cover both sides: the producer's PutData and its in-place writes (GetSpace, the
// write, CommitData, WaitForSpace with another thread releasing or cancelling), the consumer's
// reads, and Reset. Now and then a call starts while another thread holds the buffer
// (GetMutex), so that the lock-free paths take their locked way.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "RingModel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const auto& configs = ringmodel::Configs();
  const ringmodel::Config config = configs[data[0] % configs.size()];
  ringmodel::Harness harness(config);
  if (!harness.InitialError().empty()) {
    (void)std::fprintf(stderr, "ring %lu/%lu: %s\n", config.block, config.requested,
                       harness.InitialError().c_str());
    std::abort();
  }
  std::size_t step = 0;
  for (std::size_t i = 1; i + 5 <= size; i += 5, ++step) {
    const std::uint32_t a = data[i] | static_cast<std::uint32_t>(data[i + 1]) << 16;
    const std::uint32_t b = data[i + 2];
    const std::uint32_t c = data[i + 3] | static_cast<std::uint32_t>(data[i + 4]) << 8;
    const ringmodel::Op op = ringmodel::ChooseOp(harness.State(), a, b, c);
    const std::string error = harness.Apply(op);
    if (!error.empty()) {
      (void)std::fprintf(stderr, "ring %lu/%lu, step %zu: %s %s\n", config.block, config.requested,
                         step, ringmodel::Describe(op).c_str(), error.c_str());
      std::abort();
    }
  }
  return 0;
}
