// Checksum: the stream checksum of the end record (Wire.h). Each connection's share is
// checksummed by the thread that moves it, while the piece is fresh in its cache, and the
// shares' checksums are combined at the end, rather than the whole stream by one thread.
#ifndef PELORA_PIPE_NET_CHECKSUM_H_
#define PELORA_PIPE_NET_CHECKSUM_H_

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

// The end record's checksum of a stream from the checksums of its connections' shares.
std::uint64_t CombineShares(const std::vector<StreamChecksum>& shares);

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_CHECKSUM_H_
