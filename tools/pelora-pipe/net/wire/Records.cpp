/*
 * Moves whole records over a transport that may take or give fewer bytes than asked. Short records
 * are gathered in one buffer and written in a loop, while pieces go out as a small prefix beside
 * the caller's data, which is not copied here. Reading rests on a helper whose progress counter
 * belongs to its caller, used once for a record's header and once for its payload.
 */
#include "net/wire/Records.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pipetool {

// `length` is separate from `payloadLength` because a refusal puts its reason there and carries no
// payload. Header and payload share a buffer so that one Write can take both, 8 + 32 = 40 bytes
// for a hello.
bool WriteRecord(Transport& transport, RecordType type, std::uint32_t length,
                 const unsigned char* payload, std::size_t payloadLength) {
  std::vector<unsigned char> record(kRecordHeader);
  EncodeRecordHeader({type, length}, record.data());
  if (payloadLength > 0) {
    record.insert(record.end(), payload, payload + payloadLength);
  }
  std::size_t done = 0;
  const std::size_t total = record.size();
  while (done < total) {
    const ssize_t put = transport.Write(record.data() + done, total - done);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

int ReadRecord(Transport& transport, RecordHeader& header, std::vector<unsigned char>& payload,
               std::size_t largest) {
  unsigned char bytes[kRecordHeader];
  std::size_t have = 0;
  int status = ReadExactly(transport, bytes, sizeof bytes, have);
  if (status <= 0) {
    return status;
  }
  if (!DecodeRecordHeader(bytes, header)) {
    errno = EPROTO;
    return -1;
  }
  const bool carries = header.type != RecordType::kRefused;
  // Checked before the payload is sized, so that a damaged length, which can claim almost 4 GiB,
  // allocates nothing.
  if (carries && header.length > largest) {
    errno = EPROTO;
    return -1;
  }
  // A refusal leaves the payload empty, and ReadExactly then returns 1 without touching the
  // transport.
  payload.assign(carries ? header.length : 0, 0);
  have = 0;
  status = ReadExactly(transport, payload.data(), payload.size(), have);
  return status;
}

// `length` is the total wanted, not what is still missing: with `have` at 8 and `length` 24 it
// reads 16 more. A result of 0 can follow a partial read, and `have` tells how much came.
int ReadExactly(Transport& transport, unsigned char* into, std::size_t length, std::size_t& have) {
  while (have < length) {
    const ssize_t got = transport.Read(into + have, length - have);
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      return 0;
    }
    have += static_cast<std::size_t>(got);
  }
  return 1;
}

namespace {

// Writes `prefix[0, prefixLength)` and then `data[0, length)` in as few calls as the transport
// takes: 0, or the errno of the failure.
int WriteParts(Transport& transport, const unsigned char* prefix, std::size_t prefixLength,
               const unsigned char* data, std::size_t length) {
  std::size_t prefixSent = 0;
  std::size_t sent = 0;
  while (prefixSent < prefixLength || sent < length) {
    iovec parts[2];
    int count = 0;
    if (prefixSent < prefixLength) {
      parts[count++] = {const_cast<unsigned char*>(prefix) + prefixSent, prefixLength - prefixSent};
    }
    if (sent < length) {
      parts[count++] = {const_cast<unsigned char*>(data) + sent, length - sent};
    }
    const ssize_t put = transport.WriteV(parts, count);
    if (put < 0) {
      // 0 means success to the callers, so a failure that left no errno becomes EIO.
      return errno != 0 ? errno : EIO;
    }
    // What the transport took counts against the prefix first. With a 16-byte prefix, a write of
    // 20 bytes finishes it and 4 bytes of data; a write of 10 leaves 6 bytes of prefix for the
    // next round.
    const std::size_t fromPrefix =
        std::min(static_cast<std::size_t>(put), prefixLength - prefixSent);
    prefixSent += fromPrefix;
    sent += static_cast<std::size_t>(put) - fromPrefix;
  }
  return 0;
}

}  // namespace

// The length field counts the position as well, so a piece of 1000 bytes is announced as 1008.
int SendPiece(Transport& transport, std::uint64_t position, const unsigned char* data,
              std::size_t length) {
  constexpr std::size_t kPrefix = kRecordHeader + kPiecePosition;
  unsigned char prefix[kPrefix];
  EncodeRecordHeader({RecordType::kData, static_cast<std::uint32_t>(kPiecePosition + length)},
                     prefix);
  PutBig(prefix + kRecordHeader, position, 8);
  return WriteParts(transport, prefix, kPrefix, data, length);
}

// The header announces 12 bytes plus the frame; the piece's own length follows the position, so
// the receiver can check it before it reads the frame.
int SendCompressedPiece(Transport& transport, std::uint64_t position, std::size_t length,
                        const unsigned char* frame, std::size_t frameLength) {
  constexpr std::size_t kPrefix = kRecordHeader + kCompressedPrefix;
  unsigned char prefix[kPrefix];
  EncodeRecordHeader(
      {RecordType::kCompressed, static_cast<std::uint32_t>(kCompressedPrefix + frameLength)},
      prefix);
  PutBig(prefix + kRecordHeader, position, 8);
  PutBig(prefix + kRecordHeader + kPiecePosition, length, 4);
  return WriteParts(transport, prefix, kPrefix, frame, frameLength);
}

}  // namespace pipetool
