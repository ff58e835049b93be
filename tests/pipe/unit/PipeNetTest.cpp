// The network units of pelora-pipe: addresses, the framing, key files and the TLS handshake.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "net/Address.h"
#include "net/Frame.h"
#include "net/Key.h"
#include "net/Link.h"
#include "net/Tls.h"
#include "net/Transport.h"

namespace {

using testsupport::ScratchDir;

using pipetool::FrameReceiver;
using pipetool::FrameSender;
using pipetool::Key;
using pipetool::NetAddress;
using pipetool::Transport;

// A transport over memory: reads come from `incoming` in pieces of random length (as a socket
// may deliver them), writes are collected in `outgoing`.
class MemoryTransport final : public Transport {
 public:
  // The seed fixes the lengths Read() deals out, so a failing run can be repeated. Receive() gives
  // each connection a different one, so that they do not deliver in step.
  explicit MemoryTransport(std::vector<unsigned char> incoming, std::uint32_t seed = 1)
      : incoming_(std::move(incoming)), random_(seed) {}

  ssize_t Read(void* into, std::size_t length) override {
    // Returning 0 here stands for the end of the stream, as read(2) reports it when the peer has
    // closed.
    if (at_ == incoming_.size()) {
      return 0;
    }
    std::uniform_int_distribution<std::size_t> piece(1, 5000);
    // The piece is at least 1 byte, so as long as the caller asks for something, 0 is not returned
    // while bytes are left. At most 5000 bytes come at once, which makes larger records arrive
    // over several reads.
    const std::size_t n = std::min({length, incoming_.size() - at_, piece(random_)});
    std::memcpy(into, incoming_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  // Takes all parts whole and reports their sum, so a test on this transport never sees a partial
  // write.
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
  // How much of incoming_ has been handed out; it only grows, up to incoming_.size().
  std::size_t at_ = 0;
  std::vector<unsigned char> outgoing_;
  std::mt19937 random_;
};

// An answer is a bare record header with length 0 and no payload. The same bytes serve as the
// reply WireOf() feeds to a sender and as the reply Receive() expects from a receiver.
std::vector<unsigned char> Answer(pipetool::RecordType type) {
  std::vector<unsigned char> bytes(pipetool::kRecordHeader);
  pipetool::EncodeRecordHeader({type, 0}, bytes.data());
  return bytes;
}

// Keeps the low eight bits of each draw. The sequence of std::mt19937 is fixed by the C++
// standard, so a seed gives the same bytes on every platform.
std::vector<unsigned char> SeededBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(n);
  for (unsigned char& b : bytes) {
    b = static_cast<unsigned char>(random());
  }
  return bytes;
}

using Wires = std::vector<std::vector<unsigned char>>;

// The wire bytes of a framed stream of `data` over `links` connections, sent in runs of random
// length, one per connection.
// The wires of `data` sent in writes of random sizes up to `largest` (0: one write).
Wires WireOf(const std::vector<unsigned char>& data, std::size_t links,
             std::size_t largest = 70000) {
  // The transports are owned here and lent to the sender as plain pointers. Those stay valid while
  // the vector grows, because only the unique_ptrs move.
  std::vector<std::unique_ptr<MemoryTransport>> transports;
  std::vector<Transport*> raw;
  for (std::size_t k = 0; k < links; ++k) {
    // Only the first connection holds a reply. The others read as ended at once, so Finish() can
    // succeed only if it looks for the confirmation on the first.
    transports.push_back(std::make_unique<MemoryTransport>(
        k == 0 ? Answer(pipetool::RecordType::kVerified) : std::vector<unsigned char>()));
    raw.push_back(transports.back().get());
  }
  FrameSender sender(raw, "test");
  std::mt19937 random(7);
  std::size_t at = 0;
  while (at < data.size()) {
    // The random size runs from 1 to `largest`, so the loop always advances, and it is capped by
    // what is left. With `largest` 0 the whole of `data` goes in a single write.
    const std::size_t piece = largest == 0
                                  ? data.size()
                                  : std::min<std::size_t>(data.size() - at, random() % largest + 1);
    EXPECT_EQ(sender.Write(data.data() + at, piece), static_cast<ssize_t>(piece));
    at += piece;
  }
  // The end record goes out here, so the wires may be copied only afterwards. The confirmation
  // prepared above lets the call succeed.
  EXPECT_TRUE(sender.Finish()) << sender.Error();
  Wires wires;
  for (const auto& transport : transports) {
    wires.push_back(transport->Outgoing());
  }
  return wires;
}

// On a failure `data` keeps what was delivered before it, so that tests can check the prefix.
// `error` is filled in only when `whole` stays false.
struct Received {
  std::vector<unsigned char> data;
  bool whole = false;
  std::string error;
  bool confirmed = false;  // the receiver answered 'F'
};

// Reads the stream from `wires` into runs of random length, as a ring would lend them.
Received Receive(const Wires& wires) {
  std::vector<std::unique_ptr<MemoryTransport>> transports;
  std::vector<Transport*> raw;
  for (std::size_t k = 0; k < wires.size(); ++k) {
    transports.push_back(
        std::make_unique<MemoryTransport>(wires[k], static_cast<std::uint32_t>(k + 3)));
    raw.push_back(transports.back().get());
  }
  FrameReceiver receiver(raw, "test");
  Received result;
  std::vector<unsigned char> buffer(300000);
  std::mt19937 random(5);
  for (;;) {
    // Asks for 1 to 300000 bytes. It never asks for 0, since a result of 0 must mean that the
    // stream has ended.
    const ssize_t got = receiver.Read(buffer.data(), random() % buffer.size() + 1);
    if (got < 0) {
      result.error = receiver.Error();
      break;
    }
    if (got == 0) {
      result.whole = true;
      break;
    }
    result.data.insert(result.data.end(), buffer.begin(), buffer.begin() + got);
  }
  // Compares all that the receiver wrote on the first connection, so extra bytes or a different
  // answer count as unconfirmed too.
  result.confirmed = transports[0]->Outgoing() == Answer(pipetool::RecordType::kVerified);
  return result;
}

TEST(PipeNetTest, AddressesParseAsTheCommandLineWritesThem) {
  // `host` and `port` are compared only for the texts that parse. `listening` matters: "9090"
  // alone is accepted when listening and refused otherwise. Ports 1 and 65535 pass while 0 and
  // 65536 fail, and an IPv6 address needs its brackets, or its colons could not be told from the
  // one before the port.
  struct Case {
    const char* text;
    bool listening;
    bool ok;
    const char* host;
    const char* port;
  } const cases[] = {
      {"backup:9090", false, true, "backup", "9090"},
      {"127.0.0.1:1", false, true, "127.0.0.1", "1"},
      {"[::1]:65535", false, true, "::1", "65535"},
      {"[fe80::1%eth0]:9090", false, true, "fe80::1%eth0", "9090"},
      {"9090", true, true, "", "9090"},
      {"127.0.0.1:9090", true, true, "127.0.0.1", "9090"},
      {"[::1]:9090", true, true, "::1", "9090"},
      {"9090", false, false, "", ""},
      {"::1:9090", false, false, "", ""},
      {"host:0", false, false, "", ""},
      {"host:65536", false, false, "", ""},
      {"host:", false, false, "", ""},
      {":9090", true, false, "", ""},
      {"host:90a", false, false, "", ""},
      {"host:-1", false, false, "", ""},
      {"[::1]9090", false, false, "", ""},
      {"[::1:9090", false, false, "", ""},
      {"[]:9090", false, false, "", ""},
      {"", true, false, "", ""},
  };
  for (const Case& c : cases) {
    NetAddress address;
    std::string error;
    EXPECT_EQ(pipetool::ParseAddress(c.text, c.listening, address, error), c.ok)
        << "'" << c.text << "' " << error;
    if (c.ok) {
      EXPECT_EQ(address.host, c.host) << c.text;
      EXPECT_EQ(address.port, c.port) << c.text;
    } else {
      // A refusal has to quote the text as it was given, even when it is empty.
      EXPECT_NE(error.find(std::string("'") + c.text + "'"), std::string::npos) << error;
    }
  }
  // Text() puts the brackets back around a host that contains colons, so that the result can be
  // parsed again.
  EXPECT_EQ((NetAddress{"::1", "9"}).Text(), "[::1]:9");
}

TEST(PipeNetTest, RecordHeadersRejectUnknownTypesAndPadding) {
  unsigned char bytes[pipetool::kRecordHeader];
  // The four bytes of this length all differ and have their top bit set, so a swapped byte order
  // or a sign extension would show.
  pipetool::EncodeRecordHeader({pipetool::RecordType::kData, 0xA1B2C3D4}, bytes);
  // The layout is the type's letter, three zero bytes, then the length with its highest byte
  // first.
  const unsigned char expected[] = {'D', 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof expected), 0);
  pipetool::RecordHeader header;
  ASSERT_TRUE(pipetool::DecodeRecordHeader(bytes, header));
  EXPECT_EQ(header.type, pipetool::RecordType::kData);
  EXPECT_EQ(header.length, 0xA1B2C3D4U);
  bytes[2] = 1;
  EXPECT_FALSE(pipetool::DecodeRecordHeader(bytes, header));
  // The padding is restored before the type is changed, so that each rejection has a single cause.
  bytes[2] = 0;
  bytes[0] = 'Z';
  EXPECT_FALSE(pipetool::DecodeRecordHeader(bytes, header));
}

TEST(PipeNetTest, HelloCarriesTheStreamAndIsAnsweredOrRefused) {
  pipetool::Hello hello;
  hello.streams = 3;
  hello.index = 2;
  // Eight different bytes, so that any mix-up of their order changes the value.
  hello.streamId = 0x0123456789ABCDEFULL;
  MemoryTransport out({});
  std::string error;
  ASSERT_TRUE(pipetool::SendHello(out, hello, "peer", error)) << error;
  std::vector<unsigned char> wire = out.Outgoing();
  ASSERT_TRUE(pipetool::LooksLikeHello(wire.data(), wire.size()));

  MemoryTransport in(wire);
  pipetool::Hello taken;
  ASSERT_TRUE(pipetool::TakeHello(in, taken, "peer", error)) << error;
  EXPECT_EQ(taken.streams, 3U);
  EXPECT_EQ(taken.index, 2U);
  EXPECT_EQ(taken.streamId, hello.streamId);
  // TakeHello() has written its reply to the transport it read from. Feeding those bytes to
  // AwaitAcceptance() closes the loop without a real connection.
  MemoryTransport answered(in.Outgoing());
  EXPECT_TRUE(pipetool::AwaitAcceptance(answered, "peer", error)) << error;

  std::vector<unsigned char> other = wire;
  other[pipetool::kRecordHeader + 4] = 9;  // another version
  MemoryTransport refusing(other);
  EXPECT_FALSE(pipetool::TakeHello(refusing, taken, "peer", error));
  EXPECT_NE(error.find("version 9"), std::string::npos) << error;
  // A hello that is turned down still gets a reply, so the side that sent it can name the cause
  // instead of seeing only a closed connection.
  MemoryTransport refused(refusing.Outgoing());
  EXPECT_FALSE(pipetool::AwaitAcceptance(refused, "peer", error));
  EXPECT_NE(error.find("another version"), std::string::npos) << error;

  // Each reason must survive the trip as a record and come out as advice naming the matching
  // option: kRaw gives --raw, kNeedsKey gives --key.
  for (const auto reason : {pipetool::RefuseReason::kNeedsKey, pipetool::RefuseReason::kRaw}) {
    MemoryTransport answer({});
    pipetool::SendRefusal(answer, reason);
    MemoryTransport back(answer.Outgoing());
    EXPECT_FALSE(pipetool::AwaitAcceptance(back, "peer", error));
    EXPECT_NE(error.find(reason == pipetool::RefuseReason::kRaw ? "--raw" : "--key"),
              std::string::npos)
        << error;
  }
}

TEST(PipeNetTest, FramedStreamArrivesWholeAndVerifiedOverOneOrSeveralConnections) {
  for (const std::size_t links : {std::size_t{1}, std::size_t{3}}) {
    // The sizes are nothing, one byte and 3 MiB. With three connections the first two sizes leave
    // some without any data, and the stream must still end whole.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20}) {
      const std::vector<unsigned char> data = SeededBytes(size, 11);
      const Received got = Receive(WireOf(data, links));
      EXPECT_TRUE(got.whole) << links << " " << size << ": " << got.error;
      EXPECT_TRUE(got.data == data) << links << " " << size;
      EXPECT_TRUE(got.confirmed) << links << " " << size;
    }
  }
}

TEST(PipeNetTest, CutStreamDeliversAnExactPrefixAndNamesItsLength) {
  const std::vector<unsigned char> data = SeededBytes(600000, 12);
  for (const std::size_t links : {std::size_t{1}, std::size_t{3}}) {
    const Wires wires = WireOf(data, links);
    const std::size_t last = links - 1;
    // The offset where the end record starts: it is the last thing on the first wire, a header
    // followed by kEndPayload bytes.
    const std::size_t end = wires[0].size() - pipetool::kRecordHeader - pipetool::kEndPayload;
    // `at` is how many bytes of the connection survive. The cuts fall before the first record,
    // inside its header, further into the stream, one byte short of the end, just before the end
    // record and 10 bytes into it. With one connection `last` is 0, so every cut hits the same
    // wire.
    struct Cut {
      std::size_t link;
      std::size_t at;
    } const cuts[] = {
        {0, 0},
        {0, 3},
        {0, 5000},
        {last, 0},
        {last, 5},
        {last, 70000},
        {last, wires[last].size() - 1},
        {0, end},
        {0, end + 10},
    };
    for (const Cut& cut : cuts) {
      Wires damaged = wires;
      // Shortening the wire looks to the receiver like a connection that closed early.
      damaged[cut.link].resize(cut.at);
      const Received got = Receive(damaged);
      EXPECT_FALSE(got.whole) << links << " " << cut.link << "@" << cut.at;
      EXPECT_FALSE(got.confirmed);
      // The expected count is built from the bytes actually delivered, so the message and the data
      // must agree wherever the cut fell.
      const std::string expected =
          "stream ended after " + std::to_string(got.data.size()) + " bytes without its end record";
      EXPECT_EQ(got.error, expected) << links << " " << cut.link << "@" << cut.at;
      // Compares only as many bytes as were delivered: what arrives before a cut must be an exact
      // prefix of the input.
      EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), data.begin()))
          << links << " " << cut.link << "@" << cut.at;
    }
  }
}

TEST(PipeNetTest, DamagedStreamIsNeverTakenForWhole) {
  const std::vector<unsigned char> data = SeededBytes(300000, 13);
  for (const std::size_t links : {std::size_t{1}, std::size_t{3}}) {
    const Wires wires = WireOf(data, links);
    const std::size_t last = links - 1;
    // Unlike in the test before, this is where the payload of the end record starts, after its
    // header.
    const std::size_t end = wires[0].size() - pipetool::kEndPayload;
    // Each case flips one bit and names the check that must notice it. Mask 0x20 on a record's
    // first byte turns 'D' (0x44) into 0x64, an unknown type. A changed data byte, or a changed
    // last byte of a wire, fails a checksum. Bit 0 of the eighth byte of the end record's payload
    // alters the byte count, which is reported as such.
    struct Case {
      std::size_t link;
      std::size_t offset;
      unsigned char mask;
      const char* message;
    } const cases[] = {
        {0, pipetool::kRecordHeader + 100, 0x01, "checksum mismatch"},
        {last, wires[last].size() - 1, 0x80, "checksum mismatch"},
        {0, wires[0].size() - 1, 0x80, "checksum mismatch"},
        {0, 0, 0x20, "damaged stream"},
        {last, 0, 0x20, "damaged stream"},
        {0, end + 7, 0x01, "the end record counts"},
    };
    for (const Case& c : cases) {
      Wires damaged = wires;
      // The wire keeps its length, so the damage cannot be noticed as a stream cut short.
      damaged[c.link][c.offset] ^= c.mask;
      const Received got = Receive(damaged);
      EXPECT_FALSE(got.whole) << links << " " << c.link << "@" << c.offset;
      EXPECT_FALSE(got.confirmed);
      EXPECT_NE(got.error.find(c.message), std::string::npos)
          << links << " " << c.link << "@" << c.offset << ": " << got.error;
    }
  }
}

TEST(PipeNetTest, PiecesThatTradeConnectionsAreCaught) {
  // One round of three equal pieces: the second and third wires look alike but for the bytes.
  const Wires wires = WireOf(SeededBytes(3 * 100000, 14), 3, 0);
  // The swap proves something only if both wires have the same length; otherwise the framing alone
  // might give it away. Here each carries 100000 of the 300000 bytes.
  ASSERT_EQ(wires[1].size(), wires[2].size());
  Wires swapped = wires;
  // The bytes of each wire stay intact and only their place changes, so a checksum over one piece
  // regardless of its position would still match.
  std::swap(swapped[1], swapped[2]);
  const Received got = Receive(swapped);
  EXPECT_FALSE(got.whole);
  EXPECT_NE(got.error.find("checksum mismatch"), std::string::npos) << got.error;
}

TEST(PipeNetTest, SenderFailsWithoutTheReceiversConfirmation) {
  // With nothing to read, this transport acts as a receiver that closes without answering.
  MemoryTransport silent({});
  FrameSender sender({&silent}, "peer");
  const unsigned char byte = 1;
  // The write succeeds because the transport takes everything; the missing confirmation can show
  // only in Finish().
  EXPECT_EQ(sender.Write(&byte, 1), 1);
  EXPECT_FALSE(sender.Finish());
  EXPECT_NE(sender.Error().find("did not confirm"), std::string::npos) << sender.Error();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PipeNetTest, KeyFilesArePrivateAndNeverReplaced) {
  const ScratchDir dir;
  const std::string path = dir.File("key");
  std::string error;
  ASSERT_TRUE(pipetool::WriteNewKeyFile(path, error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask covers the set-id and sticky bits as well as the permissions, so the mode must be
  // exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  const std::string text = Slurp(path);
  EXPECT_EQ(text.size(), 65U);
  EXPECT_FALSE(pipetool::WriteNewKeyFile(path, error));
  EXPECT_NE(error.find("never replaced"), std::string::npos) << error;
  // The refused second call must leave the first key as it was, not just report an error.
  EXPECT_EQ(Slurp(path), text);

  Key key;
  EXPECT_TRUE(pipetool::ReadKeyFile(path, key, error)) << error;
  ASSERT_TRUE(pipetool::WriteNewKeyFile(dir.File("other"), error)) << error;
  // Two new key files must differ, as each gets a key of its own.
  EXPECT_NE(Slurp(dir.File("other")), text);

  // Any permission for the group or for others makes the file unacceptable, whether it is reading
  // (0640, 0604) or writing (0620). The owner needs no write permission, so 0400 passes.
  struct Case {
    mode_t mode;
    bool ok;
  } const modes[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0620, false}};
  for (const Case& c : modes) {
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    // Cleared so that the search for key text below sees only what this call wrote.
    error.clear();
    EXPECT_EQ(pipetool::ReadKeyFile(path, key, error), c.ok) << std::oct << c.mode;
    if (!c.ok) {
      EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
      EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    }
    // The first eight characters of the key must not turn up in a message, whether the call
    // succeeded or not.
    EXPECT_EQ(error.find(text.substr(0, 8)), std::string::npos) << "the key is in a message";
  }
  // Empty, too short, not hexadecimal, and too long: the last has 67 characters with its newline,
  // where a generated key file has 65.
  for (const char* content : {"", "00", "zz\n",
                              "0123456789abcdef0123456789abcdef0123456789abcdef"
                              "0123456789abcdef00\n"}) {
    const std::string bad = dir.File("bad");
    // Each content gets a new file. On the first pass there is none to remove, and the failure of
    // unlink() does not matter.
    unlink(bad.c_str());
    std::ofstream(bad) << content;
    // A stream creates its file with the mode the umask leaves, often 0644. ReadKeyFile() would
    // refuse that for its permissions, and the content would not be what is tested.
    ASSERT_EQ(chmod(bad.c_str(), 0600), 0);
    EXPECT_FALSE(pipetool::ReadKeyFile(bad, key, error)) << content;
    EXPECT_NE(error.find("does not hold a pelora-pipe key"), std::string::npos) << error;
  }
  EXPECT_FALSE(pipetool::ReadKeyFile(dir.File("missing"), key, error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

// `transport` stays null when the handshake fails, and `error` then says why.
struct HandshakeResult {
  std::unique_ptr<Transport> transport;
  std::string error;
};

// Runs both sides of a handshake over a socket pair, each in a thread of its own.
void Handshake(const std::string& senderKeyPath, const std::string& receiverKeyPath,
               HandshakeResult& sender, HandshakeResult& receiver) {
  int fds[2];
  // ASSERT_* returns from the function it is in, which therefore has to return void. That is why
  // the results go out by reference; an early return leaves both transports null.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  for (const int fd : fds) {
    pipetool::SetReceiveTimeout(fd, 20000);
  }
  Key senderKey;
  Key receiverKey;
  std::string error;
  ASSERT_TRUE(pipetool::ReadKeyFile(senderKeyPath, senderKey, error)) << error;
  ASSERT_TRUE(pipetool::ReadKeyFile(receiverKeyPath, receiverKey, error)) << error;
  const auto sending =
      pipetool::TlsContext::Create(pipetool::TlsContext::Role::kSender, senderKey, sender.error);
  const auto receiving = pipetool::TlsContext::Create(pipetool::TlsContext::Role::kReceiver,
                                                      receiverKey, receiver.error);
  ASSERT_TRUE(sending && receiving);
  // Made before the thread starts, so that its time limit covers both handshakes and the join.
  const testsupport::Watchdog watchdog("TLS handshake", std::chrono::seconds(60));
  // Each side waits for messages from the other, so running them one after the other in a single
  // thread would block. The thread writes only `receiver`, which the caller may read once join()
  // has returned.
  std::thread other(
      [&] { receiver.transport = receiving->Handshake(fds[1], "sender", receiver.error); });
  sender.transport = sending->Handshake(fds[0], "receiver", sender.error);
  other.join();
}

TEST(PipeNetTest, TlsHandshakeNeedsTheSameKeyOnBothSides) {
  const ScratchDir dir;
  std::string error;
  ASSERT_TRUE(pipetool::WriteNewKeyFile(dir.File("a"), error)) << error;
  ASSERT_TRUE(pipetool::WriteNewKeyFile(dir.File("b"), error)) << error;

  HandshakeResult sender;
  HandshakeResult receiver;
  Handshake(dir.File("a"), dir.File("a"), sender, receiver);
  ASSERT_TRUE(sender.transport && receiver.transport) << sender.error << " / " << receiver.error;
  // Both ways, and a clean end.
  const std::vector<unsigned char> data = SeededBytes(1 << 20, 21);
  std::vector<unsigned char> got;
  // The reader has to run alongside the writes: 1 MiB is usually more than a socket pair buffers,
  // and the sender would block once the buffer was full.
  std::thread reader([&] {
    std::vector<unsigned char> buffer(65536);
    ssize_t n;
    while ((n = receiver.transport->Read(buffer.data(), buffer.size())) > 0) {
      got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    }
    // The loop ends on 0 or on a negative result; only 0 is the clean end that the sender's
    // Finish() announces.
    EXPECT_EQ(n, 0) << receiver.transport->Failure();
    EXPECT_EQ(receiver.transport->Write("ok", 2), 2);
  });
  std::size_t at = 0;
  while (at < data.size()) {
    // A write may take only part of what is offered, so the loop goes on from what was accepted.
    const ssize_t put = sender.transport->Write(data.data() + at, data.size() - at);
    ASSERT_GT(put, 0) << sender.transport->Failure();
    at += static_cast<std::size_t>(put);
  }
  // Finish() ends only the sending direction. The reader sees the end of the stream, and its "ok"
  // can still come back afterwards.
  EXPECT_TRUE(sender.transport->Finish());
  char answer[2] = {};
  EXPECT_EQ(sender.transport->Read(answer, 2), 2);
  // `got` is filled by the reader without a lock, so it may be compared only after the join.
  reader.join();
  EXPECT_TRUE(got == data);

  HandshakeResult wrongSender;
  HandshakeResult wrongReceiver;
  // With different keys neither side may end up with a transport, so both results are checked.
  Handshake(dir.File("a"), dir.File("b"), wrongSender, wrongReceiver);
  EXPECT_FALSE(wrongSender.transport);
  EXPECT_FALSE(wrongReceiver.transport);
  // Both messages must point to the key as the cause, yet neither may contain the start of either
  // key.
  for (const std::string& message : {wrongSender.error, wrongReceiver.error}) {
    EXPECT_NE(message.find("key"), std::string::npos) << message;
    EXPECT_EQ(message.find(Slurp(dir.File("a")).substr(0, 8)), std::string::npos) << message;
    EXPECT_EQ(message.find(Slurp(dir.File("b")).substr(0, 8)), std::string::npos) << message;
  }
}

}  // namespace
