// Records: moving whole records (Wire.h) over one Transport, for the hello handshake, the
// sender and the receiver.
#ifndef PELORA_PIPE_NET_WIRE_RECORDS_H_
#define PELORA_PIPE_NET_WIRE_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/transport/Transport.h"
#include "net/wire/Wire.h"

namespace pipetool {

// Writes all of a short record, repeating interrupted writes. False on a failure.
bool WriteRecord(Transport& transport, RecordType type, std::uint32_t length,
                 const unsigned char* payload, std::size_t payloadLength);

// Reads the rest of `length` bytes (progress in `have`): 1 done, 0 the stream ended first, -1 a
// failure (errno; EINTR included).
int ReadExactly(Transport& transport, unsigned char* into, std::size_t length, std::size_t& have);

// Reads one whole record with a payload of at most `largest` bytes (a refusal's length is its
// reason, not a payload): 1 done, 0 the stream ended first, -1 a failure (errno; EPROTO for a
// damaged or overlong record, EINTR included). Interrupted calls are not repeated.
int ReadRecord(Transport& transport, RecordHeader& header, std::vector<unsigned char>& payload,
               std::size_t largest);

// Sends one data record, the piece of `length` (> 0) bytes at stream position `position`: 0, or
// the errno of the failure (EINTR included).
int SendPiece(Transport& transport, std::uint64_t position, const unsigned char* data,
              std::size_t length);
// Sends one compressed data record ('Z'): the piece of `length` bytes at `position` as the
// zstd frame `frame[0, frameLength)`: 0, or the errno of the failure (EINTR included).
int SendCompressedPiece(Transport& transport, std::uint64_t position, std::size_t length,
                        const unsigned char* frame, std::size_t frameLength);

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_WIRE_RECORDS_H_
