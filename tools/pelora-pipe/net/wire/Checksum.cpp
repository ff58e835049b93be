#include "net/wire/Checksum.h"

#include <xxhash.h>

#include <new>

#include "net/wire/Wire.h"

#if defined(__x86_64__) || defined(__i386__)
// Debian's libxxhash picks the widest vector unit of the CPU at run time (AVX2, AVX-512): four
// times the speed of the baseline SSE2 loop here (42 against 10 GB/s), which took 7 % of the
// tool's CPU time.
#include <xxh_x86dispatch.h>
#endif

namespace pipetool {

struct StreamChecksum::State {
  State() : xxh(XXH3_createState()) {
    if (xxh == nullptr) {
      throw std::bad_alloc();
    }
    XXH3_64bits_reset(xxh);
  }
  ~State() { XXH3_freeState(xxh); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  XXH3_state_t* xxh;
};

StreamChecksum::StreamChecksum() : state_(std::make_unique<State>()) {}

StreamChecksum::~StreamChecksum() = default;
StreamChecksum::StreamChecksum(StreamChecksum&&) noexcept = default;
StreamChecksum& StreamChecksum::operator=(StreamChecksum&&) noexcept = default;

void StreamChecksum::Update(const void* data, std::size_t length) noexcept {
  XXH3_64bits_update(state_->xxh, data, length);
}

std::uint64_t StreamChecksum::Value() const noexcept { return XXH3_64bits_digest(state_->xxh); }

}  // namespace pipetool
