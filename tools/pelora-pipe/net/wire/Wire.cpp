/*
 * Turns the fixed parts of records into bytes and back, without I/O or state. All integers wider
 * than a byte go through one pair of big-endian helpers, so the layout does not depend on the
 * machine. The decoders refuse values outside the layout, and two further tests judge a connection
 * by its first bytes alone.
 */
#include "net/wire/Wire.h"

#include <algorithm>
#include <cstring>

namespace pipetool {
namespace {

// Without a default case a compiler can warn when a new RecordType is not listed here; until it
// is, DecodeRecordHeader rejects that type.
bool KnownType(unsigned char type) noexcept {
  switch (static_cast<RecordType>(type)) {
    case RecordType::kHello:
    case RecordType::kData:
    case RecordType::kEnd:
    case RecordType::kAccepted:
    case RecordType::kDelivered:
    case RecordType::kUndelivered:
    case RecordType::kRefused:
    case RecordType::kKeepalive:
    case RecordType::kConfirmed:
    case RecordType::kCompressed:
      return true;
  }
  return false;
}

}  // namespace

// Fills from the last byte backwards: 1008 in 4 bytes becomes 00 00 03 F0. Bits that do not fit in
// `bytes` are dropped silently.
void PutBig(unsigned char* out, std::uint64_t value, int bytes) noexcept {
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

// `header` is left untouched on false, and AwaitAcceptance relies on that.
bool DecodeRecordHeader(const unsigned char in[kRecordHeader], RecordHeader& header) noexcept {
  if (!KnownType(in[0]) || in[1] != 0 || in[2] != 0 || in[3] != 0) {
    return false;
  }
  header.type = static_cast<RecordType>(in[0]);
  header.length = static_cast<std::uint32_t>(GetBig(in + 4, 4));
  return true;
}

std::vector<unsigned char> EncodeEnd(const EndRecord& end) {
  const std::size_t message = std::min(end.message.size(), kMaxMessage);
  std::vector<unsigned char> out(kEndFixed + message);
  PutBig(out.data(), end.bytes, 8);
  PutBig(out.data() + 8, end.checksum, 8);
  out[16] = static_cast<unsigned char>(end.how);
  out[17] = static_cast<unsigned char>(end.signal);
  std::copy_n(end.message.begin(), message, out.begin() + kEndFixed);
  return out;
}

// The length is tested first because bytes 16 and 17 exist only from kEndFixed up. kAborted is the
// highest EndHow, so a value added after it must move this bound. `end` is filled before the last
// test and may hold refused values on false; a signal of 15 passes with kStopped but not with
// kComplete.
bool DecodeEnd(const unsigned char* in, std::size_t length, EndRecord& end) {
  if (length < kEndFixed || length > kEndFixed + kMaxMessage ||
      in[16] > static_cast<unsigned char>(EndHow::kAborted)) {
    return false;
  }
  end.bytes = GetBig(in, 8);
  end.checksum = GetBig(in + 8, 8);
  end.how = static_cast<EndHow>(in[16]);
  end.signal = in[17];
  end.message.assign(reinterpret_cast<const char*>(in) + kEndFixed, length - kEndFixed);
  // Each field only where its `how` gives it a meaning, so that damage to it shows.
  return (end.how == EndHow::kStopped) == (end.signal != 0) &&
         (end.how == EndHow::kInputFailed || end.how == EndHow::kAborted || end.message.empty());
}

bool LooksLikeTls(const unsigned char* bytes, std::size_t length) noexcept {
  // A TLS handshake record: content type 22, then a 3.x legacy version.
  return length >= 2 && bytes[0] == 0x16 && bytes[1] == 0x03;
}

// Needs 12 bytes, header and magic. The version is not looked at, so that TakeHello can recognise
// another version's hello and refuse it by number.
bool LooksLikeHello(const unsigned char* bytes, std::size_t length) noexcept {
  return length >= kRecordHeader + sizeof kMagic &&
         bytes[0] == static_cast<unsigned char>(RecordType::kHello) &&
         std::memcmp(bytes + kRecordHeader, kMagic, sizeof kMagic) == 0;
}

}  // namespace pipetool
