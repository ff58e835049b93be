// A stream spread over its connections in numbered pieces: every output the same over 1, 4 and
// 16 connections, compressed or not; one connection held back by a relay while the others carry
// on, its pieces arriving late and out of order; and a cut while the receiver holds pieces out
// of order, compressed or not.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "support/Loopback.h"
#include "support/ToolProcess.h"

#ifndef PELORA_PIPE_RELAY_PATH
#error "PELORA_PIPE_RELAY_PATH must name the pelora-pipe-test-relay binary"
#endif

namespace {

using e2e::AwaitWhileRunning;
using e2e::FreePort;
using e2e::Listening;
using e2e::Plus;
using e2e::Process;
using e2e::ProcessSetup;
using e2e::ReadFile;
using e2e::WriteData;
using testsupport::ScratchDir;

using std::chrono::seconds;

ProcessSetup Patient() {
  ProcessSetup setup;
  setup.patience = std::chrono::seconds(40);
  return setup;
}

// A receiver (-I) on a free loopback port, listening when the call returns.
std::unique_ptr<Process> Receiver(const std::vector<std::string>& args, int& port) {
  std::unique_ptr<Process> receiver;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = FreePort();
    receiver = std::make_unique<e2e::ToolProcess>(
        Plus({"-I", "127.0.0.1:" + std::to_string(port)}, args), Patient());
    if (AwaitWhileRunning(*receiver, [&] { return Listening(port); }) ||
        receiver->Stderr().find("in use") == std::string::npos) {
      break;
    }
  }
  EXPECT_TRUE(Listening(port)) << receiver->Stderr();
  return receiver;
}

// The test relay on `port` (a free one when 0) towards `target`, with `holdback` (see
// RelayMain.cpp), listening when the call returns.
std::unique_ptr<Process> Relay(int& port, int target, const std::vector<std::string>& holdback) {
  const bool fixed = port != 0;
  std::unique_ptr<Process> relay;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = fixed ? port : FreePort();
    relay = std::make_unique<Process>(
        e2e::BuiltCommand(PELORA_PIPE_RELAY_PATH,
                          Plus({std::to_string(port), std::to_string(target), "60"}, holdback)),
        Patient());
    if (AwaitWhileRunning(*relay, [&] { return Listening(port); })) {
      break;
    }
  }
  EXPECT_TRUE(Listening(port)) << relay->Stderr();
  return relay;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(PipePiecesTest, EveryOutputIsTheSameOverAnyNumberOfConnections) {
  const ScratchDir scratch;
  const std::string key = e2e::MakeKey(scratch, "key");
  const std::string data = WriteData(scratch, testsupport::Scaled(12 << 20, 4 << 20), 31);
  for (const bool withKey : {false, true}) {
    for (const char* streams : {"1", "4", "16"}) {
      SCOPED_TRACE(std::string(withKey ? "--key, " : "") + "--streams " + streams);
      const testsupport::Watchdog watchdog("connections", seconds(60));
      const std::vector<std::string> keyArgs =
          withKey ? std::vector<std::string>{"--key", key} : std::vector<std::string>{};
      const std::string out = scratch.File(std::string("out-") + (withKey ? "key-" : "") + streams);
      int port = 0;
      auto receiver = Receiver(Plus({"-q", "-m", "1M", "-s", "128k", "-o", out}, keyArgs), port);
      e2e::ToolProcess sender(Plus({"-q", "-m", "1M", "-s", "128k", "--streams", streams, "-i",
                                    data, "-O", "127.0.0.1:" + std::to_string(port)},
                                   keyArgs),
                              Patient());
      EXPECT_EQ(sender.Wait(), 0) << sender.Stderr();
      EXPECT_EQ(receiver->Wait(), 0) << receiver->Stderr();
      EXPECT_TRUE(ReadFile(out) == ReadFile(data));
    }
  }
}

// A sender's watermarks are shares of -m, not of its ring, which is the window larger: its
// reader never fills more than -m with bytes still to send, and a mark past that would hold the
// outputs for ever.
TEST(PipePiecesTest, SendersWatermarksAreSharesOfTheSizeAskedFor) {
  const ScratchDir scratch;
  const std::string data = WriteData(scratch, 8 << 20, 36);
  const std::string out = scratch.File("out");
  const testsupport::Watchdog watchdog("a sender held by its watermark", seconds(60));
  int port = 0;
  auto receiver = Receiver({"-q", "-o", out}, port);
  e2e::ToolProcess sender({"-q", "-m", "1M", "-s", "64k", "-P", "90", "-p", "10", "-i", data, "-O",
                           "127.0.0.1:" + std::to_string(port)},
                          Patient());
  EXPECT_EQ(sender.Wait(), 0) << sender.Stderr();
  EXPECT_EQ(receiver->Wait(), 0) << receiver->Stderr();
  EXPECT_TRUE(ReadFile(out) == ReadFile(data));
}

// A file of `bytes` bytes: text that compresses ("text"), random bytes ("random"), or both in
// turns of 1 MiB ("mixed").
std::string WriteKind(const ScratchDir& scratch, const std::string& kind, std::size_t bytes) {
  const std::string random = ReadFile(WriteData(scratch, bytes, 35));
  std::string text;
  for (std::size_t line = 0; text.size() < bytes; ++line) {
    text += "line " + std::to_string(line * 7919 % 100003) + " of a backup that compresses\n";
  }
  std::string data;
  for (std::size_t at = 0; at < bytes; at += 1 << 20) {
    const bool compressible = kind == "text" || (kind == "mixed" && (at >> 20) % 2 == 0);
    data += (compressible ? text : random).substr(at, 1 << 20);
  }
  data.resize(bytes);
  std::string path = scratch.File("data-" + kind);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr);
  if (file != nullptr) {
    EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
    EXPECT_EQ(std::fclose(file), 0);
  }
  return path;
}

// --compress: every output the same whatever the data, the connections and the key; the
// sender's summary says what went on the wire, and text went compressed, random bytes raw.
TEST(PipePiecesTest, CompressedStreamArrivesTheSameWhateverItCarries) {
  const ScratchDir scratch;
  const std::string key = e2e::MakeKey(scratch, "key");
  const std::size_t bytes = testsupport::Scaled(8 << 20, 4 << 20);
  struct Case {
    const char* kind;
    const char* compress;
    const char* says;  // in the sender's summary
  } const cases[] = {
      {"text", "--compress=1", R"(on the wire \(([1-9][0-9]|[4-9])\.[0-9]{2}:1, level 1\))"},
      {"random", "--compress", R"(on the wire \(1\.00:1, level auto, every piece raw\))"},
      {"mixed", "--compress=3", R"(on the wire \(1\.[3-9][0-9]:1, level 3\))"},
      // Auto on loopback: raw at first, compressed only if that makes the stream faster.
      {"text", "--compress", R"(on the wire \([0-9]+\.[0-9]{2}:1, level auto)"},
  };
  for (const Case& c : cases) {
    const std::string data = WriteKind(scratch, c.kind, bytes);
    for (const bool withKey : {false, true}) {
      for (const char* streams : {"1", "4"}) {
        SCOPED_TRACE(std::string(c.kind) + (withKey ? ", --key" : "") + ", --streams " + streams);
        const testsupport::Watchdog watchdog("compressed", seconds(60));
        const std::vector<std::string> keyArgs =
            withKey ? std::vector<std::string>{"--key", key} : std::vector<std::string>{};
        const std::string out = scratch.File("out");
        std::remove(out.c_str());
        int port = 0;
        auto receiver = Receiver(Plus({"-q", "-o", out}, keyArgs), port);
        e2e::ToolProcess sender(Plus({c.compress, "--streams", streams, "-i", data, "-O",
                                      "127.0.0.1:" + std::to_string(port)},
                                     keyArgs),
                                Patient());
        EXPECT_EQ(sender.Wait(), 0) << sender.Stderr();
        EXPECT_EQ(receiver->Wait(), 0) << receiver->Stderr();
        EXPECT_TRUE(ReadFile(out) == ReadFile(data));
        EXPECT_TRUE(std::regex_search(sender.Stderr(), std::regex(c.says))) << sender.Stderr();
      }
    }
  }
}

// One of four connections stalls for a while: the others go on carrying pieces meanwhile, up to
// the window (rounds stopped them all at once), its pieces arrive late, and every byte arrives
// once and in order.
TEST(PipePiecesTest, StalledConnectionHoldsBackOnlyItsOwnPieces) {
  const ScratchDir scratch;
  const std::string data = WriteData(scratch, 48 << 20, 32);
  const std::string out = scratch.File("out");
  const testsupport::Watchdog watchdog("a stalled connection", seconds(60));
  int port = 0;
  auto receiver = Receiver({"-q", "-o", out}, port);
  int relayPort = 0;
  auto relay = Relay(relayPort, port, {"--stall", "1", "1500"});
  // A small ring: what goes on beside the stalled connection is the window's doing.
  e2e::ToolProcess sender({"-q", "-m", "1M", "-s", "128k", "--streams", "4", "-i", data, "-O",
                           "127.0.0.1:" + std::to_string(relayPort)},
                          Patient());
  EXPECT_EQ(sender.Wait(), 0) << sender.Stderr();
  EXPECT_EQ(receiver->Wait(), 0) << receiver->Stderr();
  EXPECT_TRUE(ReadFile(out) == ReadFile(data));
  std::smatch meanwhile;
  const std::string says = relay->Stderr();
  ASSERT_TRUE(std::regex_search(
      says, meanwhile,
      std::regex("connection 1 stalled 1500 ms; the others carried ([0-9]+) bytes")))
      << says;
  // The sender's window is 16 MiB at least.
  EXPECT_GT(std::stoull(meanwhile[1]), std::uint64_t{8} << 20) << says;
}

// The relay goes while one connection is stalled and the receiver holds pieces past the gap it
// leaves: they are dropped, the stream resumes from the bytes in order over new connections, and
// the output is the input.
TEST(PipePiecesTest, CutWhilePiecesWaitOutOfOrderResumesWhole) {
  const ScratchDir scratch;
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "--compress" : "raw pieces");
    // Compressed: text in part, so that pieces go out again compressed after the cut.
    const std::string data =
        compress ? WriteKind(scratch, "mixed", 48 << 20) : WriteData(scratch, 48 << 20, 33);
    const std::string out = scratch.File(compress ? "out-compressed" : "out");
    const testsupport::Watchdog watchdog("a cut while reordering", seconds(60));
    int port = 0;
    auto receiver = Receiver({"-q", "--resume", "30", "-o", out}, port);
    int relayPort = 0;
    auto relay = Relay(relayPort, port, {"--stall", "1", "5000"});
    std::vector<std::string> args = {"--streams", "4",  "--resume",
                                     "30",        "-q", "-i",
                                     data,        "-O", "127.0.0.1:" + std::to_string(relayPort)};
    if (compress) {
      args.emplace_back("--compress=1");
    }
    e2e::ToolProcess sender(args, Patient());
    ASSERT_TRUE(AwaitWhileRunning(sender, [&] { return Contains(relay->Stderr(), "stalls"); }))
        << relay->Stderr();
    // Time for the other connections to fill the window past the stalled piece.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(relay->Signal(SIGKILL));
    (void)relay->Wait();
    relay = Relay(relayPort, port, {});
    EXPECT_EQ(sender.Wait(), 0) << sender.Stderr();
    EXPECT_EQ(receiver->Wait(), 0) << receiver->Stderr();
    EXPECT_TRUE(ReadFile(out) == ReadFile(data));
    EXPECT_TRUE(Contains(sender.Stderr(), "resumed at")) << sender.Stderr();
    EXPECT_TRUE(Contains(receiver->Stderr(), "resumed at")) << receiver->Stderr();
  }
}

}  // namespace
