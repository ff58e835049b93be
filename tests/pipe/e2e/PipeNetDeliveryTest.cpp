// Between two pelora-pipes, exit 0 means delivered: a stopped or failing sender is told apart
// from a whole stream, a receiver whose output fails makes its sender fail with its message, a
// listener outlasts whatever else connects, and TLS keys are updated on the way.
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
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "support/Loopback.h"
#include "support/ToolProcess.h"

namespace {

using e2e::AwaitWhileRunning;
using e2e::Clock;
using e2e::FileSize;
using e2e::FreePort;
using e2e::Listening;
using e2e::Plus;
using e2e::Process;
using e2e::ProcessSetup;
using e2e::ReadFile;
using e2e::ToolProcess;
using e2e::WriteData;
using testsupport::ScratchDir;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Handed to each process started through Tool, and kept below the 60 and 90 s the tests give their
// watchdogs.
constexpr auto kPatience = seconds(40);

// Bundles the two descriptors with the common patience. A caller that hands in a pipe end resets
// its own copy right after the start, because a write end left open in the test would keep the
// reader from ever seeing end of file.
ProcessSetup Wired(int in, int out) {
  ProcessSetup setup;
  setup.in = in;
  setup.out = out;
  setup.patience = kPatience;
  return setup;
}

// The process lives on the heap, so the handle can be returned and stored in a Receiver while the
// object itself stays put. Lambdas and references in the tests rely on that.
std::unique_ptr<ToolProcess> Tool(const std::vector<std::string>& args, int in = -1, int out = -1) {
  return std::make_unique<ToolProcess>(args, Wired(in, out));
}

std::string Key(const ScratchDir& scratch, const std::string& name) {
  return e2e::MakeKey(scratch, name);
}

// A receiver listening on a fresh port, up before the call returns.
struct Receiver {
  std::unique_ptr<ToolProcess> process;
  int port = 0;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

Receiver Listen(const std::vector<std::string>& args, int out = -1) {
  for (int attempt = 0;; ++attempt) {
    Receiver receiver;
    receiver.port = FreePort();
    std::vector<std::string> all{"-I", std::to_string(receiver.port)};
    if (attempt > 0) {
      all.emplace_back("--overwrite");  // the attempt that met a taken port made its -o file
    }
    all.insert(all.end(), args.begin(), args.end());
    receiver.process = Tool(all, -1, out);
    const bool up = AwaitWhileRunning(*receiver.process, [&] { return Listening(receiver.port); });
    if (!up && attempt < 5 && receiver.process->Stderr().find("in use") != std::string::npos) {
      continue;
    }
    EXPECT_TRUE(up) << receiver.process->Stderr();
    return receiver;
  }
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each case starts a fresh receiver, cuts the sender off by a signal or an unreadable input, and
// then compares three things: both exit statuses, the receiver's message, and the bytes in the
// output file.
TEST(PipeNetDeliveryTest, StoppedOrFailingSenderIsReportedByTheReceiverWithWhatArrived) {
  const ScratchDir scratch;
  const std::string key = Key(scratch, "key");
  const std::string data = WriteData(scratch, 48 << 20, 1);
  struct Case {
    const char* name;
    // Signal sent to the sender in mid-stream. 0 stands for no signal: the input itself fails
    // instead.
    int signo;
    bool key;
  } const cases[] = {
      {"SIGTERM", SIGTERM, false},       {"SIGINT", SIGINT, false}, {"SIGHUP", SIGHUP, false},
      {"SIGTERM, --key", SIGTERM, true}, {"input error", 0, false}, {"input error, --key", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so that the 60 s count for one case and not for all six together.
    const testsupport::Watchdog watchdog(c.name, seconds(60));
    const std::vector<std::string> keyArgs =
        c.key ? std::vector<std::string>{"--key", key} : std::vector<std::string>{};
    const std::string out = scratch.File("out");
    // The cases share one output path. A file left by the round before would already satisfy the 2
    // MiB wait below, and the signal would go out before this stream had got anywhere.
    std::remove(out.c_str());
    Receiver receiver = Listen(Plus({"-q", "-o", out}, keyArgs));
    // A directory opens, and its first read fails.
    const std::string input = c.signo != 0 ? data : "/";
    auto sender = Tool(Plus({"-q", "-r", "16M", "-i", input, "-O", receiver.Address()}, keyArgs));
    if (c.signo != 0) {
      // Waits for at least 2 MiB (2097152 bytes) of the 48 MiB in the output, so that the signal
      // falls inside the stream and there is a prefix to compare.
      EXPECT_TRUE(AwaitWhileRunning(*sender, [&] { return FileSize(out) >= (2 << 20); }));
      sender->Signal(c.signo);
      // The shell's convention for death by signal: SIGTERM (15) gives 143, SIGINT (2) gives 130
      // and SIGHUP (1) gives 129.
      EXPECT_EQ(sender->Wait(), 128 + c.signo) << sender->Stderr();
    } else {
      EXPECT_EQ(sender->Wait(), 1) << sender->Stderr();
    }
    // The receiver has to fail too, or a cut stream would pass for a whole one. This wait also has
    // to come before the file is measured: its size is final only once the receiver has ended.
    EXPECT_EQ(receiver.process->Wait(), 1) << receiver.process->Stderr();
    const std::string says = receiver.process->Stderr();
    const std::string arrived = std::to_string(FileSize(out));
    if (c.signo != 0) {
      // The first seven characters turn "SIGTERM, --key" into "SIGTERM". "SIGINT" and "SIGHUP"
      // have six and stay whole. The count in the message must equal the size of the file to the
      // byte.
      EXPECT_TRUE(Contains(says, "the sender was stopped by " + std::string(c.name).substr(0, 7) +
                                     " after " + arrived + " bytes"))
          << says;
      const std::string got = ReadFile(out);
      // What arrived must be an exact prefix of the input: a short file is expected here, a
      // damaged one is not.
      EXPECT_EQ(got, ReadFile(data).substr(0, got.size()));
    } else {
      EXPECT_TRUE(Contains(
          says, "the sender's input failed after 0 bytes: read error on /: Is a directory"))
          << says;
    }
  }
}

TEST(PipeNetDeliveryTest, SenderFailsWithTheMessageOfAReceiverWhoseOutputFailed) {
  const ScratchDir scratch;
  const std::string key = Key(scratch, "key");
  const std::string data = WriteData(scratch, 32 << 20, 2);
  for (const bool withKey : {false, true}) {
    for (const bool full : {false, true}) {
      SCOPED_TRACE(std::string(withKey ? "--key, " : "") + (full ? "/dev/full" : "early close"));
      const testsupport::Watchdog watchdog("output fails", seconds(60));
      const std::vector<std::string> keyArgs =
          withKey ? std::vector<std::string>{"--key", key} : std::vector<std::string>{};
      e2e::Pipe sink = e2e::MakePipe();
      Receiver receiver =
          full ? Listen(Plus({"-q", "-m", "1M", "-s", "128k", "-o", "/dev/full"}, keyArgs))
               : Listen(Plus({"-q", "-m", "1M", "-s", "128k"}, keyArgs), sink.write.Get());
      sink.write.Reset();
      auto sender = Tool(
          Plus({"-q", "-m", "1M", "-s", "128k", "-i", data, "-O", receiver.Address()}, keyArgs));
      if (!full) {  // a sink that takes a little and goes, as head -c does
        std::vector<unsigned char> some(1 << 20);
        std::size_t taken = 0;
        while (taken < some.size()) {
          const ssize_t got = e2e::ReadSome(sink.read.Get(), some.data(), some.size() - taken);
          if (got <= 0) {
            break;
          }
          taken += static_cast<std::size_t>(got);
        }
        sink.read.Reset();
      }
      EXPECT_EQ(sender->Wait(), 1) << sender->Stderr();
      EXPECT_EQ(receiver.process->Wait(), 1) << receiver.process->Stderr();
      const std::string expected = "the receiver at " + receiver.Address() +
                                   (full ? ": write error on /dev/full: No space left on device"
                                         : ": write error on standard output: Broken pipe");
      EXPECT_TRUE(Contains(sender->Stderr(), expected)) << sender->Stderr();
    }
  }
}

// A sender whose other output fails stops its healthy receiver at once, with the reason, and
// the receiver has an exact prefix; with --keep-going that receiver gets the whole stream.
TEST(PipeNetDeliveryTest, HealthyReceiverIsToldAtOnceWhenAnotherOutputOfItsSenderFails) {
  const ScratchDir scratch;
  const std::string key = Key(scratch, "key");
  const std::string data = WriteData(scratch, 24 << 20, 13);
  struct Case {
    const char* name;
    bool remoteFull;  // the failing output is another receiver writing into /dev/full
    bool key;
    bool keepGoing;
  } const cases[] = {
      {"-O to /dev/full, -O", true, false, false},
      {"-o /dev/full, -O", false, false, false},
      {"-o /dev/full, -O, --key", false, true, false},
      {"-o /dev/full, -O, --keep-going", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::Watchdog watchdog(c.name, seconds(60));
    const std::vector<std::string> keyArgs =
        c.key ? std::vector<std::string>{"--key", key} : std::vector<std::string>{};
    const std::string out = scratch.File("out");
    std::remove(out.c_str());
    Receiver healthy = Listen(Plus({"-q", "-o", out}, keyArgs));
    Receiver full;
    std::vector<std::string> failing{"-o", "/dev/full"};
    if (c.remoteFull) {
      full = Listen(Plus({"-q", "-o", "/dev/full"}, keyArgs));
      failing = {"-O", full.Address()};
    }
    std::vector<std::string> args = Plus({"-q", "-r", "8M", "-i", data}, failing);
    args = Plus(Plus(args, {"-O", healthy.Address()}), keyArgs);
    if (c.keepGoing) {
      args.emplace_back("--keep-going");
    }
    auto sender = Tool(args);
    const auto start = Clock::now();
    EXPECT_EQ(sender->Wait(), 1) << sender->Stderr();
    EXPECT_TRUE(Contains(sender->Stderr(), "write error on /dev/full: No space left on device"))
        << sender->Stderr();
    const int status = healthy.process->Wait();
    const std::string says = healthy.process->Stderr();
    const std::string got = ReadFile(out);
    if (c.keepGoing) {
      EXPECT_EQ(status, 0) << says;
      EXPECT_TRUE(got == ReadFile(data));
      continue;
    }
    // Well before the stream is through (3 s at this rate), and with no wait for a rejoin.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 15.0);
    EXPECT_EQ(status, 1) << says;
    EXPECT_TRUE(Contains(says, "the sender stopped the stream after " + std::to_string(got.size()) +
                                   " bytes: another output of the sender failed: "))
        << says;
    EXPECT_TRUE(Contains(says, "write error on /dev/full: No space left on device")) << says;
    EXPECT_FALSE(Contains(says, "reconnect")) << says;
    EXPECT_LT(got.size(), std::size_t{24} << 20);
    EXPECT_TRUE(got == ReadFile(data).substr(0, got.size()));
    if (full.process) {
      EXPECT_EQ(full.process->Wait(), 1) << full.process->Stderr();
    }
  }
}

// Connects to the receiver from the test, as the strangers of the test below do.
e2e::Fd ConnectTo(int port) {
  // The result is not looked at here. A failed socket() leaves -1, and the connect() below then
  // fails the expectation.
  e2e::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // The kernel completes a connection to a listening port before the program accepts it, so
  // success here says nothing yet about what the receiver makes of it.
  EXPECT_EQ(connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// A hello of `version` whose payload is `length` bytes long (16 for versions 2 and 3).
std::string Hello(unsigned version, unsigned streams, unsigned index, unsigned checksum = 1,
                  unsigned length = 16) {
  std::string bytes = std::string("H\0\0\0\0\0\0", 7) + static_cast<char>(length) + "PLRP";
  bytes += static_cast<char>(version);
  bytes += static_cast<char>(checksum);
  bytes += static_cast<char>(streams);
  bytes += static_cast<char>(index);
  bytes += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  bytes.resize(8 + length, '\0');
  return bytes;
}

// Sends a row of unfit connections to one listener, then a sender with the wrong key, and at last
// the real sender, which must still deliver everything. It runs once in plaintext and once with a
// key.
TEST(PipeNetDeliveryTest, EveryStrangerConnectingFirstLeavesTheRealSenderThrough) {
  const ScratchDir scratch;
  const std::string key = Key(scratch, "key");
  const std::string other = Key(scratch, "other");
  const std::string data = WriteData(scratch, 8 << 20, 3);
  std::string noise(4096, '\0');
  // A fixed seed gives the same noise in each run, so a failure can be repeated.
  std::mt19937 random(9);
  for (char& ch : noise) {
    ch = static_cast<char>(random());
  }
  struct Stranger {
    const char* name;
    std::string bytes;
    // True for the two well-formed hellos of the current version, whose stream numbers are what is
    // wrong. They are left out of the round with a key.
    bool plainOnly;
  } const strangers[] = {
      {"port scan", "", false},
      {"one byte", "x", false},
      {"4 KiB of noise", noise, false},
      {"curl", "GET / HTTP/1.1\r\nHost: backup\r\nUser-Agent: curl/7.88.1\r\n\r\n", false},
      {"TLS header, junk", std::string("\x16\x03\x01\x00\x40", 5) + noise.substr(0, 64), false},
      {"hello of version 2", Hello(2, 1, 0), false},
      {"10 bytes of a hello, then silence", Hello(3, 1, 0).substr(0, 10), false},
      {"idle", "", false},
      {"a hello for 16 connections", Hello(3, 16, 0), true},
      {"a hello for a stream not there", Hello(3, 2, 1), true},
  };
  for (const bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "--key" : "plaintext");
    const testsupport::Watchdog watchdog("strangers", seconds(90));
    const std::vector<std::string> keyArgs =
        withKey ? std::vector<std::string>{"--key", key} : std::vector<std::string>{};
    const std::string out = scratch.File("out");
    // The second round writes to the same path. Without this, the plaintext round's file could
    // make the comparison pass.
    std::remove(out.c_str());
    Receiver receiver = Listen(Plus({"-q", "-o", out}, keyArgs));
    // Declared inside the round and after the receiver, so the connections stay open until the
    // real sender is done and are closed before the next round.
    std::vector<e2e::Fd> held;  // the idle and the slow ones stay connected
    for (const Stranger& s : strangers) {
      if (s.plainOnly && withKey) {
        continue;
      }
      e2e::Fd fd = ConnectTo(receiver.port);
      if (!s.bytes.empty()) {
        EXPECT_TRUE(e2e::WriteAll(fd.Get(), reinterpret_cast<const unsigned char*>(s.bytes.data()),
                                  s.bytes.size()));
      }
      // "port scan" and "idle" both send nothing, and the name tells them apart: the first closes
      // at once, the second stays. All the others are held open as well, also those that sent
      // junk.
      if (std::strcmp(s.name, "port scan") == 0) {
        fd.Reset();
      } else {
        held.push_back(std::move(fd));
      }
    }
    // A pelora-pipe with another key (to a plaintext receiver: one that encrypts).
    auto wrong = Tool({"-q", "-i", data, "-O", receiver.Address(), "--key", other});
    // Waited for before the real sender starts, so the two do not compete for the listener. It
    // must fail by itself and leave the receiver up.
    EXPECT_EQ(wrong->Wait(), 1) << wrong->Stderr();
    std::this_thread::sleep_for(milliseconds(500));
    auto sender = Tool(Plus({"-q", "-i", data, "-O", receiver.Address()}, keyArgs));
    EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
    EXPECT_EQ(receiver.process->Wait(), 0) << receiver.process->Stderr();
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 8 MiB strings on a mismatch.
    EXPECT_TRUE(ReadFile(out) == ReadFile(data));
    const std::string says = receiver.process->Stderr();
    EXPECT_TRUE(Contains(says, "still waiting")) << says;
    // One line each at most, a few a second, and the rest counted.
    EXPECT_LE(std::count(says.begin(), says.end(), '\n'), 14) << says;
    // At most ten strangers and the wrong key come in one round, so this line shows that the limit
    // on messages takes hold already at such small numbers.
    EXPECT_TRUE(Contains(says, "more connections were refused, not shown")) << says;
  }
}

// A connection that sets nothing up is cut at the listener's limit (5 s) and said to be, not
// taken for one that went away by itself.
TEST(PipeNetDeliveryTest, StrangerCutForSlownessIsReportedSo) {
  const ScratchDir scratch;
  const std::string key = Key(scratch, "key");
  const std::string data = WriteData(scratch, 1 << 20, 12);
  const testsupport::Watchdog watchdog("slow strangers", seconds(60));
  // One listener with its two strangers. Both sides are set up before either is waited for, so
  // that their 5 s limits run at the same time.
  struct Side {
    std::vector<std::string> keyArgs;
    std::string slow;  // what the second stranger sends before it falls silent
    Receiver receiver;
    // Kept open by the test to the end, so that the cut can come from the receiver alone. Closing
    // them here would turn them into connections that went away by themselves.
    std::vector<e2e::Fd> held;
  };
  // Side 0 is plaintext, side 1 uses the key.
  std::vector<Side> sides(2);
  sides[1].keyArgs = {"--key", key};
  // 10 of the 24 bytes of a hello: a good beginning whose rest never comes.
  sides[0].slow = Hello(3, 1, 0).substr(0, 10);
  // The header of a TLS record that announces 0x0040, so 64 bytes, with none of them following. It
  // is the encrypted counterpart of the half hello.
  sides[1].slow = std::string("\x16\x03\x01\x00\x40", 5);
  for (std::size_t k = 0; k < sides.size(); ++k) {
    Side& side = sides[k];
    side.receiver =
        Listen(Plus({"-q", "-o", scratch.File("out" + std::to_string(k))}, side.keyArgs));
    side.held.push_back(ConnectTo(side.receiver.port));  // idle
    side.held.push_back(ConnectTo(side.receiver.port));
    EXPECT_TRUE(e2e::WriteAll(side.held.back().Get(),
                              reinterpret_cast<const unsigned char*>(side.slow.data()),
                              side.slow.size()));
  }
  // The whole line expected for a stranger. The idle and the half-finished one get the same text,
  // so it does not matter which is cut first.
  const std::string cut =
      "pelora-pipe: refused a connection from 127.0.0.1: no stream set up in 5 s; "
      "still waiting\n";
  for (std::size_t k = 0; k < sides.size(); ++k) {
    SCOPED_TRACE(k == 0 ? "plaintext" : "--key");
    Side& side = sides[k];
    Process& receiver = *side.receiver.process;
    // Waits for two complete lines. The 30 s leave ample room over the limit of 5 s.
    EXPECT_TRUE(AwaitWhileRunning(
        receiver,
        [&] {
          const std::string says = receiver.Stderr();
          return std::count(says.begin(), says.end(), '\n') >= 2;
        },
        seconds(30)))
        << receiver.Stderr();
    const std::string says = receiver.Stderr();
    // An exact comparison: two refusals and not a word more, on either side.
    EXPECT_EQ(says, cut + cut);
    // The listener must still be of use after the cuts, so a real sender follows on the same port.
    auto sender = Tool(Plus({"-q", "-i", data, "-O", side.receiver.Address()}, side.keyArgs));
    EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
    EXPECT_EQ(receiver.Wait(), 0) << receiver.Stderr();
    EXPECT_TRUE(ReadFile(scratch.File("out" + std::to_string(k))) == ReadFile(data));
  }
}

// A slow-loris: connections from `hosts` loopback addresses from 127.0.0.`first` on that hold
// the listener's set-up slots, `idle` that never send and `slow` that send a byte a second.
// Each one the receiver closes is opened again a little later, so that the pressure lasts as
// long as the crowd (and the ports it takes come and go at a rate that leaves other tests
// theirs).
class Crowd {
 public:
  struct Shape {
    int first = 2;
    int hosts = 8;
    int idle = 200;
    int slow = 50;
  };
  Crowd(int port, const Shape& shape) : port_(port), shape_(shape) {
    for (int k = 0; k < shape.idle + shape.slow; ++k) {
      sockets_.push_back(Open(k));
    }
    closed_.resize(sockets_.size());
    thread_ = std::thread([this] { Run(); });
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  ~Crowd() {
    stop_.store(true);
    thread_.join();
  }
  // How many connections were opened again after the receiver closed them.
  int Reopened() const { return reopened_.load(); }

 private:
  // A non-blocking connection from the k-th one's host: it does not wait for a full backlog.
  e2e::Fd Open(int k) const {
    e2e::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    const std::string host = "127.0.0." + std::to_string(shape_.first + k % shape_.hosts);
    inet_pton(AF_INET, host.c_str(), &from.sin_addr);
    EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    (void)connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    return fd;
  }

  void Run() {
    auto nextByte = Clock::now();
    while (!stop_.load()) {
      std::this_thread::sleep_for(milliseconds(50));
      const bool byteDue = Clock::now() >= nextByte;
      if (byteDue) {
        nextByte += seconds(1);
      }
      for (std::size_t k = 0; k < sockets_.size(); ++k) {
        char junk[64];
        const ssize_t got =
            sockets_[k].Get() < 0 ? 0 : recv(sockets_[k].Get(), junk, sizeof junk, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          if (sockets_[k].Get() >= 0) {
            sockets_[k].Reset();
            closed_[k] = Clock::now();
          } else if (Clock::now() - closed_[k] >= milliseconds(250)) {
            sockets_[k] = Open(static_cast<int>(k));
            reopened_.fetch_add(1);
          }
        } else if (byteDue && static_cast<int>(k) >= shape_.idle) {
          (void)send(sockets_[k].Get(), "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
      }
    }
  }

  const int port_;
  const Crowd::Shape shape_;
  std::vector<e2e::Fd> sockets_;  // -1: closed at closed_[k], to be opened again
  std::vector<Clock::time_point> closed_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// However many connections strangers hold open, and from however many hosts, the real sender
// gets through: the listener drops the idle ones first and the biggest hog's, and one host
// holds no more than its share.
TEST(PipeNetDeliveryTest, SlowLorisCrowdLeavesTheRealSenderThrough) {
  const ScratchDir scratch;
  const std::string key = Key(scratch, "key");
  const std::string data = WriteData(scratch, 4 << 20, 21);
  struct Case {
    const char* name;
    Crowd::Shape crowd;
    bool key;
  } const cases[] = {
      {"200 idle and 50 slow from 8 hosts", {2, 8, 200, 50}, false},
      {"200 idle and 50 slow from 8 hosts, --key", {2, 8, 200, 50}, true},
      // The sender's own host: a sender no longer says that the receiver has another key.
      {"32 idle from the sender's host, --key", {1, 1, 32, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::Watchdog watchdog(c.name, seconds(60));
    const std::vector<std::string> keyArgs =
        c.key ? std::vector<std::string>{"--key", key} : std::vector<std::string>{};
    const std::string out = scratch.File("out");
    Receiver receiver = Listen(Plus({"-q", "--overwrite", "-o", out}, keyArgs));
    const Crowd crowd(receiver.port, c.crowd);
    // Until the receiver has turned some away: its slots are full.
    EXPECT_TRUE(AwaitWhileRunning(
        *receiver.process, [&] { return crowd.Reopened() >= 10; }, seconds(20)));
    const auto start = Clock::now();
    auto sender = Tool(Plus({"-q", "-i", data, "-O", receiver.Address()}, keyArgs));
    EXPECT_EQ(sender->Wait(seconds(10)), 0) << sender->Stderr();
    EXPECT_EQ(receiver.process->Wait(seconds(10)), 0) << receiver.process->Stderr();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
    EXPECT_TRUE(ReadFile(out) == ReadFile(data));
    EXPECT_TRUE(Contains(receiver.process->Stderr(), "evicted a connection from 127.0.0."))
        << receiver.process->Stderr();
  }
}

// A stand-in for a busy receiver on its own port: refuses the connections `refuse` names (by
// their order, from 0) in the clear for want of room, as a listener does when every slot is
// taken, and passes the others on to `target` (no port: refuses all).
class Doorman {
 public:
  Doorman(int target, std::vector<int> refuse) : target_(target), refuse_(std::move(refuse)) {
    listen_ = e2e::ListenOnLoopback(port_, true);
    thread_ = std::thread([this] { Run(); });
  }
  Doorman(const Doorman&) = delete;
  Doorman& operator=(const Doorman&) = delete;
  ~Doorman() {
    stop_.store(true);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }

 private:
  void Run() {
    std::vector<std::pair<e2e::Fd, e2e::Fd>> pairs;  // the sender's end, the receiver's
    while (!stop_.load()) {
      std::vector<pollfd> fds{{listen_.Get(), POLLIN, 0}};
      for (const auto& pair : pairs) {
        fds.push_back({pair.first.Get(), POLLIN, 0});
        fds.push_back({pair.second.Get(), POLLIN, 0});
      }
      (void)poll(fds.data(), fds.size(), 50);
      const std::size_t polled = pairs.size();  // a pair taken below has no entry in fds yet
      const int fd = accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        e2e::Fd taken(fd);
        const int n = accepted_.fetch_add(1);
        if (target_ == 0 || std::find(refuse_.begin(), refuse_.end(), n) != refuse_.end()) {
          const unsigned char full[8] = {'R', 0, 0, 0, 0, 0, 0, 7};
          (void)send(fd, full, sizeof full, MSG_NOSIGNAL);
          shutdown(fd, SHUT_WR);
          std::this_thread::sleep_for(milliseconds(20));  // so that it closes, not resets
        } else {
          pairs.emplace_back(std::move(taken), ConnectTo(target_));
        }
      }
      for (std::size_t k = 0; k < polled; ++k) {
        if (!Pass(fds[1 + 2 * k], pairs[k].first.Get(), pairs[k].second.Get()) ||
            !Pass(fds[2 + 2 * k], pairs[k].second.Get(), pairs[k].first.Get())) {
          pairs[k].first.Reset();
          pairs[k].second.Reset();
        }
      }
      pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                                 [](const auto& pair) { return pair.first.Get() < 0; }),
                  pairs.end());
    }
  }

  // Passes on what `from` has; false once it has ended.
  static bool Pass(const pollfd& ready, int from, int to) {
    if (from < 0 || (ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      return from >= 0;
    }
    unsigned char bytes[65536];
    const ssize_t got = recv(from, bytes, sizeof bytes, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    }
    return got > 0 && e2e::WriteAll(to, bytes, static_cast<std::size_t>(got));
  }

  const int target_;
  const std::vector<int> refuse_;
  e2e::Fd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A receiver that refuses a connection for want of room is tried again, the first connection
// and the later ones alike, until --connect-retry's time is up; then the sender says it was
// busy, and for how long, not that the keys differ.
TEST(PipeNetDeliveryTest, SenderTriesAReceiverWithoutRoomAgainWithinItsRetryTime) {
  const ScratchDir scratch;
  const std::string key = Key(scratch, "key");
  const std::string data = WriteData(scratch, 2 << 20, 22);
  for (const bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "--key" : "plaintext");
    const testsupport::Watchdog watchdog("a receiver without room", seconds(60));
    const std::vector<std::string> keyArgs =
        withKey ? std::vector<std::string>{"--key", key} : std::vector<std::string>{};
    {
      const Doorman busy(0, {});
      const auto start = Clock::now();
      auto sender =
          Tool(Plus({"-q", "--connect-retry", "1.5", "-i", data, "-O", busy.Address()}, keyArgs));
      EXPECT_EQ(sender->Wait(), 1) << sender->Stderr();
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      EXPECT_GE(took, 1.4);
      EXPECT_LT(took, 8.0);
      EXPECT_GE(busy.Accepted(), 3);  // tried again, with pauses
      EXPECT_TRUE(Contains(sender->Stderr(), "the receiver at " + busy.Address() +
                                                 " was busy setting up other connections all "
                                                 "the 1."))
          << sender->Stderr();
    }
    const std::string out = scratch.File("out");
    std::remove(out.c_str());
    Receiver receiver = Listen(Plus({"-q", "-o", out}, keyArgs));
    // The first connection twice, then the third once.
    const Doorman door(receiver.port, {0, 1, 4});
    auto sender = Tool(Plus({"-q", "--streams", "3", "-i", data, "-O", door.Address()}, keyArgs));
    EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
    EXPECT_EQ(receiver.process->Wait(), 0) << receiver.process->Stderr();
    EXPECT_EQ(door.Accepted(), 6);
    EXPECT_TRUE(ReadFile(out) == ReadFile(data));
  }
}

// A receiver taking a stream answers another sender's hello with the refusal alone, not an
// acceptance first: the raw answer is one 'R' record (kBusy) and the end, and a second
// pelora-pipe says why it was refused. The stream it takes goes on.
TEST(PipeNetDeliveryTest, BusyReceiverRefusesANewStreamWithoutAcceptingItFirst) {
  const ScratchDir scratch;
  const std::string key = Key(scratch, "key");
  const std::string data = WriteData(scratch, 2 << 20, 23);
  for (const bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "--key" : "plaintext");
    const testsupport::Watchdog watchdog("a busy receiver", seconds(60));
    const std::vector<std::string> keyArgs =
        withKey ? std::vector<std::string>{"--key", key} : std::vector<std::string>{};
    const std::string out = scratch.File("out");
    std::remove(out.c_str());
    Receiver receiver = Listen(Plus({"-q", "-o", out}, keyArgs));
    auto first = Tool(Plus({"-q", "-r", "1M", "-i", data, "-O", receiver.Address()}, keyArgs));
    EXPECT_TRUE(AwaitWhileRunning(*first, [&] { return FileSize(out) > 0; }));
    if (!withKey) {
      // A version-6 hello of a new stream, as its first connection.
      std::string hello = std::string("H\0\0\0\0\0\0\x20", 8) + "PLRP\x06\x01\x01";
      hello += std::string(1, '\0') + "\x09\x08\x07\x06\x05\x04\x03\x02" + std::string(4, '\0');
      hello += std::string("\x00\x10\x00\x00", 4);
      hello += std::string("\x01\x00\x00\x00", 4);  // its window
      hello += std::string(4, '\0');                // no flags
      e2e::Fd stranger = ConnectTo(receiver.port);
      EXPECT_TRUE(e2e::WriteAll(
          stranger.Get(), reinterpret_cast<const unsigned char*>(hello.data()), hello.size()));
      const std::vector<unsigned char> answer = e2e::ReadToEnd(stranger.Get());
      const std::vector<unsigned char> busy = {'R', 0, 0, 0, 0, 0, 0, 5};
      EXPECT_EQ(answer, busy);
    }
    auto second = Tool(Plus({"-q", "-i", data, "-O", receiver.Address()}, keyArgs));
    EXPECT_EQ(second->Wait(), 1) << second->Stderr();
    EXPECT_TRUE(Contains(second->Stderr(), "is taking another stream")) << second->Stderr();
    EXPECT_EQ(first->Wait(), 0) << first->Stderr();
    EXPECT_EQ(receiver.process->Wait(), 0) << receiver.process->Stderr();
    EXPECT_TRUE(ReadFile(out) == ReadFile(data));
  }
}

TEST(PipeNetDeliveryTest, PeersOfAnotherVersionAreToldSo) {
  {
    // Senders of another version, checksum kind or build, to a receiver that goes on waiting
    // and then takes a real one.
    const ScratchDir scratch;
    const std::string data = WriteData(scratch, 1 << 20, 7);
    const testsupport::Watchdog watchdog("old sender", seconds(60));
    Receiver receiver = Listen({"-q", "-o", scratch.File("out")});
    struct Misfit {
      std::string hello;
      int reason;
      const char* says;
    } const misfits[] = {
        // "another version", as version 5 (the build before numbered pieces) reads it
        {Hello(5, 1, 0, 1, 24), 1, "speaks version 5 of the stream, this side version 6"},
        {Hello(6, 1, 0, 2, 32), 8, "uses checksum kind 2, this side knows only 1 (XXH3-64)"},
        {Hello(6, 1, 0, 1, 20), 9,
         "sent a hello of 20 bytes where version 6's has 32 (another build of pelora-pipe)"},
    };
    for (const Misfit& m : misfits) {
      SCOPED_TRACE(m.says);
      e2e::Fd old = ConnectTo(receiver.port);
      EXPECT_TRUE(e2e::WriteAll(old.Get(), reinterpret_cast<const unsigned char*>(m.hello.data()),
                                m.hello.size()));
      unsigned char answer[8] = {};
      EXPECT_EQ(e2e::ReadSome(old.Get(), answer, sizeof answer), 8);
      EXPECT_EQ(answer[0], 'R');
      EXPECT_EQ(answer[7], m.reason);
    }
    auto sender = Tool({"-q", "-i", data, "-O", receiver.Address()});
    EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
    EXPECT_EQ(receiver.process->Wait(), 0) << receiver.process->Stderr();
    for (const Misfit& m : misfits) {
      EXPECT_TRUE(Contains(receiver.process->Stderr(),
                           "the sender at 127.0.0.1 " + std::string(m.says) + "; still waiting"))
          << receiver.process->Stderr();
    }
  }
  // A receiver of version 2: reads the hello and refuses it as that version did.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  const testsupport::Watchdog watchdog("old receiver", seconds(60));
  std::thread old([listener] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) {
      return;
    }
    e2e::Fd fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    unsigned char hello[24];
    std::size_t have = 0;
    while (have < sizeof hello) {
      const ssize_t got = e2e::ReadSome(fd.Get(), hello + have, sizeof hello - have);
      if (got <= 0) {
        return;
      }
      have += static_cast<std::size_t>(got);
    }
    const unsigned char refusal[8] = {'R', 0, 0, 0, 0, 0, 0, 1};
    (void)e2e::WriteAll(fd.Get(), refusal, sizeof refusal);
  });
  auto sender = Tool({"-q", "-O", "127.0.0.1:" + std::to_string(port), "--streams", "1"});
  EXPECT_EQ(sender->Wait(), 1) << sender->Stderr();
  old.join();
  close(listener);
  EXPECT_TRUE(Contains(sender->Stderr(), "speaks another version of pelora-pipe"))
      << sender->Stderr();
}

// A receiver played by the test: takes the hello, accepts the stream and at once sends what a
// receiver cannot have meant (a mutation of the stream). The sender fails, never exits 0.
TEST(PipeNetDeliveryTest, ForgedAnswerOrConfirmationMakesTheSenderFail) {
  const ScratchDir scratch;
  const std::string data = WriteData(scratch, 4 << 20, 14);
  // A stream so short that its end record goes out before the sender's heartbeat has read
  // what came behind the acceptance.
  const std::string tiny = WriteData(scratch, 1, 15);
  const std::string delivered("F\0\0\0\0\0\0\0", 8);
  const std::string confirmed =
      std::string("C\0\0\0\0\0\0\x08", 8) + std::string(7, '\x7f') + "\x01";
  struct Case {
    const char* name;
    std::string says;
    unsigned char resumeSeconds;  // what the acceptance offers, in units of 256 ms
    const std::string& input;
  } const cases[] = {
      {"'F' after the acceptance", delivered, 0, data},
      {"'F' after the acceptance, resume offered", delivered, 0x40, data},
      {"'F' after the acceptance of a one-byte stream", delivered, 0, tiny},
      {"'C' of bytes never sent", confirmed, 0x40, data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::Watchdog watchdog(c.name, seconds(60));
    int port = 0;
    const e2e::Fd listener = e2e::ListenOnLoopback(port);
    std::thread forger([&] {
      pollfd p{listener.Get(), POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) {
        return;
      }
      e2e::Fd fd(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      unsigned char hello[32];
      std::size_t have = 0;
      while (have < sizeof hello) {
        const ssize_t got = e2e::ReadSome(fd.Get(), hello + have, sizeof hello - have);
        if (got <= 0) {
          return;
        }
        have += static_cast<std::size_t>(got);
      }
      std::string answer = std::string("A\0\0\0\0\0\0\x10", 8) + std::string(8, '\0');
      answer += std::string("\0\0", 2) + static_cast<char>(c.resumeSeconds) + std::string(5, '\0');
      answer += c.says;
      (void)e2e::WriteAll(fd.Get(), reinterpret_cast<const unsigned char*>(answer.data()),
                          answer.size());
      std::vector<unsigned char> discard(1 << 16);
      while (e2e::ReadSome(fd.Get(), discard.data(), discard.size()) > 0) {
      }
    });
    auto sender =
        Tool({"-q", "--streams", "1", "-i", c.input, "-O", "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(sender->Wait(), 1) << sender->Stderr();
    forger.join();
    EXPECT_TRUE(Contains(sender->Stderr(), "the receiver at 127.0.0.1:" + std::to_string(port)))
        << sender->Stderr();
    EXPECT_TRUE(Contains(sender->Stderr(), "its answer is damaged")) << sender->Stderr();
  }
}

// Encrypting peers that cannot be served, each told apart by what it is: a version 2 sender
// (it offered the key file's secret itself, under another identity) and a TLS 1.2 client, both
// played by openssl s_client, and a pelora-pipe with another key file.
TEST(PipeNetDeliveryTest, EncryptingSenderOfAnotherVersionIsToldApartFromAnotherKey) {
  const std::string openssl = e2e::FindProgram("openssl");
  if (openssl.empty()) {
    GTEST_SKIP() << "needs openssl(1) to play an older sender";
  }
  const ScratchDir scratch;
  const std::string key = Key(scratch, "key");
  const std::string other = Key(scratch, "other");
  const std::string data = WriteData(scratch, 64 << 10, 13);
  std::string secret = ReadFile(key);
  secret.resize(64);
  const testsupport::Watchdog watchdog("encrypting misfits", seconds(60));
  Receiver receiver = Listen({"-q", "--key", key});
  struct Misfit {
    const char* name;
    std::vector<std::string> command;
    const char* receiverSays;
    const char* senderSays;  // for a pelora-pipe
  } const misfits[] = {
      {"version 2",
       {openssl, "s_client", "-connect", receiver.Address(), "-tls1_3", "-ciphersuites",
        "TLS_AES_128_GCM_SHA256", "-psk_identity", "pelora-pipe key 1", "-psk", secret, "-quiet"},
       "the sender at 127.0.0.1 speaks version 2 of the stream, this side version 6",
       nullptr},
      {"TLS 1.2",
       {openssl, "s_client", "-connect", receiver.Address(), "-tls1_2", "-quiet"},
       "the sender at 127.0.0.1 speaks TLS 1.2; pelora-pipe needs TLS 1.3",
       nullptr},
      {"another key",
       e2e::ToolCommand({"-q", "--key", other, "-i", data, "-O", receiver.Address()}),
       "TLS handshake with 127.0.0.1 failed: the two sides do not hold the same key",
       "TLS handshake with 127.0.0.1:"},
  };
  for (const Misfit& m : misfits) {
    SCOPED_TRACE(m.name);
    Process peer(m.command, ProcessSetup{});
    EXPECT_NE(peer.Wait(), 0) << peer.Stderr();
    EXPECT_TRUE(AwaitWhileRunning(*receiver.process, [&] {
      return Contains(receiver.process->Stderr(), m.receiverSays);
    })) << receiver.process->Stderr();
    if (m.senderSays != nullptr) {
      EXPECT_TRUE(Contains(peer.Stderr(), m.senderSays)) << peer.Stderr();
      EXPECT_TRUE(Contains(peer.Stderr(), "failed: the two sides do not hold the same key"))
          << peer.Stderr();
    }
  }
  EXPECT_TRUE(receiver.process->Running());
  EXPECT_EQ(receiver.process->Stderr().find(secret.substr(0, 16)), std::string::npos);
  receiver.process->Signal(SIGTERM);
  (void)receiver.process->Wait();
}

// A listening socket of the test's own, on a loopback port the kernel picks.
struct Catcher {
  e2e::Fd fd;
  int port = 0;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

Catcher Catch() {
  Catcher catcher;
  catcher.fd = e2e::ListenOnLoopback(catcher.port);
  return catcher;
}

// The next connection to `catcher`, or none (-1) within 20 s.
e2e::Fd Caught(const Catcher& catcher) {
  pollfd p{catcher.fd.Get(), POLLIN, 0};
  if (poll(&p, 1, 20000) != 1) {
    ADD_FAILURE() << "nobody connected";
    return {};
  }
  return e2e::Fd(accept4(catcher.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// Copies between `a` and `b` both ways, as a relay does, until both have ended (or 20 s have
// passed), and keeps what each sent.
void Relay(int a, int b, std::string& fromA, std::string& fromB) {
  bool open[2] = {true, true};
  const int fds[2] = {a, b};
  std::string* logs[2] = {&fromA, &fromB};
  const auto until = Clock::now() + seconds(20);
  while ((open[0] || open[1]) && Clock::now() < until) {
    pollfd p[2] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) {
      continue;
    }
    for (int k = 0; k < 2; ++k) {
      if (p[k].revents == 0) {
        continue;
      }
      char buffer[65536];
      const ssize_t got = read(fds[k], buffer, sizeof buffer);
      if (got <= 0) {
        open[k] = false;
        shutdown(fds[1 - k], SHUT_WR);
        continue;
      }
      logs[k]->append(buffer, static_cast<std::size_t>(got));
      (void)e2e::WriteAll(fds[1 - k], reinterpret_cast<const unsigned char*>(buffer),
                          static_cast<std::size_t>(got));
    }
  }
  EXPECT_FALSE(open[0] || open[1]) << "the relayed stream did not end";
}

// Puts as much of `bytes` into `fd` as it takes without waiting: a peer that stops reading
// must not hold the test up.
void Offer(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t put = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put <= 0) {
      return;
    }
    at += static_cast<std::size_t>(put);
  }
}

// A relay that kept what a real encrypted sender and receiver sent each other plays it again to
// new peers: a replayed handshake, and one turned back to a side of the role that sent it, are
// each told apart from another key.
TEST(PipeNetDeliveryTest, ReplayedOrTurnedAroundHandshakeIsToldApartFromAnotherKey) {
  const ScratchDir scratch;
  const std::string key = Key(scratch, "key");
  const std::string data = WriteData(scratch, 64 << 10, 14);
  const testsupport::Watchdog watchdog("replays", seconds(90));
  std::string toReceiver;
  std::string toSender;
  {
    Receiver receiver = Listen({"-q", "--key", key, "-o", scratch.File("out")});
    const Catcher relay = Catch();
    auto sender = Tool({"-q", "--key", key, "--streams", "1", "-i", data, "-O", relay.Address()});
    const e2e::Fd in = Caught(relay);
    ASSERT_GE(in.Get(), 0);
    const e2e::Fd out = ConnectTo(receiver.port);
    Relay(in.Get(), out.Get(), toReceiver, toSender);
    EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
    EXPECT_EQ(receiver.process->Wait(), 0) << receiver.process->Stderr();
    ASSERT_TRUE(ReadFile(scratch.File("out")) == ReadFile(data));
  }
  const char* const replays = " replays an earlier handshake (a replay, or a broken relay)";
  {
    Receiver receiver = Listen({"-q", "--key", key, "-o", scratch.File("out2")});
    const std::pair<const std::string*, std::string> cases[] = {
        {&toReceiver, replays},
        {&toSender,
         " carries a receiver's traffic back, this side's own or another's (turned "
         "around: a relay or an attacker)"},
    };
    for (const auto& [bytes, says] : cases) {
      SCOPED_TRACE(says);
      const e2e::Fd fd = ConnectTo(receiver.port);
      Offer(fd.Get(), *bytes);
      const std::string wanted = "the connection from 127.0.0.1" + says + " (OpenSSL: ";
      EXPECT_TRUE(AwaitWhileRunning(*receiver.process, [&] {
        return Contains(receiver.process->Stderr(), wanted);
      })) << receiver.process->Stderr();
    }
    EXPECT_FALSE(Contains(receiver.process->Stderr(), "same key")) << receiver.process->Stderr();
    EXPECT_TRUE(receiver.process->Running());
    receiver.process->Signal(SIGTERM);
    (void)receiver.process->Wait();
  }
  const std::pair<const std::string*, std::string> cases[] = {
      {&toSender, replays},
      {&toReceiver,
       " carries a sender's traffic back, this side's own or another's (turned "
       "around: a relay or an attacker, or two senders connected)"},
  };
  for (const auto& [bytes, says] : cases) {
    SCOPED_TRACE(says);
    const Catcher catcher = Catch();
    auto sender = Tool({"-q", "--key", key, "--streams", "1", "--connect-retry", "0", "-i", data,
                        "-O", catcher.Address()});
    const e2e::Fd fd = Caught(catcher);
    Offer(fd.Get(), *bytes);
    EXPECT_EQ(sender->Wait(), 1) << sender->Stderr();
    EXPECT_TRUE(Contains(sender->Stderr(), "the connection to " + catcher.Address() + says))
        << sender->Stderr();
  }
}

TEST(PipeNetDeliveryTest, KeysAreUpdatedOnEveryConnectionAndTheStreamStaysIntact) {
  const ScratchDir scratch;
  const std::string key = Key(scratch, "key");
  const std::string data = WriteData(scratch, 16 << 20, 4);
  const std::string out = scratch.File("out");
  const testsupport::Watchdog watchdog("key updates", seconds(60));
  // Inherited by both children; nothing else runs in this test program meanwhile.
  ASSERT_EQ(setenv("PELORA_PIPE_KEY_UPDATE_RECORDS", "16", 1), 0);
  Receiver receiver = Listen({"-q", "--key", key, "-o", out});
  auto sender = Tool({"-q", "--key", key, "--streams", "3", "-i", data, "-O", receiver.Address()});
  unsetenv("PELORA_PIPE_KEY_UPDATE_RECORDS");
  EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
  EXPECT_EQ(receiver.process->Wait(), 0) << receiver.process->Stderr();
  EXPECT_TRUE(ReadFile(out) == ReadFile(data));
  // 16 MiB over three connections, a new key every 16 full records: each connection carries
  // what it can take (a piece of 1 MiB at least), all of them together over 1000 records.
  const std::regex line("TLS key updates on a connection: ([0-9]+) sent, ([0-9]+) received");
  for (const auto* side : {sender.get(), receiver.process.get()}) {
    const std::string says = side->Stderr();
    int connections = 0;
    int updates = 0;
    for (std::sregex_iterator it(says.begin(), says.end(), line), end; it != end; ++it) {
      ++connections;
      // A connection that a slow machine left without pieces has no update of its own.
      const int sent = std::stoi((*it)[1]);
      const int received = std::stoi((*it)[2]);
      updates += side == sender.get() ? sent : received;
    }
    EXPECT_EQ(connections, 3) << says;
    EXPECT_GE(updates, 12) << says;
  }
}

// Runs both sides without -q, so that they print their summaries, and compares what each worked
// out from its own end of the stream.
TEST(PipeNetDeliveryTest, BothSummariesCarryTheSameCountChecksumAndDigests) {
  const ScratchDir scratch;
  const std::string data = WriteData(scratch, 5 << 20, 5);
  const testsupport::Watchdog watchdog("summaries", seconds(60));
  Receiver receiver = Listen({"--hash=sha256,md5", "-o", scratch.File("out")});
  auto sender = Tool({"--hash=sha256,md5", "-i", data, "-O", receiver.Address()});
  EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
  EXPECT_EQ(receiver.process->Wait(), 0) << receiver.process->Stderr();
  // Groups 3 and 4 are the byte count and the checksum, compared below. Group 2 is the port, which
  // may be absent.
  const std::regex note(
      "stream (to|from) [^:]+(:[0-9]+)?: ([0-9]+) bytes, stream checksum ([0-9a-f]{16})");
  std::smatch sent;
  std::smatch received;
  // Named copies are needed, because an smatch holds iterators into the string it was matched on.
  const std::string senderSays = sender->Stderr();
  const std::string receiverSays = receiver.process->Stderr();
  // ASSERT and not EXPECT: the groups read below exist only after a match.
  ASSERT_TRUE(std::regex_search(senderSays, sent, note)) << senderSays;
  ASSERT_TRUE(std::regex_search(receiverSays, received, note)) << receiverSays;
  // 5 << 20 is 5242880. Checking it against the input rules out that both sides agree on a wrong
  // count.
  EXPECT_EQ(sent[3], std::to_string(5 << 20));
  EXPECT_EQ(sent[3], received[3]);
  EXPECT_EQ(sent[4], received[4]);
  // The receiver writes a file, so its digests come as "SHA256 (FILE) = HEX" lines for
  // "sha256sum -c"; the sender's as "pelora-pipe: SHA256 = HEX". The values must agree.
  const auto value = [](const std::string& says, const std::string& digest) {
    std::istringstream lines(says);
    for (std::string line; std::getline(lines, line);) {
      const std::string prefix = "pelora-pipe: ";
      if (line.rfind(prefix, 0) == 0) {
        // With the prefix gone, the lines of both sides begin with the name of the digest and can
        // be read in the same way.
        line.erase(0, prefix.size());
      }
      const std::size_t equals = line.find(" = ");
      // The space after the name keeps a digest from matching a longer name that starts alike.
      // From "SHA256 (FILE) = HEX" and from "SHA256 = HEX" alike, what follows " = " is returned.
      if (line.rfind(digest + " ", 0) == 0 && equals != std::string::npos) {
        return line.substr(equals + 3);
      }
    }
    // Empty when there is no such line. The caller rejects an empty value first, so two absent
    // digests do not count as equal.
    return std::string();
  };
  for (const char* digest : {"SHA256", "MD5"}) {
    const std::string sentValue = value(senderSays, digest);
    EXPECT_FALSE(sentValue.empty()) << senderSays;
    EXPECT_EQ(sentValue, value(receiverSays, digest)) << receiverSays;
  }
}

TEST(PipeNetDeliveryTest, ListenerTakesConnectionsOnItsBindAddressAndFamilyOnly) {
  const ScratchDir scratch;
  const std::string data = WriteData(scratch, 1 << 20, 6);
  const testsupport::Watchdog watchdog("bind", seconds(60));
  const std::string out = scratch.File("out");
  Receiver receiver = Listen({"-q", "--bind", "127.0.0.2", "-4", "-o", out});
  const std::string port = std::to_string(receiver.port);
  struct Attempt {
    std::vector<std::string> args;
    // Part of the message the sender must give. The first attempt has the right port on the wrong
    // address, the second the right address while asking for IPv6.
    const char* says;
  } const refused[] = {
      {{"-O", "127.0.0.1:" + port}, "Connection refused"},
      {{"-6", "-O", "127.0.0.2:" + port}, "cannot connect to 127.0.0.2:"},
  };
  for (const Attempt& a : refused) {
    auto sender = Tool(Plus({"-q", "--connect-retry", "0", "-i", data}, a.args));
    EXPECT_EQ(sender->Wait(), 1) << sender->Stderr();
    EXPECT_TRUE(Contains(sender->Stderr(), a.says)) << sender->Stderr();
  }
  // The failed attempts must not have used up the listener: the same process now takes the whole
  // file.
  auto sender = Tool({"-q", "-4", "-i", data, "-O", "127.0.0.2:" + port});
  EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
  EXPECT_EQ(receiver.process->Wait(), 0) << receiver.process->Stderr();
  EXPECT_TRUE(ReadFile(out) == ReadFile(data));
}

// --timeout 2: a peer stopped longer is given up, one stopped for less is not.
TEST(PipeNetDeliveryTest, StoppedPeerIsGivenUpAfterTheTimeoutAndNotBefore) {
  const ScratchDir scratch;
  const std::string key = Key(scratch, "key");
  const std::string data = WriteData(scratch, 24 << 20, 8);
  // Each case freezes one peer while data is flowing and watches the other, which must either give
  // up or carry on.
  struct Case {
    const char* name;
    // Slept for in the "within" cases only. In the "beyond" cases it just selects the branch: the
    // peer stays frozen until the other one has ended.
    int stoppedMs;
    bool stopReceiver;
    bool key;
    // Kept as text because it is used twice, as the option's value and in the message expected, as
    // in " for 2.5 s".
    const char* timeout;
  } const cases[] = {
      {"receiver beyond", 4000, true, false, "2"},
      {"sender beyond", 4000, false, false, "2"},
      {"receiver within", 1000, true, false, "2"},
      {"sender within", 1000, false, false, "2"},
      {"receiver beyond, --key, --timeout 2.5", 4000, true, true, "2.5"},
      {"sender within, --key", 1000, false, true, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::Watchdog watchdog(c.name, seconds(60));
    // The time limit alone: a stream that resumes after it is another test's.
    const std::vector<std::string> common =
        c.key
            ? std::vector<std::string>{"-q", "--resume", "0", "--timeout", c.timeout, "--key", key}
            : std::vector<std::string>{"-q", "--resume", "0", "--timeout", c.timeout};
    const std::string out = scratch.File("out");
    // A full file from an earlier case would satisfy the 1 MiB wait below at once, and the peer
    // would be frozen before any data had flowed.
    std::remove(out.c_str());
    Receiver receiver = Listen(Plus(common, {"-o", out}));
    auto sender = Tool(Plus(common, {"-r", "12M", "-i", data, "-O", receiver.Address()}));
    EXPECT_TRUE(AwaitWhileRunning(*sender, [&] { return FileSize(out) >= (1 << 20); }));
    Process& stopped = c.stopReceiver ? *receiver.process : *sender;
    Process& other = c.stopReceiver ? *sender : *receiver.process;
    // A stopped process keeps its sockets open and the kernel goes on acknowledging data for it,
    // so the other peer gets no error and can tell by the silence alone.
    stopped.Signal(SIGSTOP);
    const auto start = Clock::now();
    const bool beyond = c.stoppedMs > 2000;
    if (beyond) {
      // Waited for while the frozen peer is still frozen, so that nothing but the time limit can
      // end this one.
      EXPECT_EQ(other.Wait(), 1) << other.Stderr();
      const double waited = std::chrono::duration<double>(Clock::now() - start).count();
      EXPECT_GT(waited, 1.0);
      EXPECT_LT(waited, 10.0);  // about the limit, with room for a loaded machine
      EXPECT_TRUE(Contains(other.Stderr(), "no sign of life from 127.0.0.1:")) << other.Stderr();
      EXPECT_TRUE(Contains(other.Stderr(), " for " + std::string(c.timeout) + " s\n"))
          << other.Stderr();
      // A stopped process cannot run to its end. It has to be continued before it can be waited
      // for.
      stopped.Signal(SIGCONT);
      // Any failure will do for the peer that was frozen: it wakes up to a connection the other
      // has already given up.
      EXPECT_NE(stopped.Wait(), 0) << stopped.Stderr();
      // The receiver's line says how much arrived and names the sender once.
      const std::string says = receiver.process->Stderr();
      // Which form is right depends on who gave up. A frozen receiver wakes to find its sender
      // gone; with a frozen sender, the receiver itself ran into the limit. The second form can
      // name 2 s outright, as the one case that reaches it uses that value.
      const std::regex line(c.stopReceiver
                                // Closed or reset: whichever the sender's system did first.
                                ? "stream ended after ([0-9]+) bytes without its end record(: "
                                  "[^\n]+)? \\(sender 127\\.0\\.0\\.1\\)\n"
                                : "stream ended after ([0-9]+) bytes without its end record: no "
                                  "sign of life from 127\\.0\\.0\\.1:[0-9]+ for 2 s\n");
      std::smatch match;
      EXPECT_TRUE(std::regex_search(says, match, line)) << says;
      // The count reported must be the size of the file. An empty match has already failed the
      // line above and is let through here, so that it is not reported twice.
      EXPECT_TRUE(match.empty() || match[1] == std::to_string(FileSize(out))) << says;
    } else {
      // 1 s against a limit of 2 s. After that the stream must go on and end whole on both sides,
      // with nothing lost to the pause.
      std::this_thread::sleep_for(milliseconds(c.stoppedMs));
      stopped.Signal(SIGCONT);
      EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
      EXPECT_EQ(receiver.process->Wait(), 0) << receiver.process->Stderr();
      EXPECT_TRUE(ReadFile(out) == ReadFile(data));
    }
  }
}

// Leaves the receiver's output pipe unread for longer than the timeout. Unlike a stopped process,
// this receiver is alive and merely cannot write, and the sender has to keep waiting for it.
TEST(PipeNetDeliveryTest, SinkStalledLongerThanTheTimeoutOnALiveReceiverIsWaitedFor) {
  const ScratchDir scratch;
  const std::string data = WriteData(scratch, 8 << 20, 9);
  struct Case {
    const char* name;
    bool key;
    const char* receiverTimeout;  // 0: it waits for ever, and still proves it is alive
  } const cases[] = {
      {"plaintext", false, "1"},
      {"--key", true, "1"},
      {"receiver --timeout 0", false, "0"},
  };
  for (const Case& c : cases) {
    const bool withKey = c.key;
    SCOPED_TRACE(c.name);
    const testsupport::Watchdog watchdog("stalled sink", seconds(60));
    const std::string key = withKey ? Key(scratch, "key") : "";
    const std::vector<std::string> common =
        withKey ? std::vector<std::string>{"-q", "-m", "1M", "-s", "128k", "--key", key}
                : std::vector<std::string>{"-q", "-m", "1M", "-s", "128k"};
    e2e::Pipe sink = e2e::MakePipe();
    Receiver receiver = Listen(Plus(common, {"--timeout", c.receiverTimeout}), sink.write.Get());
    // The test's copy of the write end has to go, or ReadToEnd() below would never see end of
    // file.
    sink.write.Reset();
    auto sender = Tool(Plus(common, {"--timeout", "1", "-i", data, "-O", receiver.Address()}));
    std::this_thread::sleep_for(milliseconds(3500));  // a tape rewinding
    // 3.5 s is more than three times the sender's timeout of 1 s, so a sender that took the stall
    // for a dead peer would have ended by now.
    EXPECT_TRUE(sender->Running()) << sender->Stderr();
    // Draining the pipe is what ends the stall, so it has to come before the waits: with the pipe
    // full, neither peer could finish.
    const std::vector<unsigned char> got = e2e::ReadToEnd(sink.read.Get());
    EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
    EXPECT_EQ(receiver.process->Wait(), 0) << receiver.process->Stderr();
    EXPECT_TRUE(std::string(got.begin(), got.end()) == ReadFile(data));
    if (withKey) {
      std::remove(key.c_str());
    }
  }
}

// Asks a sender to stop while its receiver is frozen. It wants to pass on what it holds but
// cannot, so the timeout has to end it.
TEST(PipeNetDeliveryTest, StopSignalOnASenderWithAStuckReceiverEndsWithinTheTimeout) {
  const ScratchDir scratch;
  const std::string data = WriteData(scratch, 24 << 20, 10);
  const testsupport::Watchdog watchdog("stuck receiver", seconds(60));
  const std::string out = scratch.File("out");
  Receiver receiver = Listen({"-q", "--resume", "0", "--timeout", "2", "-o", out});
  auto sender = Tool(
      {"-q", "--resume", "0", "--timeout", "2", "-r", "12M", "-i", data, "-O", receiver.Address()});
  EXPECT_TRUE(AwaitWhileRunning(*sender, [&] { return FileSize(out) >= (1 << 20); }));
  receiver.process->Signal(SIGSTOP);
  std::this_thread::sleep_for(milliseconds(200));
  const auto start = Clock::now();
  sender->Signal(SIGTERM);  // once: it tries to send what it holds
  // The status may be that of the signal or of the lost peer. It must not be 0, which would mean
  // delivered.
  EXPECT_NE(sender->Wait(), 0) << sender->Stderr();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
  EXPECT_TRUE(Contains(sender->Stderr(), "no sign of life")) << sender->Stderr();
  // Continued so that it can end. It then has a stream without an end, and must report failure.
  receiver.process->Signal(SIGCONT);
  EXPECT_EQ(receiver.process->Wait(), 1) << receiver.process->Stderr();
}

// Loopback taken down under both peers, in a network namespace of the test's own.
TEST(PipeNetDeliveryTest, BlackholedLinkIsGivenUpOnBothSides) {
  const std::string unshare = e2e::FindProgram("unshare");
  const std::string ip = e2e::FindProgram("ip");
  if (unshare.empty() || ip.empty()) {
    GTEST_SKIP() << "needs unshare(1) and ip(8)";
  }
  {
    // Tries the very steps the test depends on, a new network namespace and its loopback brought
    // up, which may need rights this user does not have. A refusal skips the test.
    Process probe({unshare, "-n", ip, "link", "set", "lo", "up"}, ProcessSetup{});
    if (probe.Wait() != 0) {
      GTEST_SKIP() << "this machine does not allow a network namespace (unshare -n): "
                   << probe.Stderr();
    }
  }
  const ScratchDir scratch;
  const std::string data = WriteData(scratch, 32 << 20, 11);
  const testsupport::Watchdog watchdog("blackhole", seconds(60));
  // The bare path of the tool, as the shell script below starts both peers itself. They must share
  // one namespace, and in that namespace the fixed port 19999 cannot clash with anything on the
  // machine.
  const std::string tool = e2e::ToolCommand({})[0];
  // Each peer's status on a line of its own ("sender 1"), and their messages in files.
  const std::string script = ip + " link set lo up || exit 99\n" + tool +
                             " -q --resume 0 --timeout 2 -I 127.0.0.1:19999 -o " +
                             scratch.File("out") + " 2>" + scratch.File("r.err") + " & r=$!\n" +
                             "sleep 0.3\n" + tool + " -q --resume 0 --timeout 2 -r 8M -i " + data +
                             " -O 127.0.0.1:19999 2>" + scratch.File("s.err") + " & s=$!\n" +
                             "sleep 1.5\n" + ip + " link set lo down\n" +
                             "wait $s; echo sender $?\n" + "wait $r; echo receiver $?\n";
  e2e::Pipe output = e2e::MakePipe();
  ProcessSetup setup;
  setup.out = output.write.Get();
  setup.patience = seconds(40);
  Process run({unshare, "-n", "sh", "-c", script}, setup);
  // Leaves the write end to the shell and its children, so that the read below ends when they do.
  output.write.Reset();
  const auto start = Clock::now();
  // Blocks until the script and both peers are through, so the time taken below covers the whole
  // run, the script's own sleeps of 0.3 and 1.5 s included.
  const std::vector<unsigned char> said = e2e::ReadToEnd(output.read.Get());
  // This is the script's own status, that of its last echo, or 99 if loopback could not be brought
  // up. The peers' statuses come as text in the output.
  EXPECT_EQ(run.Wait(), 0) << run.Stderr();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 20.0);
  const std::string statuses(said.begin(), said.end());
  EXPECT_TRUE(Contains(statuses, "sender 1")) << statuses;
  EXPECT_TRUE(Contains(statuses, "receiver 1")) << statuses;
  EXPECT_TRUE(Contains(ReadFile(scratch.File("s.err")), "no sign of life from 127.0.0.1:19999"))
      << ReadFile(scratch.File("s.err"));
  // The sender connects from a port the system picks, so the receiver's message is matched up to
  // the colon, while the sender's names the known 19999.
  EXPECT_TRUE(Contains(ReadFile(scratch.File("r.err")), "no sign of life from 127.0.0.1:"))
      << ReadFile(scratch.File("r.err"));
}

}  // namespace
