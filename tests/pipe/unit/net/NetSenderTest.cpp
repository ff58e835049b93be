// The sending side of a framed stream (net/stream/Sender.h), against the receiver.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "TestSupport.h"
#include "net/stream/Heartbeat.h"
#include "net/stream/Link.h"
#include "net/stream/Receiver.h"
#include "net/stream/Sender.h"
#include "net/transport/Path.h"
#include "net/wire/Records.h"
#include "net/wire/Wire.h"

namespace {

using nettest::FrameSender;
using nettest::MemoryTransport;
using nettest::Receive;
using nettest::Received;
using nettest::SeededBytes;
using nettest::WireOf;

// Checks what a frame sender puts on the wire and when it reports success, using in-memory
// transports instead of sockets. The round trip sends seeded bytes through WireOf and Receive and
// compares the result. The other tests feed the sender canned answers: Write succeeds without one,
// and Finish decides from the record that comes back. WireOf supplies the delivered answer itself,
// so the round trip passes only if the sender finds it on the first connection.
TEST(NetSenderTest, FramedStreamArrivesWholeAndVerifiedOverOneOrSeveralConnections) {
  for (const std::size_t links : {std::size_t{1}, std::size_t{3}}) {
    // Size 0 makes no Write call at all, only Finish. WireOf writes at most 70000 bytes at a time,
    // so 3 MiB takes at least 45 writes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20}) {
      const std::vector<unsigned char> data = SeededBytes(size, 11);
      const Received got = Receive(WireOf(data, links));
      EXPECT_TRUE(got.whole) << links << " " << size << ": " << got.error;
      EXPECT_TRUE(got.data == data) << links << " " << size;
      EXPECT_TRUE(got.confirmed) << links << " " << size;
    }
  }
}

// With Compress, each piece that shrinks goes as a 'Z' and the rest as 'D's; the receiver
// makes the stream whole from them, and the counts say what went on the wire.
TEST(NetSenderTest, CompressedSenderSendsThePiecesThatShrinkCompressed) {
  // 3 MiB of text, then 2 MiB of random bytes.
  std::vector<unsigned char> data(std::size_t{3} << 20);
  for (std::size_t k = 0; k < data.size(); ++k) {
    data[k] = static_cast<unsigned char>("backup of the night\n"[k % 20]);
  }
  const std::vector<unsigned char> noise = SeededBytes(std::size_t{2} << 20, 12);
  data.insert(data.end(), noise.begin(), noise.end());
  MemoryTransport first(nettest::Answer(pipetool::RecordType::kDelivered));
  MemoryTransport second({});
  FrameSender sender({&first, &second}, "test");
  pipetool::CompressChoice choice;
  choice.automatic = false;
  choice.level = 1;
  sender.Compress(choice);
  // Whole pieces, none across the change of data.
  for (std::size_t at = 0; at < data.size(); at += pipetool::kPieceBytes) {
    EXPECT_EQ(sender.Write(data.data() + at, pipetool::kPieceBytes),
              static_cast<ssize_t>(pipetool::kPieceBytes));
  }
  EXPECT_TRUE(sender.Finish()) << sender.Error();
  nettest::Wires wires = {first.Outgoing(), second.Outgoing()};
  std::uint64_t compressed = 0;  // stream bytes in 'Z's
  std::uint64_t raw = 0;         // and in 'D's
  for (const std::vector<unsigned char>& wire : wires) {
    for (std::size_t at = 0; at + pipetool::kRecordHeader <= wire.size();) {
      pipetool::RecordHeader header;
      ASSERT_TRUE(pipetool::DecodeRecordHeader(wire.data() + at, header));
      const unsigned char* payload = wire.data() + at + pipetool::kRecordHeader;
      if (header.type == pipetool::RecordType::kCompressed) {
        compressed += pipetool::GetBig(payload + pipetool::kPiecePosition, 4);
      } else if (header.type == pipetool::RecordType::kData) {
        raw += header.length - pipetool::kPiecePosition;
      }
      at += pipetool::kRecordHeader + header.length;
    }
  }
  EXPECT_EQ(compressed, std::uint64_t{3} << 20);
  EXPECT_EQ(raw, std::uint64_t{2} << 20);
  EXPECT_EQ(sender.PieceBytes(), data.size());
  EXPECT_LT(sender.WireBytes(), (std::uint64_t{2} << 20) + (std::uint64_t{1} << 20) / 10);
  EXPECT_EQ(sender.LowestLevel(), 1);
  EXPECT_EQ(sender.HighestLevel(), 1);
  const Received got = Receive(wires, pipetool::kSmallestWindow, true);
  EXPECT_TRUE(got.whole) << got.error;
  EXPECT_TRUE(got.data == data);
}

// A compressed stream's socket buffers hold its ratio's worth more of the stream: the window
// holds that too (within its bounds), or it fills while the link still has room.
TEST(NetSenderTest, DefaultWindowOfACompressedStreamHoldsItsSocketBuffersAtItsRatio) {
  const std::uint64_t most = pipetool::KernelLimits().tcpWmem[2];
  const std::uint64_t buffer = most > 0 ? most : std::uint64_t{4} << 20;
  for (const unsigned streams : {0U, 1U, 4U, 16U, 64U}) {
    const std::uint64_t room = std::uint64_t{std::max(streams, 1U)} * 2 * buffer;
    const std::uint64_t plain = pipetool::DefaultWindow(streams);
    const std::uint64_t compressed = pipetool::DefaultWindow(streams, true);
    EXPECT_EQ(plain,
              std::clamp<std::uint64_t>(room, pipetool::kSmallestWindow, pipetool::kLargestWindow))
        << streams;
    EXPECT_EQ(compressed, std::clamp<std::uint64_t>(room * pipetool::kCompressedWindowRatio,
                                                    pipetool::kSmallestWindow,
                                                    pipetool::kLargestCompressedWindow))
        << streams;
    EXPECT_GE(compressed, plain) << streams;
    EXPECT_LE(compressed, pipetool::kMaxWindow) << streams;  // what a receiver takes
  }
}

TEST(NetSenderTest, SenderFailsWithoutTheReceiversConfirmation) {
  // With nothing incoming, the first Read returns 0, as if the receiver had closed the connection.
  MemoryTransport silent({});
  FrameSender sender({&silent}, "peer");
  const unsigned char byte = 1;
  EXPECT_EQ(sender.Write(&byte, 1), 1);
  EXPECT_FALSE(sender.Finish());
  EXPECT_NE(sender.Error().find("did not confirm"), std::string::npos) << sender.Error();
}

std::vector<unsigned char> Record(pipetool::RecordType type, const std::string& payload = {}) {
  std::vector<unsigned char> bytes(pipetool::kRecordHeader);
  // The header's length field must equal the payload size, or the sender would lose its place in
  // the records that follow.
  pipetool::EncodeRecordHeader({type, static_cast<std::uint32_t>(payload.size())}, bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

TEST(NetSenderTest, SenderSucceedsOnlyWhenTheReceiverSaysItsOutputsTookTheStream) {
  using pipetool::RecordType;
  const std::vector<unsigned char> keepalive = Record(RecordType::kKeepalive);
  struct Case {
    std::vector<std::vector<unsigned char>> answer;
    bool ok;
    const char* error;
  } const cases[] = {
      {{Record(RecordType::kDelivered)}, true, ""},
      {{keepalive, keepalive, Record(RecordType::kDelivered)}, true, ""},
      {{keepalive, Record(RecordType::kUndelivered, "write error on standard output: Broken pipe")},
       false,
       "the receiver at peer: write error on standard output: Broken pipe"},
      {{Record(RecordType::kUndelivered, "/backup/x: No space left on device")},
       false,
       "the receiver at peer: /backup/x: No space left on device"},
      {{keepalive}, false, "did not confirm"},
      {{Record(RecordType::kAccepted)}, false, "did not confirm"},
      {{Record(RecordType::kDelivered, "x")}, false, "did not confirm"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> incoming;
    for (const auto& record : c.answer) {
      incoming.insert(incoming.end(), record.begin(), record.end());
    }
    MemoryTransport link(incoming);
    FrameSender sender({&link}, "peer");
    const unsigned char byte = 1;
    EXPECT_EQ(sender.Write(&byte, 1), 1);
    EXPECT_EQ(sender.Finish(), c.ok) << c.error;
    EXPECT_NE(sender.Error().find(c.error), std::string::npos) << sender.Error();
  }
}

std::vector<unsigned char> Confirmation(std::uint64_t position) {
  std::string payload(pipetool::kConfirmPayload, '\0');
  pipetool::PutBig(reinterpret_cast<unsigned char*>(payload.data()), position, 8);
  return Record(pipetool::RecordType::kConfirmed, payload);
}

// A receiver played by the test on its end of a socket pair: reads the sender's records, sends
// `says` once `after` stream bytes have arrived (or at the end record, for `atEnd`), and reads
// on until the sender closes.
void PlayReceiver(int fd, std::uint64_t after, bool atEnd, const std::vector<unsigned char>& says) {
  pipetool::PlainTransport link(fd);
  std::uint64_t arrived = 0;
  bool said = false;
  const auto say = [&] {
    if (!said) {
      said = true;
      (void)pipetool::WriteRecord(link, pipetool::RecordType::kKeepalive, 0, nullptr, 0);
      (void)link.Write(says.data(), says.size());
    }
  };
  pipetool::RecordHeader header;
  std::vector<unsigned char> payload;
  for (;;) {
    if (!atEnd && arrived >= after) {
      say();
    }
    if (pipetool::ReadRecord(link, header, payload, pipetool::kMaxRecord) <= 0) {
      return;
    }
    if (header.type == pipetool::RecordType::kData) {
      arrived += payload.size();
    } else if (header.type == pipetool::RecordType::kEnd && atEnd) {
      say();
    }
  }
}

// Forged answers and confirmations make the sender fail as for a damaged stream, whether they
// come while it sends or once it waits for the answer; the true ones let it succeed.
TEST(NetSenderTest, AnswerOrConfirmationTheReceiverCannotHaveMeantIsDamage) {
  using pipetool::RecordType;
  const auto join = [](const std::vector<std::vector<unsigned char>>& records) {
    std::vector<unsigned char> bytes;
    for (const auto& record : records) {
      bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
  };
  constexpr std::size_t kSize = 100000;
  struct Case {
    const char* name;
    std::uint64_t after;  // stream bytes in before the receiver speaks
    bool atEnd;           // or once the end record is in
    std::vector<unsigned char> says;
    const char* error;  // empty: the sender succeeds
  } const cases[] = {
      {"'F' at the start", 0, false, Record(RecordType::kDelivered), "before its end"},
      {"'F' halfway", kSize / 2, false, Record(RecordType::kDelivered), "before its end"},
      {"'C' of more than was sent", kSize / 2, false, Confirmation(kSize + 1),
       "it confirmed 100001 bytes of the 50000 sent"},
      {"'C' going back", kSize / 2, false, join({Confirmation(40000), Confirmation(30000)}),
       "went back from 40000 to 30000 bytes"},
      {"'F' with a payload", 0, true, Record(RecordType::kDelivered, "x"), "damaged"},
      {"'C' of all, then 'F'", 0, true, join({Confirmation(kSize), Record(RecordType::kDelivered)}),
       ""},
  };
  const std::vector<unsigned char> data = SeededBytes(kSize, 21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::Watchdog watchdog(c.name, std::chrono::seconds(30));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread receiver(PlayReceiver, fds[1], c.after, c.atEnd, c.says);
    {
      pipetool::PlainTransport link(fds[0]);
      FrameSender sender({&link}, "peer");
      pipetool::Heartbeat beat(pipetool::Heartbeat::Role::kSender, {&link}, 0, "peer",
                               [&sender](std::uint64_t position) { sender.Confirmed(position); });
      sender.Attach(&beat);
      bool ok = true;
      for (std::size_t at = 0; at < kSize && ok; at += kSize / 2) {
        ok = sender.Write(data.data() + at, kSize / 2) == static_cast<ssize_t>(kSize / 2);
        // Time for the receiver's word to arrive while the sender is between writes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ok = ok && sender.Finish();
      const std::string error = sender.Error();
      EXPECT_EQ(ok, *c.error == '\0') << error;
      if (*c.error != '\0') {
        EXPECT_NE(error.find("its answer is damaged"), std::string::npos) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
      }
      beat.Stop();
      shutdown(fds[0], SHUT_RDWR);
    }
    receiver.join();
  }
}

// After a cut that came once the end record was out, the receiver of a rejoin answers 'F' right
// after its acceptance: that counts when it says it holds the end, and is damage when not.
TEST(NetSenderTest, AnswerWithTheAcceptanceOfARejoinCountsOnlyWhenTheReceiverHoldsTheEnd) {
  constexpr std::size_t kSize = 50000;
  const std::vector<unsigned char> data = SeededBytes(kSize, 22);
  for (const bool holdsEnd : {true, false}) {
    SCOPED_TRACE(holdsEnd ? "the receiver holds the end" : "it does not");
    const testsupport::Watchdog watchdog("rejoin answer", std::chrono::seconds(30));
    int first[2];
    int second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);
    // The first receiver takes everything and goes before it answers.
    std::thread gone([fd = first[1]] {
      pipetool::PlainTransport link(fd);
      pipetool::RecordHeader header;
      std::vector<unsigned char> payload;
      while (pipetool::ReadRecord(link, header, payload, pipetool::kMaxRecord) > 0 &&
             header.type != pipetool::RecordType::kEnd) {
      }
    });
    std::thread again(PlayReceiver, second[1], 0, false, Record(pipetool::RecordType::kDelivered));
    {
      auto link = std::make_unique<pipetool::PlainTransport>(first[0]);
      FrameSender sender({link.get()}, "peer");
      sender.Retain();
      auto beat = std::make_unique<pipetool::Heartbeat>(
          pipetool::Heartbeat::Role::kSender, std::vector<pipetool::Transport*>{link.get()}, 0,
          "peer");
      sender.Attach(beat.get());
      EXPECT_EQ(sender.Write(data.data(), kSize), static_cast<ssize_t>(kSize));
      EXPECT_FALSE(sender.Finish());
      ASSERT_TRUE(sender.Cut()) << sender.Error();
      sender.Unlink();
      beat.reset();
      link.reset();
      gone.join();
      pipetool::PlainTransport link2(second[0]);
      pipetool::Heartbeat beat2(pipetool::Heartbeat::Role::kSender, {&link2}, 0, "peer");
      sender.Attach(&beat2);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the 'F' is in
      EXPECT_TRUE(sender.Resume({&link2}, kSize, holdsEnd)) << sender.Error();
      const bool ok = sender.Finish();
      EXPECT_EQ(ok, holdsEnd) << sender.Error();
      if (!holdsEnd) {
        EXPECT_NE(sender.Error().find("its answer is damaged"), std::string::npos)
            << sender.Error();
      }
      beat2.Stop();
      shutdown(second[0], SHUT_RDWR);
    }
    again.join();
  }
}

// A connection that a receiver reads slowly, counting the bytes it carried.
class SlowTransport final : public pipetool::Transport {
 public:
  SlowTransport(int fd, std::chrono::milliseconds pause) : plain_(fd), pause_(pause) {}
  ssize_t Read(void* into, std::size_t length) override {
    std::this_thread::sleep_for(pause_);
    const ssize_t got = plain_.Read(into, std::min<std::size_t>(length, 16384));
    carried += got > 0 ? static_cast<std::size_t>(got) : 0;
    return got;
  }
  ssize_t WriteV(const iovec* parts, int count) override { return plain_.WriteV(parts, count); }
  bool Finish() override { return plain_.Finish(); }
  std::string Failure() const override { return plain_.Failure(); }
  int Fd() const noexcept override { return plain_.Fd(); }
  void SetQuiet(int readMs, int writeMs) override { plain_.SetQuiet(readMs, writeMs); }
  std::atomic<std::size_t> carried{0};

 private:
  pipetool::PlainTransport plain_;
  std::chrono::milliseconds pause_;
};

// Pieces go to whichever connection is free: a receiver that reads one connection slowly gets
// the stream whole, most of it over the other, and sooner than if each carried half.
TEST(NetSenderTest, PiecesGoToWhicheverConnectionIsFree) {
  const testsupport::Watchdog watchdog("slow connection", std::chrono::seconds(60));
  constexpr std::size_t kSize = std::size_t{24} << 20;
  const std::vector<unsigned char> data = SeededBytes(kSize, 23);
  int fast[2];
  int slow[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fast), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, slow), 0);
  std::vector<unsigned char> got;
  std::string error;
  std::size_t slowCarried = 0;
  std::thread receiver([&] {
    SlowTransport quick(fast[1], std::chrono::milliseconds(0));
    SlowTransport lazy(slow[1], std::chrono::milliseconds(5));  // some 3 MB/s
    pipetool::FrameReceiver frames({&quick, &lazy}, "sender");
    // Confirmations keep the sender's window open.
    pipetool::Heartbeat beat(pipetool::Heartbeat::Role::kReceiver, {&quick, &lazy}, 0, "sender",
                             nullptr, 1 << 20);
    std::vector<unsigned char> buffer(1 << 20);
    ssize_t n;
    while ((n = frames.Read(buffer.data(), buffer.size())) > 0) {
      got.insert(got.end(), buffer.begin(), buffer.begin() + n);
      beat.Progress(frames.BytesReceived());
    }
    error = frames.Error();
    beat.Stop();
    (void)frames.Answer("");
    slowCarried = lazy.carried;
  });
  {
    pipetool::PlainTransport quick(fast[0]);
    pipetool::PlainTransport lazy(slow[0]);
    FrameSender sender({&quick, &lazy}, "receiver");
    pipetool::Heartbeat beat(pipetool::Heartbeat::Role::kSender, {&quick, &lazy}, 0, "receiver",
                             [&sender](std::uint64_t position) { sender.Confirmed(position); });
    sender.Attach(&beat);
    for (std::size_t at = 0; at < kSize;) {
      const ssize_t put =
          sender.Write(data.data() + at, std::min<std::size_t>(kSize - at, 1 << 20));
      ASSERT_GT(put, 0) << sender.Error();
      at += static_cast<std::size_t>(put);
    }
    EXPECT_TRUE(sender.Finish()) << sender.Error();
    beat.Stop();
  }
  receiver.join();
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_TRUE(got == data);
  // Rounds would have put half on each.
  EXPECT_LT(slowCarried, kSize / 4) << slowCarried;
}

}  // namespace
