/*
 * Sets up one connection of a framed stream, from either end. The sender packs its hello into a
 * fixed payload, then waits for the receiver's answer and turns a refusal or a failed read into a
 * message for the user. The receiver reads the hello in two steps, so that one of another layout
 * is recognised from its first bytes, and refuses by itself a version, checksum kind, length or
 * window it does not take. Field offsets are written out by hand on both sides, so a change where
 * a payload is packed needs the same change where it is unpacked.
 */
#include "net/wire/Hello.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/wire/Records.h"

namespace pipetool {

// The reason travels in the header's length field, so the whole record is the 8 header bytes. The
// result is dropped: the callers here are giving up the connection and report an error of their
// own.
void SendRefusal(Transport& transport, RefuseReason reason) {
  (void)WriteRecord(transport, RecordType::kRefused, static_cast<std::uint32_t>(reason), nullptr,
                    0);
}

// TakeHello reads these same offsets. The stream count and the index are cut to one byte each,
// which is enough for 1 to 16 and 0 to 15.
bool SendHello(Transport& transport, const Hello& hello, const std::string& peer,
               std::string& error) {
  // Zeroed because bytes 29 to 31 are not set below, and TakeHello calls a hello damaged unless
  // they are zero.
  unsigned char payload[kHelloPayload] = {};
  std::memcpy(payload, kMagic, sizeof kMagic);
  payload[4] = kFrameVersion;
  payload[5] = kChecksumXxh3;
  payload[6] = static_cast<unsigned char>(hello.streams);
  payload[7] = static_cast<unsigned char>(hello.index);
  PutBig(payload + 8, hello.streamId, 8);
  PutBig(payload + 16, hello.generation, 4);
  PutBig(payload + 20, hello.confirmEvery, 4);
  PutBig(payload + 24, hello.window, 4);
  payload[28] = hello.compressed ? kHelloCompressed : 0;
  if (!WriteRecord(transport, RecordType::kHello, kHelloPayload, payload, sizeof payload)) {
    error = "cannot send to " + peer + ": " + transport.Failure();
    return false;
  }
  return true;
}

// Bytes 13 to 15 keep the initialiser's zeros; AwaitAcceptance does not take an answer in which
// one of them is set.
bool SendAcceptance(Transport& transport, const Acceptance& acceptance) {
  unsigned char payload[kAcceptPayload] = {};
  PutBig(payload, acceptance.position, 8);
  PutBig(payload + 8, acceptance.resumeMs, 4);
  payload[12] = acceptance.ended ? 1 : 0;
  return WriteRecord(transport, RecordType::kAccepted, kAcceptPayload, payload, sizeof payload);
}

// Reads the header alone first, since a refusal ends there and waiting for 16 payload bytes would
// hold its reason back. Whatever is not a well-formed acceptance falls through to the chain of
// messages, which looks at the read's status before it looks at the record.
bool AwaitAcceptance(Transport& transport, const std::string& peer, Acceptance& acceptance,
                     std::string& error) {
  unsigned char bytes[kRecordHeader + kAcceptPayload];
  std::size_t have = 0;
  int status;
  // Progress is kept in `have`, so a call repeated after EINTR goes on where the last one stopped.
  while ((status = ReadExactly(transport, bytes, kRecordHeader, have)) < 0 && errno == EINTR) {
  }
  // Stays at its defaults, kData and length 0, when the header does not decode, so that the tests
  // for kRefused fail and the last message is chosen.
  RecordHeader answer;
  if (status > 0 && DecodeRecordHeader(bytes, answer) && answer.type == RecordType::kAccepted &&
      answer.length == kAcceptPayload) {
    // `have` is 8 here and the target is now 24, so this reads just the payload.
    while ((status = ReadExactly(transport, bytes, sizeof bytes, have)) < 0 && errno == EINTR) {
    }
    const unsigned char* payload = bytes + kRecordHeader;
    if (status > 0 && payload[12] <= 1 && payload[13] == 0 && payload[14] == 0 &&
        payload[15] == 0) {
      acceptance.position = GetBig(payload, 8);
      acceptance.resumeMs = static_cast<std::uint32_t>(GetBig(payload + 8, 4));
      acceptance.ended = payload[12] == 1;
      return true;
    }
  }
  // For 'R' the length field is the reason, which is why the branches below compare answer.length
  // with RefuseReason values.
  acceptance.refused = status > 0 && answer.type == RecordType::kRefused;
  acceptance.full =
      acceptance.refused && answer.length == static_cast<std::uint32_t>(RefuseReason::kFull);
  // A receive timeout shows as EAGAIN or EWOULDBLOCK. It has to be tested before the general
  // failure, which would otherwise report a silent peer as a broken connection.
  if (status < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    error = "no answer from " + peer +
            ": is a pelora-pipe listening there? (--raw talks to nc, socat or mbuffer)";
  } else if (status < 0) {
    error = "connection to " + peer + " failed: " + transport.Failure();
  } else if (status == 0) {
    error = "the receiver at " + peer + " closed the connection before accepting the stream";
  } else if (answer.type == RecordType::kRefused &&
             answer.length == static_cast<std::uint32_t>(RefuseReason::kNeedsKey)) {
    error = "the receiver at " + peer +
            " takes encrypted streams only: give --key with the receiver's key file";
  } else if (answer.type == RecordType::kRefused &&
             answer.length == static_cast<std::uint32_t>(RefuseReason::kRaw)) {
    error = "the receiver at " + peer +
            " takes bare bytes (--raw): give --raw to both sides or to neither";
  } else if (answer.type == RecordType::kRefused &&
             answer.length == static_cast<std::uint32_t>(RefuseReason::kUnknownStream)) {
    error = "the receiver at " + peer +
            " does not have this stream (it was started again, or another one listens there)";
  } else if (answer.type == RecordType::kRefused &&
             answer.length == static_cast<std::uint32_t>(RefuseReason::kStopped)) {
    error = "the receiver at " + peer + " was stopped";
  } else if (answer.type == RecordType::kRefused &&
             answer.length == static_cast<std::uint32_t>(RefuseReason::kBusy)) {
    error = "the receiver at " + peer + " is taking another stream";
  } else if (answer.type == RecordType::kRefused &&
             answer.length == static_cast<std::uint32_t>(RefuseReason::kChecksum)) {
    error = "the receiver at " + peer + " does not know this side's checksum kind " +
            std::to_string(kChecksumXxh3) + " (XXH3-64)";
  } else if (answer.type == RecordType::kRefused &&
             answer.length == static_cast<std::uint32_t>(RefuseReason::kHelloLength)) {
    error = "the receiver at " + peer + " speaks version " + std::to_string(kFrameVersion) +
            " with a hello of another length than this side's " + std::to_string(kHelloPayload) +
            " bytes (another build of pelora-pipe)";
  } else if (answer.type == RecordType::kRefused &&
             answer.length == static_cast<std::uint32_t>(RefuseReason::kWindow)) {
    error = "the receiver at " + peer + " refused this side's window: it takes at most " +
            std::to_string(kMaxWindow) + " bytes";
  } else if (acceptance.full) {
    error = "the receiver at " + peer + " is busy setting up other connections";
  } else if (answer.type == RecordType::kRefused) {
    // kVersion ends here, and so does any reason number this side does not know.
    error =
        "the receiver at " + peer + " refused the stream: it speaks another version of pelora-pipe";
  } else {
    error = "the receiver at " + peer + " does not answer as a pelora-pipe";
  }
  return false;
}

namespace {

// Refuses a hello this side does not speak, for what differs first: the version, else the
// checksum kind, else the hello's length (`length`); the rest is that version's own.
void RefuseHello(Transport& transport, const unsigned char* payload, std::uint64_t length,
                 const std::string& peer, std::string& error) {
  const std::string sender = "the sender at " + peer;
  const std::string ours = std::to_string(kFrameVersion);
  if (payload[4] != kFrameVersion) {
    SendRefusal(transport, RefuseReason::kVersion);
    error = sender + " speaks version " + std::to_string(payload[4]) +
            " of the stream, this side version " + ours;
  } else if (payload[5] != kChecksumXxh3) {
    SendRefusal(transport, RefuseReason::kChecksum);
    error = sender + " uses checksum kind " + std::to_string(payload[5]) +
            ", this side knows only " + std::to_string(kChecksumXxh3) + " (XXH3-64)";
  } else {
    // TakeHello calls this only when one of the three differs, so with version and checksum kind
    // equal it must be the length.
    SendRefusal(transport, RefuseReason::kHelloLength);
    error = sender + " sent a hello of " + std::to_string(length) + " bytes where version " + ours +
            "'s has " + std::to_string(kHelloPayload) + " (another build of pelora-pipe)";
  }
}

}  // namespace

// Reads 24 bytes, the header and 16 of payload, and goes on to all 40 only when version, checksum
// kind and length are this side's. `hello` is filled before the window and the remaining fields
// are checked, so its values count only when the result is true.
bool TakeHello(Transport& transport, Hello& hello, const std::string& peer, std::string& error) {
  // Every version's hello starts with these: enough to refuse another version, whose hello may
  // be shorter, without waiting for bytes that never come.
  constexpr std::size_t kCommon = kRecordHeader + 16;
  unsigned char bytes[kRecordHeader + kHelloPayload];
  std::size_t have = 0;
  int status;
  while ((status = ReadExactly(transport, bytes, kCommon, have)) < 0 && errno == EINTR) {
  }
  // The length is compared before the second read: a hello announcing 24 bytes would otherwise be
  // waited on for 8 more that are not coming. After a failed first read this is false, the second
  // read is skipped, and the first status reaches the tests below.
  const bool versionOk = status > 0 && bytes[kRecordHeader + 4] == kFrameVersion &&
                         bytes[kRecordHeader + 5] == kChecksumXxh3 &&
                         GetBig(bytes + 4, 4) == kHelloPayload;
  while (versionOk && (status = ReadExactly(transport, bytes, sizeof bytes, have)) < 0 &&
         errno == EINTR) {
  }
  if (status < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    error = "the sender at " + peer + " sent nothing";
    return false;
  }
  if (status < 0) {
    error = "connection from " + peer + " failed: " + transport.Failure();
    return false;
  }
  // Comes before any refusal is sent, so a peer that does not start with the magic gets no record
  // back. A connection that closes before the bytes asked for have arrived gets this message too.
  if (status == 0 || !LooksLikeHello(bytes, have)) {
    error = "the sender at " + peer +
            " is not a pelora-pipe (to take a stream from nc, socat or mbuffer, use --raw)";
    return false;
  }
  const unsigned char* payload = bytes + kRecordHeader;
  if (!versionOk) {
    RefuseHello(transport, payload, GetBig(bytes + 4, 4), peer, error);
    return false;
  }
  hello.streams = payload[6];
  hello.index = payload[7];
  hello.streamId = GetBig(payload + 8, 8);
  hello.generation = static_cast<std::uint32_t>(GetBig(payload + 16, 4));
  hello.confirmEvery = static_cast<std::uint32_t>(GetBig(payload + 20, 4));
  hello.window = static_cast<std::uint32_t>(GetBig(payload + 24, 4));
  hello.compressed = payload[28] == kHelloCompressed;
  // An out-of-range window is answered with kWindow, from which AwaitAcceptance makes a message
  // naming the limit. The damaged hello below gets no record from here.
  if (hello.window == 0 || hello.window > kMaxWindow) {
    SendRefusal(transport, RefuseReason::kWindow);
    error = "the sender at " + peer + " asks for a window of " + std::to_string(hello.window) +
            " bytes, this side takes 1 to " + std::to_string(kMaxWindow);
    return false;
  }
  // Indices count from 0, so index 4 of 4 streams is refused. Masking out kHelloCompressed leaves
  // the unknown flag bits: flags of 3 leave 2, and the hello counts as damaged.
  if (hello.streams == 0 || hello.streams > kMaxStreams || hello.index >= hello.streams ||
      (payload[28] & ~kHelloCompressed) != 0 || GetBig(payload + 29, 3) != 0) {
    error = "the sender at " + peer + " sent a damaged hello";
    return false;
  }
  return true;
}

}  // namespace pipetool
