/*
 * Carries one byte stream over a transport as framed records and checks at the end that all of it
 * arrived. The sender opens with a hello and waits to be accepted, sends the data in records, then
 * sends an end record with byte count and checksum and waits for confirmation. The receiver strips
 * the headers, counts and hashes the payload, and confirms only if both totals match. Start must
 * succeed on both sides before Write or Read, and Finish follows the last Write. Members hold
 * partial progress, so a short or interrupted transfer can resume.
 */
#include "PipeFrame.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

// Inlined from Debian's libxxhash-dev header: the streaming state stays on the stack of the
// caller's object and the hash loops are compiled for this target (-m32 too).
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace pipetool {
namespace {

// Bytes 0 to 3 of the hello payload; the frame version follows in byte 4 and the checksum kind in
// byte 5.
constexpr unsigned char kMagic[4] = {'P', 'L', 'R', 'P'};
constexpr std::uint8_t kChecksumXxh3 = 1;
// A data record never needs to be longer; a longer one means a damaged header.
constexpr std::uint32_t kMaxRecord = std::uint32_t{1} << 30;

// Fills from the last byte backwards, so the order is the same on every host: 0x0102 in 4 bytes
// becomes 00 00 01 02. Bits beyond the given width are dropped.
void PutBig(unsigned char* out, std::uint64_t value, int bytes) noexcept {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
}

// The reverse of PutBig, for at most 8 bytes.
std::uint64_t GetBig(const unsigned char* in, int bytes) noexcept {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = (value << 8) | in[i];
  }
  return value;
}

// A byte that matches no case falls through to false, so DecodeRecordHeader rejects it.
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

// Writes all of a short record, repeating interrupted writes. False on a failure.
bool WriteRecord(Transport& transport, RecordType type, std::uint32_t length,
                 const unsigned char* payload, std::size_t payloadLength) {
  unsigned char header[kRecordHeader];
  EncodeRecordHeader({type, length}, header);
  // Sized for an end record, so payloadLength must not exceed kEndPayload. It is separate from
  // `length`, which goes into the header as given: a refusal puts its reason there and has no
  // payload.
  unsigned char record[kRecordHeader + kEndPayload];
  std::memcpy(record, header, kRecordHeader);
  if (payloadLength > 0) {
    std::memcpy(record + kRecordHeader, payload, payloadLength);
  }
  std::size_t done = 0;
  const std::size_t total = kRecordHeader + payloadLength;
  while (done < total) {
    const ssize_t put = transport.Write(record + done, total - done);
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

}  // namespace

void EncodeRecordHeader(const RecordHeader& header, unsigned char out[kRecordHeader]) noexcept {
  out[0] = static_cast<unsigned char>(header.type);
  // DecodeRecordHeader rejects a header in which one of these is not zero.
  out[1] = out[2] = out[3] = 0;
  PutBig(out + 4, header.length, 4);
}

// Leaves `header` untouched on failure. The length is not judged here, since its meaning depends
// on the type; FrameReceiver::Read applies the limits.
bool DecodeRecordHeader(const unsigned char in[kRecordHeader], RecordHeader& header) noexcept {
  if (!KnownType(in[0]) || in[1] != 0 || in[2] != 0 || in[3] != 0) {
    return false;
  }
  header.type = static_cast<RecordType>(in[0]);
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

// Kept behind a pointer and completed only here, so users of the class need no xxhash types; the
// destructor is defined below for the same reason.
struct StreamChecksum::State {
  XXH3_state_t xxh;
};

StreamChecksum::StreamChecksum() : state_(std::make_unique<State>()) {
  XXH3_64bits_reset(&state_->xxh);
}

StreamChecksum::~StreamChecksum() = default;

// How the data is split does not affect the result: 3 bytes and then 5 hash like the same 8 at
// once. Sender and receiver may therefore cut the stream differently.
void StreamChecksum::Update(const void* data, std::size_t length) noexcept {
  XXH3_64bits_update(&state_->xxh, data, length);
}

std::uint64_t StreamChecksum::Value() const noexcept { return XXH3_64bits_digest(&state_->xxh); }

bool LooksLikeTls(const unsigned char* bytes, std::size_t length) noexcept {
  // A TLS handshake record: content type 22, then a 3.x legacy version.
  return length >= 2 && bytes[0] == 0x16 && bytes[1] == 0x03;
}

// Looks only at the type and the magic, so a hello of another version still passes and Start can
// answer it with a refusal.
bool LooksLikeHello(const unsigned char* bytes, std::size_t length) noexcept {
  return length >= kRecordHeader + sizeof kMagic &&
         bytes[0] == static_cast<unsigned char>(RecordType::kHello) &&
         std::memcmp(bytes + kRecordHeader, kMagic, sizeof kMagic) == 0;
}

// The reason travels in the length field, and no payload follows.
void SendRefusal(Transport& transport, RefuseReason reason) {
  (void)WriteRecord(transport, RecordType::kRefused, static_cast<std::uint32_t>(reason), nullptr,
                    0);
}

// FrameSender

FrameSender::FrameSender(Transport& transport, std::string peer)
    : transport_(transport), peer_(std::move(peer)) {}

// EPROTO replaces whatever the transport left in errno, so a final failure cannot be mistaken for
// an interruption.
bool FrameSender::Fail(const std::string& message) {
  error_ = message;
  errno = EPROTO;
  return false;
}

// Interrupted reads are repeated here because the partial header is in a local buffer and would be
// lost on return.
bool FrameSender::ReadAnswer(RecordHeader& answer) {
  unsigned char bytes[kRecordHeader];
  std::size_t have = 0;
  while (have < kRecordHeader) {
    const ssize_t got = transport_.Read(bytes + have, kRecordHeader - have);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // A receive timeout on a socket shows up as one of these two codes, so it gets a message of
    // its own.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Fail("no answer from " + peer_ +
                  ": is a pelora-pipe listening there? (--raw talks to nc, socat or mbuffer)");
    }
    if (got < 0) {
      return Fail("connection to " + peer_ + " failed: " + transport_.Failure());
    }
    if (got == 0) {
      return Fail("the receiver at " + peer_ + " closed the connection" +
                  (endSent_ ? " before confirming the end of the stream"
                            : " before accepting the stream (does it listen with --raw?)"));
    }
    have += static_cast<std::size_t>(got);
  }
  if (!DecodeRecordHeader(bytes, answer)) {
    return Fail("the receiver at " + peer_ + " does not answer as a pelora-pipe");
  }
  return true;
}

// Nothing but the hello is sent until the receiver accepts, so a refusal arrives before any data
// has left.
bool FrameSender::Start() {
  unsigned char hello[kHelloPayload] = {};
  std::memcpy(hello, kMagic, sizeof kMagic);
  hello[4] = kFrameVersion;
  hello[5] = kChecksumXxh3;
  if (!WriteRecord(transport_, RecordType::kHello, kHelloPayload, hello, sizeof hello)) {
    return Fail("cannot send to " + peer_ + ": " + transport_.Failure());
  }
  RecordHeader answer;
  if (!ReadAnswer(answer)) {
    return false;
  }
  if (answer.type == RecordType::kAccepted) {
    return true;
  }
  if (answer.type == RecordType::kRefused &&
      answer.length == static_cast<std::uint32_t>(RefuseReason::kNeedsKey)) {
    return Fail("the receiver at " + peer_ +
                " takes encrypted streams only: give --key with the receiver's key file");
  }
  if (answer.type == RecordType::kRefused &&
      answer.length == static_cast<std::uint32_t>(RefuseReason::kRaw)) {
    return Fail("the receiver at " + peer_ +
                " takes bare bytes (--raw): give --raw to both sides or to neither");
  }
  // Must come after the two specific reasons, as it takes every remaining refusal.
  if (answer.type == RecordType::kRefused) {
    return Fail("the receiver at " + peer_ +
                " refused the stream: it speaks another version of pelora-pipe");
  }
  return Fail("the receiver at " + peer_ + " does not answer as a pelora-pipe");
}

// Returns how many payload bytes went out, often fewer than asked; the caller passes the rest
// again. A record's length is fixed when its header is made: if 100 bytes are offered and the
// transport takes 58, that is 8 of header and 50 of data, and 50 are still owed. The next call
// continues that record without a new header.
ssize_t FrameSender::Write(const void* data, std::size_t length) {
  if (length == 0) {
    return 0;
  }
  if (recordLeft_ == 0) {
    const std::size_t record = length < kMaxRecord ? length : kMaxRecord;
    EncodeRecordHeader({RecordType::kData, static_cast<std::uint32_t>(record)}, header_);
    recordLeft_ = record;
    headerSent_ = 0;
  }
  // Never runs past the announced record, even if the caller now offers more.
  const std::size_t payload = length < recordLeft_ ? length : recordLeft_;
  for (;;) {
    iovec parts[2];
    int count = 0;
    // Header and payload go out in one call; after a partial header only its missing bytes are
    // sent.
    if (headerSent_ < kRecordHeader) {
      parts[count++] = {header_ + headerSent_, kRecordHeader - headerSent_};
    }
    parts[count++] = {const_cast<void*>(data), payload};
    ssize_t put = transport_.WriteV(parts, count);
    if (put < 0) {
      if (errno != EINTR) {
        error_ = "connection to " + peer_ + " failed after " + std::to_string(sent_) +
                 " bytes: " + transport_.Failure();
      }
      return -1;
    }
    if (headerSent_ < kRecordHeader) {
      const std::size_t header = kRecordHeader - headerSent_;
      const std::size_t taken =
          static_cast<std::size_t>(put) < header ? static_cast<std::size_t>(put) : header;
      headerSent_ += taken;
      put -= static_cast<ssize_t>(taken);
    }
    // If only header bytes went out, the loop goes round again instead of returning 0 for a
    // nonempty write.
    if (put > 0) {
      const auto moved = static_cast<std::size_t>(put);
      // Only bytes the transport took are hashed and counted, so data offered again after a short
      // write is not counted twice.
      checksum_.Update(data, moved);
      sent_ += moved;
      recordLeft_ -= moved;
      return put;
    }
  }
}

bool FrameSender::Finish() {
  if (!endSent_) {
    // An end record sent now would be read as the missing data of the open record.
    if (recordLeft_ != 0) {
      return Fail("internal error: the stream ended inside a data record");
    }
    unsigned char end[kEndPayload];
    EncodeEnd(sent_, checksum_.Value(), end);
    if (!WriteRecord(transport_, RecordType::kEnd, kEndPayload, end, sizeof end)) {
      return Fail("connection to " + peer_ +
                  " failed at the end of the stream: " + transport_.Failure());
    }
    // Set before waiting for the answer, so that a repeated call does not send a second end
    // record. ReadAnswer also words its message by it.
    endSent_ = true;
  }
  RecordHeader answer;
  if (!ReadAnswer(answer)) {
    return false;
  }
  if (answer.type != RecordType::kVerified) {
    return Fail("the receiver at " + peer_ + " did not confirm the end of the stream");
  }
  (void)transport_.Finish();
  return true;
}

// FrameReceiver

FrameReceiver::FrameReceiver(Transport& transport, std::string peer)
    : transport_(transport), peer_(std::move(peer)) {}

// Read returns -1 for interruptions too; EPROTO in errno marks the failures that a retry cannot
// mend.
ssize_t FrameReceiver::Fail(const std::string& message) {
  error_ = message;
  errno = EPROTO;
  return -1;
}

bool FrameReceiver::FailStart(const std::string& message) {
  error_ = message;
  errno = EPROTO;
  return false;
}

std::string FrameReceiver::Cut() const {
  return "stream ended after " + std::to_string(received_) + " bytes without its end record";
}

// Returns 1 when full, 0 if the stream ended first, -1 on an error. `have` belongs to the caller
// and keeps its count in all three cases, so a call after EINTR continues where the last one
// stopped.
int FrameReceiver::ReadExactly(unsigned char* into, std::size_t length, std::size_t& have) {
  while (have < length) {
    const ssize_t got = transport_.Read(into + have, length - have);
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

bool FrameReceiver::Start() {
  unsigned char hello[kRecordHeader + kHelloPayload];
  std::size_t have = 0;
  int status;
  while ((status = ReadExactly(hello, sizeof hello, have)) < 0 && errno == EINTR) {
  }
  if (status < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return FailStart("the sender at " + peer_ + " sent nothing");
  }
  if (status < 0) {
    return FailStart("connection from " + peer_ + " failed: " + transport_.Failure());
  }
  // A connection that closes partway through the hello ends up here as well.
  if (status == 0 || !LooksLikeHello(hello, have)) {
    return FailStart(
        "the sender at " + peer_ +
        " is not a pelora-pipe (to take a stream from nc, socat or mbuffer, use --raw)");
  }
  const unsigned char* payload = hello + kRecordHeader;
  if (payload[4] != kFrameVersion || payload[5] != kChecksumXxh3) {
    // Sent before failing, so that the sender learns the reason instead of just seeing the
    // connection close.
    SendRefusal(transport_, RefuseReason::kVersion);
    return FailStart("the sender at " + peer_ + " speaks version " + std::to_string(payload[4]) +
                     " of the stream, this side version " + std::to_string(kFrameVersion));
  }
  if (!WriteRecord(transport_, RecordType::kAccepted, 0, nullptr, 0)) {
    return FailStart("cannot answer " + peer_ + ": " + transport_.Failure());
  }
  return true;
}

// Works through the records in whatever state the last call left: inside data, inside the end
// record, or at a header. It returns -1 with EINTR when interrupted, and the caller may simply
// call again. Data is handed out before it is verified; only a return of 0 says that the whole
// stream matched.
ssize_t FrameReceiver::Read(void* into, std::size_t capacity) {
  for (;;) {
    if (done_) {
      return 0;
    }
    if (recordLeft_ > 0) {
      // Stops at the record's border, so that the next header never lands in the caller's buffer.
      const ssize_t got = transport_.Read(into, capacity < recordLeft_ ? capacity : recordLeft_);
      if (got < 0 && errno == EINTR) {
        return -1;
      }
      if (got < 0) {
        return Fail(Cut() + " (" + transport_.Failure() + ")");
      }
      if (got == 0) {
        return Fail(Cut());
      }
      const auto moved = static_cast<std::size_t>(got);
      checksum_.Update(into, moved);
      received_ += moved;
      recordLeft_ -= moved;
      return got;
    }
    // Remembered in a member because the end payload may take several calls to arrive.
    if (inEnd_) {
      const int status = ReadExactly(end_, kEndPayload, endHave_);
      if (status < 0 && errno == EINTR) {
        return -1;
      }
      if (status <= 0) {
        return Fail(Cut());
      }
      std::uint64_t bytes = 0;
      std::uint64_t checksum = 0;
      DecodeEnd(end_, bytes, checksum);
      // Checked before the checksum, so lost or extra bytes are reported as a count and not as a
      // mere mismatch.
      if (bytes != received_) {
        return Fail("the end record counts " + std::to_string(bytes) + " bytes, but " +
                    std::to_string(received_) + " arrived");
      }
      if (checksum != checksum_.Value()) {
        return Fail("checksum mismatch: the " + std::to_string(received_) +
                    " bytes received differ from the bytes sent");
      }
      // The sender's Finish succeeds only on this record, so it must come after both checks.
      if (!WriteRecord(transport_, RecordType::kVerified, 0, nullptr, 0)) {
        return Fail("cannot confirm the stream to " + peer_ + ": " + transport_.Failure());
      }
      (void)transport_.Finish();
      done_ = true;
      return 0;
    }
    const int status = ReadExactly(header_, kRecordHeader, headerHave_);
    if (status < 0 && errno == EINTR) {
      return -1;
    }
    if (status < 0) {
      return Fail(Cut() + " (" + transport_.Failure() + ")");
    }
    if (status == 0) {
      return Fail(Cut());
    }
    // Cleared once the header is complete; otherwise the next ReadExactly would return at once
    // with the old bytes.
    headerHave_ = 0;
    RecordHeader header;
    // Only data and end records are valid here. The limits catch a damaged length before it is
    // used to consume input.
    if (!DecodeRecordHeader(header_, header) ||
        (header.type == RecordType::kData && header.length > kMaxRecord) ||
        (header.type == RecordType::kEnd && header.length != kEndPayload) ||
        (header.type != RecordType::kData && header.type != RecordType::kEnd)) {
      return Fail("damaged stream: no valid record after " + std::to_string(received_) + " bytes");
    }
    if (header.type == RecordType::kEnd) {
      inEnd_ = true;
    } else {
      // An empty data record leaves this at 0, and the loop goes on to the next header.
      recordLeft_ = header.length;
    }
  }
}

}  // namespace pipetool
