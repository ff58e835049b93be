// pelora-pipe between two processes over loopback TCP: the stream arrives whole or the
// receiver says what it got, keys are checked before a byte moves, and the messages are clear.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "support/Loopback.h"
#include "support/ToolProcess.h"

namespace {

using e2e::Clock;
using e2e::FreePort;
using e2e::Listening;
using e2e::Pipe;
using e2e::Process;
using e2e::ProcessSetup;
using e2e::ReadFile;
using e2e::ToolProcess;
using testsupport::ScratchDir;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Longer than a local run's: handshakes, connect retries and streams of 1 GiB through TLS.
constexpr auto kPatience = seconds(60);

// A peer's standard input and output (-1: /dev/null), waited for with kPatience.
ProcessSetup Wired(int in, int out) {
  ProcessSetup setup;
  setup.in = in;
  setup.out = out;
  // Tests also wait with bounds of their own, such as Wait(seconds(20)); this one is for the waits
  // that give none.
  setup.patience = kPatience;
  return setup;
}

// The process is held by pointer, so Peers can be moved and a failed attempt dropped while the
// ToolProcess object itself stays where it is.
std::unique_ptr<ToolProcess> Tool(const std::vector<std::string>& args, int in, int out) {
  return std::make_unique<ToolProcess>(args, Wired(in, out));
}

// Writes `length` bytes of the seeded stream into a pipe and closes it; stops early when the
// reader goes away.
class Feeder {
 public:
  // The pipe exists before the thread starts, so ReadEnd() is valid as soon as the object is
  // built. The thread captures the length and seed by value, because the constructor's arguments
  // are gone while it still runs.
  Feeder(std::uint64_t length, std::uint64_t seed) : pipe_(e2e::MakePipe()) {
    thread_ = std::thread([this, length, seed] {
      std::vector<unsigned char> buffer(1 << 20);
      std::uint64_t at = 0;
      while (at < length && !stop_.load()) {
        // The last piece is cut to what is left: a length of 2 MiB + 4099 goes out as 1 MiB, 1 MiB
        // and 4099 bytes. Each piece is generated for its offset `at`, so the piece size has no
        // influence on the bytes of the stream.
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
        testsupport::FillStream(buffer.data(), at, n, seed);
        std::size_t done = 0;
        // A write to a pipe may take only part of the piece, so the rest is offered again from
        // `done`. The error return below needs SIGPIPE to be ignored or blocked in the test
        // process, as its default action would end the process before write() returned.
        while (done < n) {
          const ssize_t put = write(pipe_.write.Get(), buffer.data() + done, n - done);
          if (put <= 0) {
            pipe_.write.Reset();
            return;
          }
          done += static_cast<std::size_t>(put);
        }
        at += n;
        fed_.store(at);
      }
      // Closing the write end is what gives the tool its end of input; with it left open the
      // sender would wait for more bytes after the last one.
      pipe_.write.Reset();
    });
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  ~Feeder() {
    // The flag is read only between pieces, so it cannot free a thread blocked on a full pipe.
    // Closing the read end does that, and both must come before the join.
    stop_.store(true);
    pipe_.read.Reset();  // a write with no reader left fails, and the thread ends
    thread_.join();
  }
  // The read end for the tool; the feeder's copy is closed once the tool has it.
  int ReadEnd() const { return pipe_.read.Get(); }
  // While the test keeps its copy open the kernel still counts a reader, so the feeder would not
  // notice that the tool has died and could block on a full pipe. Call it only after the process
  // has been started with ReadEnd().
  void HandedOver() { pipe_.read.Reset(); }
  std::uint64_t Fed() const { return fed_.load(); }

 private:
  Pipe pipe_;  // the thread owns the write end, the test the read end
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> fed_{0};
  std::thread thread_;
};

// Reads a pipe to its end and checks every byte against the seeded stream.
class Checker {
 public:
  // The thread takes the stream in whatever pieces read() returns and generates the expected bytes
  // for the same offset, so how the tool splits its writes does not matter.
  explicit Checker(std::uint64_t seed) : pipe_(e2e::MakePipe()) {
    thread_ = std::thread([this, seed] {
      std::vector<unsigned char> buffer(1 << 20);
      std::vector<unsigned char> expected(buffer.size());
      for (;;) {
        const ssize_t got = read(pipe_.read.Get(), buffer.data(), buffer.size());
        if (got <= 0) {
          break;
        }
        const auto n = static_cast<std::size_t>(got);
        const std::uint64_t at = received_.load();
        testsupport::FillStream(expected.data(), at, n, seed);
        // After the first mismatch the comparison is skipped but counting goes on. The pipe is
        // thus still drained, and a test can ask for the full length of a damaged stream.
        if (intact_.load() && std::memcmp(buffer.data(), expected.data(), n) != 0) {
          intact_.store(false);
        }
        // The count is published after the verdict on the same bytes, so whoever sees the new
        // count also sees in intact_ whether they were right. This thread is the only writer of
        // either value.
        received_.store(at + n);
      }
      pipe_.read.Reset();
    });
  }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;
  ~Checker() {
    // A test that leaves early may not have called HandedOver(). The write end must be closed
    // before the join, or the thread's read() would never see the end of the stream.
    pipe_.write.Reset();
    Finish();
  }
  int WriteEnd() const { return pipe_.write.Get(); }
  // The end of the stream comes only when every copy of the write end is closed. This must
  // therefore be called after the tool is started and before Finish(), which would otherwise wait
  // for good.
  void HandedOver() { pipe_.write.Reset(); }
  // Waits for the end of the stream (bounded); the bytes received and whether all were right.
  void Finish() {
    // Tests call Finish() themselves and the destructor calls it again; the check makes the second
    // call do nothing.
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::uint64_t Received() const { return received_.load(); }
  bool Intact() const { return intact_.load(); }

 private:
  Pipe pipe_;  // the thread owns the read end, the test the write end
  std::atomic<std::uint64_t> received_{0};
  // It starts true, so a stream of no bytes counts as intact. Tests that need the data to have
  // arrived compare Received() as well.
  std::atomic<bool> intact_{true};
  std::thread thread_;
};

// Looks every 10 ms for up to 20 s and gives up at once when the process ends, so a receiver that
// could not bind is noticed early and its message can be read. False means either of the two; the
// caller tells them apart by Stderr().
bool WaitListening(int port, Process& listener) {
  const auto deadline = Clock::now() + seconds(20);
  while (Clock::now() < deadline && listener.Running()) {
    if (Listening(port)) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

std::string Key(const ScratchDir& scratch, const std::string& name) {
  return e2e::MakeKey(scratch, name);
}

// Both ends of one transfer and the port between them, as StartPair leaves them. The port is kept
// because StartPair may have changed it on a retry and tests look for it in the messages.
struct Peers {
  // Until `bytes` have arrived through the receiver, or it has ended (the caller's watchdog
  // bounds the wait).
  void AwaitReceived(const Checker& checker, std::uint64_t bytes) const {
    while (checker.Received() < bytes && receiver->Running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::unique_ptr<ToolProcess> sender;
  std::unique_ptr<ToolProcess> receiver;
  int port = 0;
};

// Starts a receiver (-I with `receiverArgs`) and a sender (-O with `senderArgs`) in the given
// order, on a fresh port; tries again on another port if the receiver finds its port taken.
Peers StartPair(const std::vector<std::string>& senderArgs,
                const std::vector<std::string>& receiverArgs, bool receiverFirst, int in, int out,
                const std::string& listenHost = "") {
  // Attempts 0 to 4 may start over, so there are at most six. Attempt 5 returns whatever it has,
  // and the failure then shows in the caller's expectations instead of looping.
  for (int attempt = 0;; ++attempt) {
    Peers peers;
    // The port is not reserved between this call and the receiver's own bind, so each attempt asks
    // for a new one.
    peers.port = FreePort();
    const std::string port = std::to_string(peers.port);
    std::vector<std::string> send{"-q", "-O", "127.0.0.1:" + port};
    send.insert(send.end(), senderArgs.begin(), senderArgs.end());
    std::string listen = port;
    if (!listenHost.empty()) {
      listen.insert(0, listenHost + ":");
    }
    std::vector<std::string> receive{"-q", "-I", listen};
    receive.insert(receive.end(), receiverArgs.begin(), receiverArgs.end());
    if (receiverFirst) {
      peers.receiver = Tool(receive, -1, out);
      const bool up = WaitListening(peers.port, *peers.receiver);
      // Only a taken port is worth another try; other failures are reported by the expectation
      // below. Starting over is harmless here because no sender has been started yet and the input
      // is untouched.
      if (!up && attempt < 5 && peers.receiver->Stderr().find("in use") != std::string::npos) {
        continue;
      }
      EXPECT_TRUE(up) << peers.receiver->Stderr();
      peers.sender = Tool(send, in, -1);
    } else {
      peers.sender = Tool(send, in, -1);
      std::this_thread::sleep_for(milliseconds(200));  // so that it must retry
      peers.receiver = Tool(receive, -1, out);
      // Another test may have taken the port meanwhile. The sender reads nothing of its input
      // before it is connected, so it can be started again on another port.
      if (!WaitListening(peers.port, *peers.receiver) && attempt < 5 &&
          peers.receiver->Stderr().find("in use") != std::string::npos) {
        // The sender would go on trying the old port and still holds the input. It is killed and
        // waited for before the next one starts, so that two senders never share the pipe.
        peers.sender->Signal(SIGKILL);
        (void)peers.sender->Wait();
        continue;
      }
    }
    return peers;
  }
}

// One row of the table of transfers. `raw` and `key` become options of both sides, while
// `senderArgs` goes to the sender alone, as the number of connections is chosen there; its default
// lets most rows leave it out.
struct Mode {
  const char* name;
  bool raw;
  bool key;
  bool receiverFirst;
  std::uint64_t bytes;  // at full size
  std::vector<std::string> senderArgs = {};
};

// Creating an IPv6 socket can succeed on a host that has no ::1 address, so the answer comes from
// binding to it. Port 0 lets the kernel choose, so a port in use cannot spoil the result.
bool HaveIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

TEST(PipeNetToolTest, SeededStreamArrivesWholeInEveryModeAndStartOrder) {
  const ScratchDir scratch;
  const std::string key = Key(scratch, "key");
  const Mode modes[] = {
      {"framed", false, false, true, std::uint64_t{1} << 30},
      {"framed, sender first", false, false, false, 256 << 20},
      {"framed, --key", false, true, true, std::uint64_t{1} << 30},
      {"framed, --key, sender first", false, true, false, 256 << 20},
      {"raw", true, false, true, 256 << 20},
      {"raw, sender first", true, false, false, 256 << 20},
      {"raw, --key", true, true, true, 256 << 20},
      {"raw, --key, sender first", true, true, false, 64 << 20},
      {"framed, one connection", false, false, true, 256 << 20, {"--streams", "1"}},
      {"framed, --key, seven connections", false, true, true, 256 << 20, {"--streams", "7"}},
  };
  for (std::size_t i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
    const Mode& mode = modes[i];
    SCOPED_TRACE(mode.name);
    // The addition of i * 4099 gives each later row a length that is not a round power of two: row
    // 3 sends 12297 bytes more than its scaled size. The last piece is then a partial one. The row
    // number is also the seed, so rows carry different bytes.
    const std::uint64_t bytes = testsupport::Scaled(mode.bytes, 1 << 20) + i * 4099;
    std::vector<std::string> args{"-m", "8M", "-s", "256k"};
    if (mode.raw) {
      args.emplace_back("--raw");
    }
    if (mode.key) {
      args.insert(args.end(), {"--key", key});
    }
    Feeder feeder(bytes, i);
    Checker checker(i);
    // The watchdog is given the received count as its view of progress. It is declared after the
    // checker and so destroyed before it, which keeps the reference in the lambda valid.
    const testsupport::Watchdog watchdog(std::string("stream ") + mode.name, seconds(60),
                                         [&] { return checker.Received(); });
    std::vector<std::string> senderArgs = args;
    senderArgs.insert(senderArgs.end(), mode.senderArgs.begin(), mode.senderArgs.end());
    Peers peers =
        StartPair(senderArgs, args, mode.receiverFirst, feeder.ReadEnd(), checker.WriteEnd());
    // Both ends are let go only now, when the two processes have their copies, and before any
    // waiting, because checker.Finish() depends on it.
    feeder.HandedOver();
    checker.HandedOver();
    EXPECT_EQ(peers.sender->Wait(), 0) << peers.sender->Stderr();
    EXPECT_EQ(peers.receiver->Wait(), 0) << peers.receiver->Stderr();
    // The receiver's exit does not mean that the checker has emptied the pipe. The count and the
    // verdict are final only after this.
    checker.Finish();
    EXPECT_EQ(checker.Received(), bytes);
    EXPECT_TRUE(checker.Intact());
  }
}

// One sender writes the same input to a connection and to a file. The network copy is checked by
// the Checker as it arrives, the file afterwards against the same seed.
TEST(PipeNetToolTest, StreamGoesToTheNetworkAndToAFileAlikeOverIpv6) {
  if (!HaveIpv6Loopback()) {
    GTEST_SKIP() << "no IPv6 loopback address";
  }
  const ScratchDir scratch;
  const std::uint64_t bytes = testsupport::Scaled(64 << 20, 1 << 20);
  Feeder feeder(bytes, 9);
  Checker checker(9);
  const testsupport::Watchdog watchdog("-O and -o", seconds(60),
                                       [&] { return checker.Received(); });
  const int port = FreePort();
  auto receiver = Tool({"-q", "-I", "[::1]:" + std::to_string(port)}, -1, checker.WriteEnd());
  checker.HandedOver();
  ASSERT_TRUE(WaitListening(port, *receiver)) << receiver->Stderr();
  const std::string copy = scratch.File("copy");
  auto sender =
      Tool({"-q", "-O", "[::1]:" + std::to_string(port), "-o", copy}, feeder.ReadEnd(), -1);
  feeder.HandedOver();
  EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
  EXPECT_EQ(receiver->Wait(), 0) << receiver->Stderr();
  checker.Finish();
  EXPECT_EQ(checker.Received(), bytes);
  EXPECT_TRUE(checker.Intact());
  const std::string file = ReadFile(copy);
  // The expected bytes are sized by the file and not by `bytes`, so a short file is compared
  // without reading past its end; its wrong length is reported by the size check.
  std::vector<unsigned char> expected(file.size());
  testsupport::FillStream(expected.data(), 0, expected.size(), 9);
  EXPECT_EQ(file.size(), bytes);
  EXPECT_TRUE(std::memcmp(file.data(), expected.data(), expected.size()) == 0);
}

// The feed of 64 GiB is far more than is moved before the kill, so the sender is certain to be in
// the middle of its stream. It must then exit with 1 and name the peer it lost, with and without
// encryption.
TEST(PipeNetToolTest, SenderFailsWhenItsReceiverIsKilled) {
  const ScratchDir scratch;
  for (const bool key : {false, true}) {
    SCOPED_TRACE(key ? "--key" : "plain");
    // Its ring is gone with it: the sender waits for it to come back no longer than it may.
    std::vector<std::string> args = {"--resume", "2"};
    if (key) {
      args.insert(args.end(), {"--key", Key(scratch, "key")});
    }
    Feeder feeder(std::uint64_t{64} << 30, 1);
    Checker checker(1);
    const testsupport::Watchdog watchdog("receiver killed", seconds(90));
    Peers peers = StartPair(args, args, true, feeder.ReadEnd(), checker.WriteEnd());
    feeder.HandedOver();
    checker.HandedOver();
    peers.AwaitReceived(checker, 4 << 20);
    peers.receiver->Signal(SIGKILL);
    EXPECT_EQ(peers.sender->Wait(), 1) << peers.sender->Stderr();
    EXPECT_NE(peers.sender->Stderr().find("127.0.0.1:" + std::to_string(peers.port)),
              std::string::npos)
        << peers.sender->Stderr();
    if (key) {
      std::remove(scratch.File("key").c_str());
    }
  }
}

TEST(PipeNetToolTest, ReceiverOfAKilledSenderWritesWhatArrivedAndSaysHowMuch) {
  Feeder feeder(std::uint64_t{64} << 30, 2);
  Checker checker(2);
  const testsupport::Watchdog watchdog("sender killed", seconds(90));
  Peers peers =
      StartPair({"--resume", "2"}, {"--resume", "2"}, true, feeder.ReadEnd(), checker.WriteEnd());
  feeder.HandedOver();
  checker.HandedOver();
  // Waiting for 8 MiB at the checker proves that the connection is up and data is flowing, so the
  // kill cuts a running stream and not the start of one.
  peers.AwaitReceived(checker, 8 << 20);
  peers.sender->Signal(SIGKILL);
  EXPECT_EQ(peers.receiver->Wait(), 1) << peers.receiver->Stderr();
  checker.Finish();
  EXPECT_TRUE(checker.Intact());
  // The number in the message must equal what really left the receiver's output: if the checker
  // counted 9000000 bytes, the text wanted is "cut after 9000000 bytes and not resumed within 2
  // s". The 2 comes from --resume above. Received() is read only after Finish(), when it can no
  // longer grow.
  const std::string expected = "stream from 127.0.0.1 cut after " +
                               std::to_string(checker.Received()) +
                               " bytes and not resumed within 2 s";
  EXPECT_NE(peers.receiver->Stderr().find(expected), std::string::npos)
      << peers.receiver->Stderr() << " (wanted: " << expected << ")";
}

// Copies connections both ways between a sender and a receiver, as many as the sender opens,
// flipping the bit `mask` of the byte at `offset` of the first one's stream from the sender,
// and passing on no more than `stallAfter` bytes of the second one's (the rest is dropped).
class Relay {
 public:
  // UINT64_MAX as an offset or limit is never reached by a real stream and so switches that effect
  // off. The socket is bound to port 0 and the chosen port read back, and the thread starts last,
  // when port_ is set and the socket listens.
  Relay(int receiverPort, std::uint64_t offset, unsigned char mask,
        std::uint64_t stallAfter = UINT64_MAX)
      : listen_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), stallAfter_(stallAfter) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listen_, 16), 0);
    EXPECT_EQ(getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, receiverPort, offset, mask] { Run(receiverPort, offset, mask); });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    // The thread polls listen_, so the socket is closed only after the join; closed earlier, its
    // number could be reused under the thread.
    stop_.store(true);
    thread_.join();
    close(listen_);
  }
  int Port() const { return port_; }

 private:
  void Run(int receiverPort, std::uint64_t offset, unsigned char mask) {
    const auto deadline = Clock::now() + kPatience;
    std::vector<std::thread> forwarders;
    while (!stop_.load() && Clock::now() < deadline) {
      pollfd waiting{listen_, POLLIN, 0};
      // The wait is kept to 50 ms so that stop_ and the deadline are looked at often even when
      // nobody connects.
      if (poll(&waiting, 1, 50) <= 0) {
        continue;
      }
      const int from = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      const std::size_t index = forwarders.size();
      forwarders.emplace_back([this, from, receiverPort, index, offset, mask, deadline] {
        // Connections are told apart by the order in which they are accepted: number 0 gets the
        // flipped bit, number 1 the limit, later ones neither. A connection opened later to resume
        // a stream is therefore passed on unchanged.
        Forward(from, receiverPort, index == 0 ? offset : UINT64_MAX, mask,
                index == 1 ? stallAfter_ : UINT64_MAX, deadline);
      });
    }
    // The forwarders use this object's members, so Run() ends only after all of them, and the
    // destructor's join covers them too.
    for (std::thread& forwarder : forwarders) {
      forwarder.join();
    }
  }

  // Runs one connection in a thread of its own, with `from` the accepted side and `to` a new
  // connection to the receiver. It owns both descriptors and closes them on every way out.
  void Forward(int from, int receiverPort, std::uint64_t offset, unsigned char mask,
               std::uint64_t limit, Clock::time_point deadline) {
    const int to = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(receiverPort));
    if (connect(to, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(from);
      close(to);
      return;
    }
    std::vector<unsigned char> buffer(1 << 16);
    std::uint64_t forwarded = 0;
    bool open[2] = {true, true};
    while ((open[0] || open[1]) && !stop_.load() && Clock::now() < deadline) {
      pollfd fds[2] = {{from, static_cast<short>(open[0] ? POLLIN : 0), 0},
                       {to, static_cast<short>(open[1] ? POLLIN : 0), 0}};
      if (poll(fds, 2, 50) <= 0) {
        continue;
      }
      for (int side = 0; side < 2; ++side) {
        if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        const int source = side == 0 ? from : to;
        const int sink = side == 0 ? to : from;
        const ssize_t got = read(source, buffer.data(), buffer.size());
        if (got <= 0) {
          // The end of one direction is passed on as a half-close, so that the other peer sees it
          // while bytes the opposite way can still get through.
          shutdown(sink, SHUT_WR);
          open[side] = false;
          continue;
        }
        const auto n = static_cast<std::uint64_t>(got);
        // `forwarded` is the stream position of buffer[0]. For offset 140, a first read of 32
        // bytes passes unchanged and moves the position to 32; the next read then flips
        // buffer[108]. Since the ranges of successive reads do not overlap, the byte is changed
        // once.
        if (side == 0 && offset >= forwarded && offset < forwarded + n) {
          buffer[offset - forwarded] ^= mask;
        }
        ssize_t pass = got;
        if (side == 0) {
          // With a limit of 1040, reads of 32 and then 65536 bytes pass 32 and 1008, and later
          // ones pass 0. Bytes past the limit are still read and counted, so the sender is not
          // held up and the connection stays open: the receiver sees silence, not an end.
          pass = static_cast<ssize_t>(forwarded >= limit ? 0 : std::min(n, limit - forwarded));
          forwarded += n;
        }
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a lost peer
        // into an error return instead of SIGPIPE, and that error ends both directions.
        for (ssize_t done = 0; done < pass;) {
          const ssize_t put =
              send(sink, buffer.data() + done, static_cast<std::size_t>(pass - done), MSG_NOSIGNAL);
          if (put <= 0) {
            open[0] = open[1] = false;
            break;
          }
          done += put;
        }
      }
    }
    close(from);
    close(to);
  }

  int listen_;
  std::uint64_t stallAfter_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PipeNetToolTest, StopSignalReachesAReceiverWaitingOnOneOfSeveralConnections) {
  Feeder feeder(64 << 20, 10);
  Checker checker(10);
  const testsupport::Watchdog watchdog("stop while waiting", seconds(60));
  const int port = FreePort();
  auto receiver = Tool({"-q", "-I", std::to_string(port)}, -1, checker.WriteEnd());
  checker.HandedOver();
  ASSERT_TRUE(WaitListening(port, *receiver)) << receiver->Stderr();
  // The second connection stalls inside its first piece: the hello, a header and 1000 bytes.
  const Relay relay(port, UINT64_MAX, 0, 32 + 8 + 1000);
  // The receiver's stop is the subject here, not a sender that tries to resume (which, cut by
  // a receiver that stops mid-round, may not hear why: see the man page).
  auto sender = Tool(
      {"-q", "--resume", "0", "--streams", "4", "-O", "127.0.0.1:" + std::to_string(relay.Port())},
      feeder.ReadEnd(), -1);
  feeder.HandedOver();
  std::this_thread::sleep_for(milliseconds(500));  // until the receiver waits for that piece
  receiver->Signal(SIGINT);
  // Ending by SIGINT is reported as 128 + 2 = 130. The bound of 10 s makes a receiver that stays
  // stuck in its wait fail the test.
  EXPECT_EQ(receiver->Wait(seconds(10)), 128 + SIGINT) << receiver->Stderr();
  checker.Finish();
  // Only correctness is checked, not a length: how much came out before the signal depends on
  // timing, but it must be an unbroken beginning of the stream.
  EXPECT_TRUE(checker.Intact());
  EXPECT_EQ(sender->Wait(seconds(20)), 1) << sender->Stderr();
}

TEST(PipeNetToolTest, FlippedBitOnTheWayIsDetected) {
  constexpr std::uint64_t kBytes = 16 << 20;
  Feeder feeder(kBytes, 3);
  Checker checker(3);
  const testsupport::Watchdog watchdog("flipped bit", seconds(90));
  const int port = FreePort();
  auto receiver = Tool({"-q", "-I", std::to_string(port)}, -1, checker.WriteEnd());
  checker.HandedOver();
  ASSERT_TRUE(WaitListening(port, *receiver)) << receiver->Stderr();
  // In the first data record's payload, past the hello (32 bytes) and the record's header.
  const Relay relay(port, 32 + 8 + 100, 0x10);
  auto sender =
      Tool({"-q", "-O", "127.0.0.1:" + std::to_string(relay.Port())}, feeder.ReadEnd(), -1);
  feeder.HandedOver();
  EXPECT_EQ(receiver->Wait(), 1) << receiver->Stderr();
  EXPECT_NE(receiver->Stderr().find("checksum mismatch"), std::string::npos) << receiver->Stderr();
  // The sender has to fail too, although the damage happened after the bytes left it, so the
  // receiver's verdict must get back through the relay.
  EXPECT_EQ(sender->Wait(), 1) << sender->Stderr();
  checker.Finish();
  EXPECT_EQ(checker.Received(), kBytes);  // written out all the same, for inspection
  EXPECT_FALSE(checker.Intact());
}

TEST(PipeNetToolTest, PeersWithoutTheSameKeyAreRefusedOnBothSidesBeforeAnyData) {
  const ScratchDir scratch;
  const std::string a = Key(scratch, "a");
  const std::string b = Key(scratch, "b");
  // Each row names the options of both sides and the words each must print, since the two see the
  // same mismatch from different ends.
  struct Case {
    const char* name;
    std::vector<std::string> sender;
    std::vector<std::string> receiver;
    const char* senderSays;
    const char* receiverSays;
  } const cases[] = {
      {"other key", {"--key", a}, {"--key", b}, "same key", "same key"},
      {"sender without key", {}, {"--key", a}, "encrypted streams only", "does not encrypt"},
      {"receiver without key", {"--key", a}, {}, "no --key", "give this side --key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feeder feeder(1 << 20, 4);
    const std::string out = scratch.File("out");
    // The file is emptied for each case, so the later check that nothing was written speaks for
    // this case alone.
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const testsupport::Watchdog watchdog(c.name, seconds(60));
    Peers peers = StartPair(c.sender, c.receiver, true, feeder.ReadEnd(), outFd);
    feeder.HandedOver();
    close(outFd);
    EXPECT_EQ(peers.sender->Wait(), 1) << peers.sender->Stderr();
    // The receiver says why in one line and goes on waiting for a sender it can take.
    const auto deadline = Clock::now() + seconds(20);
    // The sender's exit says nothing about whether the receiver has printed its reason yet, so its
    // messages are polled for up to 20 s before they are checked.
    while (peers.receiver->Stderr().find(c.receiverSays) == std::string::npos &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_NE(peers.sender->Stderr().find(c.senderSays), std::string::npos)
        << peers.sender->Stderr();
    EXPECT_NE(peers.receiver->Stderr().find(c.receiverSays), std::string::npos)
        << peers.receiver->Stderr();
    EXPECT_NE(peers.receiver->Stderr().find("still waiting"), std::string::npos)
        << peers.receiver->Stderr();
    EXPECT_TRUE(peers.receiver->Running());
    // A refused peer does not end the receiver, so it has to be stopped by a signal or the wait
    // would not return.
    peers.receiver->Signal(SIGTERM);
    peers.receiver->Wait();
    EXPECT_EQ(ReadFile(out), "");
    for (const std::string& path : {a, b}) {
      // The beginning of either key file must not turn up in any message, whichever side was given
      // it.
      const std::string secret = ReadFile(path).substr(0, 16);
      EXPECT_EQ(peers.sender->Stderr().find(secret), std::string::npos);
      EXPECT_EQ(peers.receiver->Stderr().find(secret), std::string::npos);
    }
  }
}

TEST(PipeNetToolTest, KeyFilesAreMadePrivateAndCheckedByTheTool) {
  const ScratchDir scratch;
  const std::string key = Key(scratch, "key");
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  // The mask drops the file type bits. The comparison is exact, so a mode narrower than 0600 fails
  // as well as a wider one.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  const std::string before = ReadFile(key);
  ToolProcess again({"--keygen", key}, Wired(-1, -1));
  EXPECT_EQ(again.Wait(), 1);
  EXPECT_NE(again.Stderr().find("never replaced"), std::string::npos) << again.Stderr();
  EXPECT_EQ(ReadFile(key), before);
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  // This call returns only if the tool refuses the readable key file before it settles down to
  // wait for a sender.
  ToolProcess open({"-q", "-I", "1", "--key", key}, Wired(-1, -1));
  EXPECT_EQ(open.Wait(), 1);
  EXPECT_NE(open.Stderr().find("chmod 600"), std::string::npos) << open.Stderr();
  EXPECT_EQ(open.Stderr().find(before.substr(0, 16)), std::string::npos);
}

TEST(PipeNetToolTest, ListenerRefusesOtherHostsAndIgnoresSilentConnections) {
  Feeder feeder(4 << 20, 5);
  Checker checker(5);
  const testsupport::Watchdog watchdog("refused peer", seconds(60));
  const int port = FreePort();
  auto receiver = Tool({"-q", "-I", "127.0.0.1:" + std::to_string(port)}, -1, checker.WriteEnd());
  checker.HandedOver();
  ASSERT_TRUE(WaitListening(port, *receiver)) << receiver->Stderr();

  const int stranger = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(connect(stranger, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  pollfd closed{stranger, POLLIN, 0};
  // A closed connection counts as readable, so poll() wakes for it. The read then gives 0 for an
  // orderly close or -1 for a reset, and both are accepted; a byte received would not be.
  ASSERT_EQ(poll(&closed, 1, 20000), 1);
  char byte;
  EXPECT_LE(read(stranger, &byte, 1), 0);  // closed on it without a word
  close(stranger);
  // A port scan from the allowed host: connects and goes without a byte.
  const int scan = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(scan, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  close(scan);

  // The real sender comes third, which shows that neither the refused connection nor the silent
  // one used up the receiver's single transfer.
  auto sender = Tool({"-q", "-O", "127.0.0.1:" + std::to_string(port)}, feeder.ReadEnd(), -1);
  feeder.HandedOver();
  EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
  EXPECT_EQ(receiver->Wait(), 0) << receiver->Stderr();
  checker.Finish();
  EXPECT_EQ(checker.Received(), std::uint64_t{4} << 20);
  EXPECT_TRUE(checker.Intact());
  EXPECT_NE(receiver->Stderr().find("refused a connection from 127.0.0.2"), std::string::npos)
      << receiver->Stderr();
  EXPECT_NE(receiver->Stderr().find("closed without sending anything"), std::string::npos)
      << receiver->Stderr();
}

TEST(PipeNetToolTest, NetworkFailuresExitOneWithAClearMessage) {
  const testsupport::Watchdog watchdog("network failures", seconds(60));
  // A port in use: held by a listener of the test's own.
  const int busy = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  // With IPV6_V6ONLY off, which must be set before the bind, this one socket holds the port for
  // IPv4 as well, so the tool finds it taken in either family.
  setsockopt(busy, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t length = sizeof any;
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&any), &length), 0);
  const std::string busyPort = std::to_string(ntohs(any.sin6_port));
  const std::string freePort = std::to_string(FreePort());

  // The three rows fail at listening, at name lookup and at connecting. Names under .invalid are
  // reserved and do not resolve, and nothing listens on freePort, so its connection is refused
  // until the 0.5 s of retries are over.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } const cases[] = {
      {{"-I", busyPort}, "cannot listen on port " + busyPort + ": Address already in use"},
      {{"-O", "no-such-host.invalid:9"}, "cannot resolve no-such-host.invalid"},
      {{"-O", "127.0.0.1:" + freePort, "--connect-retry", "0.5"},
       "cannot connect to 127.0.0.1:" + freePort + ": Connection refused (gave up after 0.5 s)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto tool = Tool(args, -1, -1);
    EXPECT_EQ(tool->Wait(seconds(20)), 1) << tool->Stderr();
    EXPECT_NE(tool->Stderr().find(c.message), std::string::npos)
        << tool->Stderr() << " (wanted: " << c.message << ")";
  }
  // The listener has to stay open through the loop, as the first case depends on its port being
  // taken.
  close(busy);
}

TEST(PipeNetToolTest, RawModeTalksToNcBothWays) {
  if (e2e::FindProgram("nc").empty()) {
    GTEST_SKIP() << "nc (netcat-openbsd) is not installed";
  }
  const std::uint64_t bytes = testsupport::Scaled(64 << 20, 1 << 20);
  const testsupport::Watchdog watchdog("nc", seconds(90));
  {
    SCOPED_TRACE("pelora-pipe -O --raw to nc -l");
    Feeder feeder(bytes, 6);
    Checker checker(6);
    const int port = FreePort();
    Process nc({"nc", "-l", "127.0.0.1", std::to_string(port)}, Wired(-1, checker.WriteEnd()));
    checker.HandedOver();
    // Without -k, nc -l serves a single connection, so the check for a listener must not connect
    // to it: that would take the place of the sender.
    ASSERT_TRUE(WaitListening(port, nc)) << nc.Stderr();
    auto sender =
        Tool({"-q", "--raw", "-O", "127.0.0.1:" + std::to_string(port)}, feeder.ReadEnd(), -1);
    feeder.HandedOver();
    EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
    EXPECT_EQ(nc.Wait(), 0) << nc.Stderr();
    checker.Finish();
    EXPECT_EQ(checker.Received(), bytes);
    EXPECT_TRUE(checker.Intact());
  }
  {
    SCOPED_TRACE("nc -N to pelora-pipe -I --raw");
    Feeder feeder(bytes, 7);
    Checker checker(7);
    const int port = FreePort();
    auto receiver = Tool({"-q", "--raw", "-I", std::to_string(port)}, -1, checker.WriteEnd());
    checker.HandedOver();
    ASSERT_TRUE(WaitListening(port, *receiver)) << receiver->Stderr();
    // -N makes nc shut down its sending side at the end of its input. A raw stream has no end mark
    // of its own, so this is how the receiver learns that it is complete.
    Process nc({"nc", "-N", "127.0.0.1", std::to_string(port)}, Wired(feeder.ReadEnd(), -1));
    feeder.HandedOver();
    EXPECT_EQ(nc.Wait(), 0) << nc.Stderr();
    EXPECT_EQ(receiver->Wait(), 0) << receiver->Stderr();
    checker.Finish();
    EXPECT_EQ(checker.Received(), bytes);
    EXPECT_TRUE(checker.Intact());
  }
}

}  // namespace
