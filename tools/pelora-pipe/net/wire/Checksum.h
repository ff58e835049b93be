// Checksum: the stream checksum of the end record (Wire.h), the XXH3-64 of the whole stream in
// order, as `xxhsum -H3` gives it for a file. One thread keeps up with any network: Debian's
// libxxhash runs at tens of GB/s.
#ifndef PELORA_PIPE_NET_WIRE_CHECKSUM_H_
#define PELORA_PIPE_NET_WIRE_CHECKSUM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pipetool {

// The XXH3-64 of a stream, fed a piece at a time.
class StreamChecksum {
 public:
  StreamChecksum();
  ~StreamChecksum();
  StreamChecksum(const StreamChecksum&) = delete;
  StreamChecksum& operator=(const StreamChecksum&) = delete;
  StreamChecksum(StreamChecksum&&) noexcept;
  StreamChecksum& operator=(StreamChecksum&&) noexcept;
  void Update(const void* data, std::size_t length) noexcept;
  std::uint64_t Value() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_WIRE_CHECKSUM_H_
