// The receiving side of a framed stream (net/stream/Receiver.h): cut and damaged streams.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "NetTestSupport.h"
#include "TestSupport.h"
#include "net/stream/Receiver.h"
#include "net/wire/Compression.h"

namespace {

using nettest::AppendCompressed;
using nettest::AppendEnd;
using nettest::AppendPiece;
using nettest::Dealt;
using nettest::EndOf;
using nettest::Lending;
using nettest::Receive;
using nettest::Received;
using nettest::SeededBytes;
using nettest::WireOf;
using nettest::Wires;

TEST(NetReceiverTest, CutStreamDeliversAnExactPrefixAndNamesItsLength) {
  const std::vector<unsigned char> data = SeededBytes(600000, 12);
  for (const std::size_t links : {std::size_t{1}, std::size_t{3}}) {
    const Wires wires = Dealt(data, links);
    const std::size_t last = links - 1;
    const std::size_t end = wires[0].size() - pipetool::kRecordHeader - pipetool::kEndFixed;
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
      for (const Lending lending : {Lending::kCopy, Lending::kRing}) {
        SCOPED_TRACE(std::to_string(links) + " " + std::to_string(cut.link) + "@" +
                     std::to_string(cut.at) + (lending == Lending::kRing ? " in place" : ""));
        Wires damaged = wires;
        damaged[cut.link].resize(cut.at);
        const Received got = Receive(damaged, pipetool::kSmallestWindow, false, lending);
        EXPECT_FALSE(got.whole);
        EXPECT_FALSE(got.confirmed);
        const std::string expected = "stream ended after " + std::to_string(got.data.size()) +
                                     " bytes without its end record";
        EXPECT_EQ(got.error, expected);
        EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), data.begin()));
      }
    }
  }
}

TEST(NetReceiverTest, DamagedStreamIsNeverTakenForWhole) {
  const std::vector<unsigned char> data = SeededBytes(300000, 13);
  for (const std::size_t links : {std::size_t{1}, std::size_t{3}}) {
    const Wires wires = Dealt(data, links);
    const std::size_t last = links - 1;
    const std::size_t end = wires[0].size() - pipetool::kEndFixed;
    struct Case {
      std::size_t link;
      std::size_t offset;
      unsigned char mask;
      const char* message;
    } const cases[] = {
        {0, pipetool::kRecordHeader + 100, 0x01, "checksum mismatch"},
        // The last data byte of the last connection (before the end record on the first).
        {last, last == 0 ? end - pipetool::kRecordHeader - 1 : wires[last].size() - 1, 0x80,
         "checksum mismatch"},
        {0, end + 15, 0x80, "checksum mismatch"},
        {0, end + 16, 0x01, "the end record is not valid"},  // how it ended
        {0, end + 17, 0x0F, "the end record is not valid"},  // the signal
        {0, 0, 0x20, "damaged stream"},
        {last, 0, 0x20, "damaged stream"},
        // Fewer than arrived (300000 has the bit 0x20). One that counts more looks like a cut:
        // the pieces it counts may have been lost with their connection.
        {0, end + 7, 0x20, "the end record counts 299968 bytes"},
    };
    for (const Case& c : cases) {
      for (const Lending lending : {Lending::kCopy, Lending::kRing}) {
        SCOPED_TRACE(std::to_string(links) + " " + std::to_string(c.link) + "@" +
                     std::to_string(c.offset) + (lending == Lending::kRing ? " in place" : ""));
        Wires damaged = wires;
        damaged[c.link][c.offset] ^= c.mask;
        const Received got = Receive(damaged, pipetool::kSmallestWindow, false, lending);
        EXPECT_FALSE(got.whole);
        EXPECT_FALSE(got.confirmed);
        EXPECT_NE(got.error.find(c.message), std::string::npos) << got.error;
      }
    }
  }
}

// Pieces in any order on any connection make the stream whole: the receiver puts them back by
// position, within its window, whether it copies them out of its pool or has them read in
// place, into a ring that wraps under them or room that moves while they are lent.
TEST(NetReceiverTest, PiecesInAnyOrderMakeTheStreamWhole) {
  for (const Lending lending : {Lending::kCopy, Lending::kRing, Lending::kMoving}) {
    // Other bytes each time: a pool that reuses the memory of the last one holds none of them.
    const std::vector<unsigned char> data =
        SeededBytes(600000, 14 + static_cast<std::uint32_t>(lending));
    const std::size_t piece = 30000;
    Wires backwards(3);
    // Backwards, each connection taking the next piece down.
    for (std::size_t at = data.size(), k = 0; at > 0; at -= piece, k = (k + 1) % 3) {
      AppendPiece(backwards[k], data, at - piece, piece);
    }
    AppendEnd(backwards[0], EndOf(data));
    for (const Wires& wires : {backwards, Dealt(data, 3, 70001), Dealt(data, 1)}) {
      SCOPED_TRACE(std::to_string(wires.size()) + " connections, lending " +
                   std::to_string(static_cast<int>(lending)));
      const Received got = Receive(wires, 600000, false, lending);
      EXPECT_TRUE(got.whole) << got.error;
      EXPECT_TRUE(got.data == data);
      EXPECT_TRUE(got.confirmed);
    }
  }
}

// A piece the sender cannot have sent is damage, named, and what Read returned before it is an
// exact prefix of the stream: all that arrived in order before it.
TEST(NetReceiverTest, PieceAtAWrongPlaceIsDamage) {
  const std::vector<unsigned char> data = SeededBytes(200000, 16);
  constexpr std::uint32_t kWindow = 150000;
  struct Piece {
    std::size_t link;
    std::uint64_t position;
    std::size_t length;
    std::uint64_t from = UINT64_MAX;  // where its bytes come from, if not from `position`
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::uint64_t count;  // the end record's, on connection 0 after its pieces
    std::size_t prefix;   // what Read returns first (at most, when connections race)
    const char* error;
    bool race = false;
  } const cases[] = {
      {"the same piece twice",
       {{0, 0, 50000}, {0, 50000, 50000}, {0, 50000, 50000}},
       200000,
       100000,
       "damaged stream: the sender at test sent bytes at 50000 twice"},
      {"overlapping a piece held",
       {{0, 0, 50000}, {0, 70000, 20000}, {0, 60000, 20000}},
       200000,
       50000,
       "sent bytes at 60000 twice"},
      {"within what arrived in order",
       {{0, 0, 50000}, {0, 40000, 5000}},
       200000,
       50000,
       "sent bytes at 40000 twice"},
      {"on another connection, twice",
       {{0, 0, 50000}, {1, 0, 10}},
       200000,
       50000,
       "sent bytes at 0 twice",
       true},
      {"past the window",
       {{0, 0, 50000}, {0, 250000, 10}},
       200000,
       50000,
       "sent bytes at 250000 past its window (150000 bytes from "},
      {"reaching past the window",
       {{0, 0, 40000}, {0, 140000, 60000}},
       200000,
       40000,
       "sent bytes at 140000 past its window"},
      {"at a position past any stream",
       {{0, 0, 50000}, {0, UINT64_MAX - 4, 10}},
       200000,
       50000,
       "sent bytes at 18446744073709551611 past the end of any stream"},
      {"past the end record's count",
       {{0, 0, 50000}, {0, 60000, 10}},
       50000,
       50000,
       "the end record counts 50000 bytes, but 60010 arrived"},
      {"past the end record's count, on another connection",
       {{0, 0, 50000}, {1, 60000, 10}},
       55000,
       50000,
       "the end record counts 55000 bytes, but "},
      {"a shifted piece",
       {{0, 0, 50000}, {0, 50001, 50000, 50000}},
       100000,
       50000,
       "the end record counts 100000 bytes, but 100001 arrived"},
      {"two pieces that trade places",
       {{0, 0, 50000}, {1, 50000, 50000, 100000}, {0, 100000, 50000, 50000}},
       150000,
       150000,
       "checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wires wires(2);
    for (const Piece& piece : c.pieces) {
      std::vector<unsigned char> record;
      AppendPiece(record, data, piece.from == UINT64_MAX ? piece.position : piece.from,
                  piece.length);
      pipetool::PutBig(record.data() + pipetool::kRecordHeader, piece.position, 8);
      wires[piece.link].insert(wires[piece.link].end(), record.begin(), record.end());
    }
    pipetool::EndRecord end =
        EndOf(std::vector<unsigned char>(data.begin(), data.begin() + static_cast<long>(c.count)));
    AppendEnd(wires[0], end);
    const Received got = Receive(wires, kWindow);
    EXPECT_FALSE(got.whole);
    EXPECT_FALSE(got.confirmed);
    EXPECT_NE(got.error.find(c.error), std::string::npos) << got.error;
    if (c.race) {
      EXPECT_LE(got.data.size(), c.prefix);
    } else {
      EXPECT_EQ(got.data.size(), c.prefix);
    }
    if (std::string(c.error) != "checksum mismatch") {
      EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), data.begin()));
    }
  }
}

// Text that zstd shrinks, in `n` bytes.
std::vector<unsigned char> Compressible(std::size_t n, std::uint32_t seed) {
  const std::vector<unsigned char> noise = SeededBytes(n / 8 + 1, seed);
  std::vector<unsigned char> text(n);
  for (std::size_t k = 0; k < n; ++k) {
    text[k] = static_cast<unsigned char>('a' + noise[k / 8] % 4);
  }
  return text;
}

// The frame of data[position, position + length).
std::vector<unsigned char> FrameOf(const std::vector<unsigned char>& data, std::size_t position,
                                   std::size_t length) {
  pipetool::PieceCompressor packer;
  const std::size_t n = packer.Compress(data.data() + position, length, 1);
  EXPECT_GT(n, 0U);
  return {packer.Frame(), packer.Frame() + n};
}

// Compressed pieces, raw ones between them, on several connections, make the stream whole.
TEST(NetReceiverTest, CompressedPiecesMakeTheStreamWhole) {
  const std::size_t piece = 30000;
  struct Case {
    std::size_t links;
    std::uint32_t window;
  } const cases[] = {
      {3, pipetool::kSmallestWindow},
      {1, pipetool::kSmallestWindow},
  };
  for (const Case& c : cases) {
    for (const Lending lending : {Lending::kCopy, Lending::kRing, Lending::kMoving}) {
      SCOPED_TRACE(std::to_string(c.links) + " connections, lending " +
                   std::to_string(static_cast<int>(lending)));
      // Other bytes each time, as above.
      const std::vector<unsigned char> data =
          Compressible(400000, 21 + static_cast<std::uint32_t>(lending));
      Wires wires(c.links);
      std::size_t k = 0;
      for (std::size_t at = 0; at < data.size(); at += piece, k = (k + 1) % c.links) {
        const std::size_t length = std::min(piece, data.size() - at);
        if (at % (4 * piece) == 2 * piece) {
          AppendPiece(wires[k], data, at, length);
        } else {
          AppendCompressed(wires[k], at, static_cast<std::uint32_t>(length),
                           FrameOf(data, at, length));
        }
      }
      AppendEnd(wires[0], EndOf(data));
      const Received got = Receive(wires, c.window, true, lending);
      EXPECT_TRUE(got.whole) << got.error;
      EXPECT_TRUE(got.data == data);
      EXPECT_TRUE(got.confirmed);
    }
  }
}

// A compressed piece that is not exactly its bytes is damage, never wrong bytes: Read returns
// the exact prefix before it, then the failure that names it.
TEST(NetReceiverTest, DamagedCompressedPieceIsDamage) {
  const std::vector<unsigned char> data = Compressible(200000, 22);
  constexpr std::uint32_t kWindow = 150000;
  const std::vector<unsigned char> frame = FrameOf(data, 50000, 40000);
  std::vector<unsigned char> flipped = frame;
  flipped[flipped.size() / 2] ^= 0x10;
  std::vector<unsigned char> trailing = frame;
  trailing.push_back(0);
  struct Case {
    const char* name;
    std::uint64_t position;
    std::vector<unsigned char> frame;
    const char* error;
    std::uint32_t announced;
    bool decompress;
  } const cases[] = {
      {"a flipped byte", 50000, flipped,
       "damaged stream: the sender at test sent a compressed piece at 50000 ", 40000, true},
      {"expanding past its announced length", 50000, frame,
       "a compressed piece at 50000 says it holds 40000 bytes, not its announced 39999 bytes",
       39999, true},
      {"short of its announced length", 50000, frame,
       "a compressed piece at 50000 says it holds 40000 bytes, not its announced 40001 bytes",
       40001, true},
      {"announced past the window", 50000, frame,
       "sent bytes at 50000 past its window (150000 bytes from ", 1U << 29, true},
      {"announced as nothing", 50000, frame, "announces 0 bytes, not 1 to 1073741824", 0, true},
      {"a byte after its frame", 50000, trailing,
       "a compressed piece at 50000 has 1 bytes after its frame", 40000, true},
      {"no shorter than its piece", 50000, frame, "no shorter than its ",
       static_cast<std::uint32_t>(frame.size()), true},
      {"where the hello said no compression", 50000, frame,
       "damaged stream: no valid record after 50000 bytes", 40000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wires wires(1);
    AppendCompressed(wires[0], 0, 50000, FrameOf(data, 0, 50000));
    if (!c.decompress) {
      wires[0].clear();
      AppendPiece(wires[0], data, 0, 50000);
    }
    AppendCompressed(wires[0], c.position, c.announced, c.frame);
    AppendPiece(wires[0], data, 90000, 10000);
    AppendEnd(wires[0], EndOf(data));
    const Received got = Receive(wires, kWindow, c.decompress);
    EXPECT_FALSE(got.whole);
    EXPECT_FALSE(got.confirmed);
    EXPECT_NE(got.error.find(c.error), std::string::npos) << got.error;
    EXPECT_EQ(got.data.size(), 50000U);
    EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), data.begin()));
  }
}

TEST(NetReceiverTest, StreamEndedEarlyBySenderIsWrittenButNotWhole) {
  const std::vector<unsigned char> data = SeededBytes(200000, 15);
  struct Case {
    pipetool::EndHow how;
    int signal;
    const char* message;
    const char* error;
  } const cases[] = {
      {pipetool::EndHow::kStopped, SIGTERM, "",
       "the sender was stopped by SIGTERM after 200000 bytes"},
      {pipetool::EndHow::kStopped, SIGHUP, "",
       "the sender was stopped by SIGHUP after 200000 bytes"},
      {pipetool::EndHow::kInputFailed, 0, "read error on disk.img: Input/output error",
       "the sender's input failed after 200000 bytes: read error on disk.img: Input/output error"},
      {pipetool::EndHow::kAborted, 0,
       "another output of the sender failed: write error on /dev/full: No space left on device",
       "the sender stopped the stream after 200000 bytes: another output of the sender failed: "
       "write error on /dev/full: No space left on device"},
  };
  for (const std::size_t links : {std::size_t{1}, std::size_t{3}}) {
    for (const Case& c : cases) {
      const Received got = Receive(Dealt(data, links, 70000, c.how, c.signal, c.message));
      EXPECT_FALSE(got.whole) << c.error;
      EXPECT_EQ(got.error, c.error);
      EXPECT_TRUE(got.data == data) << c.error;
      // What arrived was written: the sender hears so, and stays stopped or failed.
      EXPECT_TRUE(got.confirmed) << c.error;
    }
  }
}

// A transport whose writes fail, as one the sender has closed already.
class BrokenTransport final : public pipetool::Transport {
 public:
  ssize_t Read(void* into, std::size_t length) override {
    (void)into;
    (void)length;
    errno = ECONNRESET;
    return -1;
  }
  ssize_t WriteV(const iovec* parts, int count) override {
    (void)parts;
    (void)count;
    errno = EPIPE;
    return -1;
  }
  bool Finish() override { return false; }
  std::string Failure() const override { return "Broken pipe"; }
  int Fd() const noexcept override { return -1; }
};

// A rejoin taken before any Read met the break (the reader was busy elsewhere): the sender hears
// the exact position on every new connection, and an 'A' that cannot go out is the next Read's
// cut, for the reader to wait for another rejoin, not the stream's failure.
TEST(NetReceiverTest, RelinkBeforeTheCutIsMetAnswersWhereTheStreamStands) {
  const std::vector<unsigned char> data = SeededBytes(300000, 13);
  const Wires wires = WireOf(data, 1);
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "the 'A' cannot be sent" : "the 'A' goes out");
    nettest::MemoryTransport first(wires[0]);
    // The connections outlive the receiver that reads them.
    nettest::MemoryTransport fresh0({});
    nettest::MemoryTransport fresh1({});
    BrokenTransport gone;
    pipetool::FrameReceiver receiver({&first}, "test");
    receiver.AllowResume(1000);
    std::vector<unsigned char> buffer(1000);
    const ssize_t got = receiver.Read(buffer.data(), buffer.size());
    ASSERT_GT(got, 0) << receiver.Error();
    ASSERT_FALSE(receiver.Cut());
    receiver.Unlink();
    const std::vector<pipetool::Transport*> links =
        broken ? std::vector<pipetool::Transport*>{&fresh0, &gone}
               : std::vector<pipetool::Transport*>{&fresh0, &fresh1};
    EXPECT_EQ(receiver.Relink(links), !broken);
    if (broken) {
      EXPECT_LT(receiver.Read(buffer.data(), buffer.size()), 0);
      EXPECT_EQ(errno, EPROTO);
      EXPECT_TRUE(receiver.Cut()) << receiver.Error();
      EXPECT_FALSE(receiver.Failed());
      continue;
    }
    EXPECT_FALSE(receiver.Cut());
    for (const nettest::MemoryTransport* link : {&fresh0, &fresh1}) {
      const std::vector<unsigned char>& sent = link->Outgoing();
      ASSERT_EQ(sent.size(), pipetool::kRecordHeader + pipetool::kAcceptPayload);
      pipetool::RecordHeader header;
      ASSERT_TRUE(pipetool::DecodeRecordHeader(sent.data(), header));
      EXPECT_EQ(header.type, pipetool::RecordType::kAccepted);
      EXPECT_EQ(pipetool::GetBig(sent.data() + pipetool::kRecordHeader, 8),
                static_cast<std::uint64_t>(got));
    }
  }
}

// A window the machine cannot give (the hello asks for up to 1 GiB) is reported, not a crash:
// in a child whose address space is capped below it.
TEST(NetReceiverTest, AWindowTheMachineCannotGiveIsReportedNotACrash) {
#ifdef PELORA_TEST_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  constexpr rlim_t kLimit = rlim_t{512} << 20;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit limit{kLimit, kLimit};
    setrlimit(RLIMIT_AS, &limit);
    void* probe = mmap(nullptr, std::size_t{1} << 30, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe != MAP_FAILED) {
      _exit(2);  // the limit is not enforced here (qemu-user)
    }
    const pipetool::FrameReceiver receiver({}, "test", std::uint32_t{1} << 30);
    _exit(receiver.Ok() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) {
    GTEST_SKIP() << "RLIMIT_AS is not enforced here, so no allocation can be made to fail";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the window was had after all";
}

}  // namespace
