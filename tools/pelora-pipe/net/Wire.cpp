/*
 * Converts record headers and end payloads to and from wire bytes, and recognises how a connection
 * starts. Both directions go through PutBig and GetBig, so the layout does not depend on the
 * host's byte order.
 */
#include "net/Wire.h"

#include <cstring>

namespace pipetool {
namespace {

// The enum has a fixed underlying type, so casting an unlisted byte is defined and ends in false.
bool KnownType(unsigned char type) noexcept {
  switch (static_cast<RecordType>(type)) {
    case RecordType::kHello:
    case RecordType::kData:
    case RecordType::kEnd:
    case RecordType::kAccepted:
    case RecordType::kVerified:
    case RecordType::kRefused:
      return true;
  }
  return false;
}

}  // namespace

void PutBig(unsigned char* out, std::uint64_t value, int bytes) noexcept {
  // Fills from the last byte back: 0x1234 in 4 bytes gives 00 00 12 34. Higher bits that do not
  // fit are dropped.
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
}

std::uint64_t GetBig(const unsigned char* in, int bytes) noexcept {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = (value << 8) | in[i];
  }
  return value;
}

void EncodeRecordHeader(const RecordHeader& header, unsigned char out[kRecordHeader]) noexcept {
  out[0] = static_cast<unsigned char>(header.type);
  out[1] = out[2] = out[3] = 0;
  PutBig(out + 4, header.length, 4);
}

bool DecodeRecordHeader(const unsigned char in[kRecordHeader], RecordHeader& header) noexcept {
  if (!KnownType(in[0]) || in[1] != 0 || in[2] != 0 || in[3] != 0) {
    return false;
  }
  header.type = static_cast<RecordType>(in[0]);
  // Not held against kMaxRecord here, since a refusal carries its reason in this field; bounding a
  // payload is left to the caller.
  header.length = static_cast<std::uint32_t>(GetBig(in + 4, 4));
  return true;
}

void EncodeEnd(std::uint64_t bytes, std::uint64_t checksum,
               unsigned char out[kEndPayload]) noexcept {
  PutBig(out, bytes, 8);
  PutBig(out + 8, checksum, 8);
}

void DecodeEnd(const unsigned char in[kEndPayload], std::uint64_t& bytes,
               std::uint64_t& checksum) noexcept {
  bytes = GetBig(in, 8);
  checksum = GetBig(in + 8, 8);
}

bool LooksLikeTls(const unsigned char* bytes, std::size_t length) noexcept {
  // A TLS handshake record: content type 22, then a 3.x legacy version.
  return length >= 2 && bytes[0] == 0x16 && bytes[1] == 0x03;
}

bool LooksLikeHello(const unsigned char* bytes, std::size_t length) noexcept {
  // Needs 8 + 4 = 12 bytes; testing the length first keeps memcmp inside them.
  return length >= kRecordHeader + sizeof kMagic &&
         bytes[0] == static_cast<unsigned char>(RecordType::kHello) &&
         std::memcmp(bytes + kRecordHeader, kMagic, sizeof kMagic) == 0;
}

}  // namespace pipetool
