// What the network unit tests share: a transport over memory, and a framed stream sent into
// it and received back from it.
#ifndef PELORA_TESTS_PIPE_UNIT_NET_NETTESTSUPPORT_H_
#define PELORA_TESTS_PIPE_UNIT_NET_NETTESTSUPPORT_H_

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/stream/Receiver.h"
#include "net/stream/Sender.h"
#include "net/transport/Transport.h"
#include "net/wire/Checksum.h"
#include "net/wire/Wire.h"

namespace nettest {

using pipetool::FrameReceiver;
using pipetool::FrameSender;
using pipetool::Transport;

// A transport over memory: reads come from `incoming` in pieces of random length (as a socket
// may deliver them), writes are collected in `outgoing`.
class MemoryTransport final : public Transport {
 public:
  explicit MemoryTransport(std::vector<unsigned char> incoming, std::uint32_t seed = 1)
      : incoming_(std::move(incoming)), random_(seed) {}

  ssize_t Read(void* into, std::size_t length) override {
    const std::size_t at = at_.load(std::memory_order_relaxed);
    if (at == incoming_.size()) {
      return 0;
    }
    std::uniform_int_distribution<std::size_t> piece(1, 5000);
    const std::size_t n = std::min({length, incoming_.size() - at, piece(random_)});
    std::memcpy(into, incoming_.data() + at, n);
    at_.store(at + n, std::memory_order_release);
    return static_cast<ssize_t>(n);
  }
  // Every incoming byte has been read (from any thread).
  bool Drained() const { return at_.load(std::memory_order_acquire) == incoming_.size(); }
  ssize_t WriteV(const iovec* parts, int count) override {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
      const auto* bytes = static_cast<const unsigned char*>(parts[i].iov_base);
      outgoing_.insert(outgoing_.end(), bytes, bytes + parts[i].iov_len);
      total += parts[i].iov_len;
    }
    return static_cast<ssize_t>(total);
  }
  bool Finish() override { return true; }
  std::string Failure() const override { return "memory"; }
  int Fd() const noexcept override { return -1; }

  const std::vector<unsigned char>& Outgoing() const { return outgoing_; }

 private:
  std::vector<unsigned char> incoming_;
  std::atomic<std::size_t> at_{0};
  std::vector<unsigned char> outgoing_;
  std::mt19937 random_;
};

inline std::vector<unsigned char> Answer(pipetool::RecordType type) {
  std::vector<unsigned char> bytes(pipetool::kRecordHeader);
  pipetool::EncodeRecordHeader({type, 0}, bytes.data());
  return bytes;
}

inline std::vector<unsigned char> SeededBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(n);
  for (unsigned char& b : bytes) {
    b = static_cast<unsigned char>(random());
  }
  return bytes;
}

using Wires = std::vector<std::vector<unsigned char>>;

// The wire bytes of a framed stream of `data` over `links` connections, sent in writes of
// random sizes up to `largest` (0: one write), and ended as `how` says.
inline Wires WireOf(const std::vector<unsigned char>& data, std::size_t links,
                    std::size_t largest = 70000, pipetool::EndHow how = pipetool::EndHow::kComplete,
                    int signal = 0, const std::string& message = {}) {
  std::vector<std::unique_ptr<MemoryTransport>> transports;
  std::vector<Transport*> raw;
  for (std::size_t k = 0; k < links; ++k) {
    transports.push_back(std::make_unique<MemoryTransport>(
        k == 0 ? Answer(pipetool::RecordType::kDelivered) : std::vector<unsigned char>()));
    raw.push_back(transports.back().get());
  }
  FrameSender sender(raw, "test");
  std::mt19937 random(7);
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t piece = largest == 0
                                  ? data.size()
                                  : std::min<std::size_t>(data.size() - at, random() % largest + 1);
    EXPECT_EQ(sender.Write(data.data() + at, piece), static_cast<ssize_t>(piece));
    at += piece;
  }
  EXPECT_TRUE(sender.Finish(how, signal, message)) << sender.Error();
  Wires wires;
  for (const auto& transport : transports) {
    wires.push_back(transport->Outgoing());
  }
  return wires;
}

// A fake sender's records, written by hand: the data record of `length` bytes of `data` at
// `position` (its bytes need not be the stream's there), and the end record.
inline void AppendPiece(std::vector<unsigned char>& wire, const std::vector<unsigned char>& data,
                        std::uint64_t position, std::size_t length) {
  unsigned char prefix[pipetool::kRecordHeader + pipetool::kPiecePosition];
  pipetool::EncodeRecordHeader(
      {pipetool::RecordType::kData, static_cast<std::uint32_t>(pipetool::kPiecePosition + length)},
      prefix);
  pipetool::PutBig(prefix + pipetool::kRecordHeader, position, 8);
  wire.insert(wire.end(), prefix, prefix + sizeof prefix);
  const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(position, data.size()));
  wire.insert(wire.end(), data.begin() + static_cast<long>(from),
              data.begin() + static_cast<long>(std::min(from + length, data.size())));
  wire.resize(wire.size() + (from + length > data.size() ? from + length - data.size() : 0), 0);
}

// A compressed data record ('Z') of `frame`, announced as `announced` bytes at `position`.
inline void AppendCompressed(std::vector<unsigned char>& wire, std::uint64_t position,
                             std::uint32_t announced, const std::vector<unsigned char>& frame) {
  unsigned char prefix[pipetool::kRecordHeader + pipetool::kCompressedPrefix];
  pipetool::EncodeRecordHeader(
      {pipetool::RecordType::kCompressed,
       static_cast<std::uint32_t>(pipetool::kCompressedPrefix + frame.size())},
      prefix);
  pipetool::PutBig(prefix + pipetool::kRecordHeader, position, 8);
  pipetool::PutBig(prefix + pipetool::kRecordHeader + pipetool::kPiecePosition, announced, 4);
  wire.insert(wire.end(), prefix, prefix + sizeof prefix);
  wire.insert(wire.end(), frame.begin(), frame.end());
}

inline void AppendEnd(std::vector<unsigned char>& wire, const pipetool::EndRecord& end) {
  const std::vector<unsigned char> payload = pipetool::EncodeEnd(end);
  unsigned char header[pipetool::kRecordHeader];
  pipetool::EncodeRecordHeader(
      {pipetool::RecordType::kEnd, static_cast<std::uint32_t>(payload.size())}, header);
  wire.insert(wire.end(), header, header + sizeof header);
  wire.insert(wire.end(), payload.begin(), payload.end());
}

// The end record of a whole `data`.
inline pipetool::EndRecord EndOf(const std::vector<unsigned char>& data,
                                 pipetool::EndHow how = pipetool::EndHow::kComplete, int signal = 0,
                                 const std::string& message = {}) {
  pipetool::StreamChecksum checksum;
  checksum.Update(data.data(), data.size());
  pipetool::EndRecord end;
  end.bytes = data.size();
  end.checksum = checksum.Value();
  end.how = how;
  end.signal = signal;
  end.message = message;
  return end;
}

// A fake sender's wires: `data` in pieces of `piece` bytes dealt over `links` connections in
// turn (each connection then carries pieces far apart in the stream), the end record last on
// the first.
inline Wires Dealt(const std::vector<unsigned char>& data, std::size_t links,
                   std::size_t piece = 70000, pipetool::EndHow how = pipetool::EndHow::kComplete,
                   int signal = 0, const std::string& message = {}) {
  Wires wires(links);
  std::size_t k = 0;
  for (std::size_t at = 0; at < data.size(); at += piece, k = (k + 1) % links) {
    AppendPiece(wires[k], data, at, std::min(piece, data.size() - at));
  }
  AppendEnd(wires[0], EndOf(data, how, signal, message));
  return wires;
}

struct Received {
  std::vector<unsigned char> data;
  bool whole = false;
  std::string error;
  bool confirmed = false;  // the receiver answered 'F' when told its outputs took it
};

// How Receive takes the stream: copied into runs of random length (Read); in place, in a ring
// whose free run it lends as the tool's reader does (ReadInPlace); or in place until every
// connection has been read, then once into room elsewhere (the lent pieces move back into the
// pool) and copied from there on.
enum class Lending { kCopy, kRing, kMoving };

// Reads the stream from `wires` with a pool of `window` bytes; `decompress`: the hello said
// pieces may come compressed.
inline Received Receive(const Wires& wires, std::uint32_t window = pipetool::kSmallestWindow,
                        bool decompress = false, Lending lending = Lending::kCopy) {
  std::vector<std::unique_ptr<MemoryTransport>> transports;
  std::vector<Transport*> raw;
  for (std::size_t k = 0; k < wires.size(); ++k) {
    transports.push_back(
        std::make_unique<MemoryTransport>(wires[k], static_cast<std::uint32_t>(k + 3)));
    raw.push_back(transports.back().get());
  }
  FrameReceiver receiver(raw, "test", window);
  if (decompress) {
    receiver.Decompress();
  }
  const auto drained = [&] {
    return std::all_of(transports.begin(), transports.end(),
                       [](const auto& transport) { return transport->Drained(); });
  };
  Received result;
  std::vector<unsigned char> buffer(300000);
  std::vector<unsigned char> ring(250000);  // no multiple of the pieces' lengths
  std::mt19937 random(5);
  bool moved = false;
  for (;;) {
    const std::size_t offset = result.data.size() % ring.size();
    unsigned char* into = ring.data() + offset;
    std::size_t room = ring.size() - offset;
    if (lending == Lending::kMoving && !moved && !result.data.empty()) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!drained() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(drained());
      moved = true;
      into = buffer.data();
      room = buffer.size();
    }
    const std::size_t capacity = random() % room + 1;
    const ssize_t got = lending == Lending::kCopy || (moved && into != buffer.data())
                            ? receiver.Read(into, capacity)
                            : receiver.ReadInPlace(into, capacity, room);
    if (got < 0) {
      result.error = receiver.Error();
      break;
    }
    if (got == 0) {
      result.whole = true;
      break;
    }
    result.data.insert(result.data.end(), into, into + got);
  }
  // As the tool does once its outputs are done: a cut or damaged stream is never confirmed.
  receiver.Answer("");
  result.confirmed = transports[0]->Outgoing() == Answer(pipetool::RecordType::kDelivered);
  return result;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace nettest

#endif  // PELORA_TESTS_PIPE_UNIT_NET_NETTESTSUPPORT_H_
