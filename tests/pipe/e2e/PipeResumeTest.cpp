// A stream between two pelora-pipes carries on over a cut in the path: a relay process killed
// and started again, or a link between two network namespaces taken down and up. Every byte
// arrives once and in order and both sides say they resumed; a cut that outlasts --resume fails
// both with what got through, and --resume 0 fails at the cut as a stream always did.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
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
using e2e::Clock;
using e2e::FileSize;
using e2e::FreePort;
using e2e::Listening;
using e2e::Plus;
using e2e::Process;
using e2e::ProcessSetup;
using e2e::ReadFile;
using e2e::WriteData;
using testsupport::ScratchDir;

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kPatience = seconds(40);

// The two ends of the veth pair between the namespaces LinkPath makes: these addresses exist
// only inside them, never on the machine's own interfaces.
constexpr const char* kReceiverAddress = "10.213.0.1";
constexpr const char* kSenderAddress = "10.213.0.2";

ProcessSetup Patient() {
  ProcessSetup setup;
  setup.patience = kPatience;
  return setup;
}

// `text` with the characters a regular expression gives a meaning escaped.
std::string Literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The whole match and the groups of the first line of `says` that "pelora-pipe: " + `pattern`
// matches whole; empty when none does.
std::vector<std::string> Line(const std::string& says, const std::string& pattern) {
  const std::regex whole("pelora-pipe: " + pattern);
  std::istringstream lines(says);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, whole)) {
      std::vector<std::string> groups;
      for (const std::ssub_match& group : match) {
        groups.push_back(group.str());
      }
      return groups;
    }
  }
  return {};
}

bool Says(const std::string& says, const std::string& pattern) {
  return !Line(says, pattern).empty();
}

// How many lines of `says` "pelora-pipe: " + `pattern` matches whole.
int Count(const std::string& says, const std::string& pattern) {
  const std::regex whole("pelora-pipe: " + pattern);
  std::istringstream lines(says);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    count += std::regex_match(line, whole) ? 1 : 0;
  }
  return count;
}

std::uint64_t Number(const std::string& digits) { return digits.empty() ? 0 : std::stoull(digits); }

// Numbers in the lines: a count of bytes, and seconds as the tool prints them.
const char* const kBytes = "([0-9]+)";
const char* const kSeconds = "([0-9]+(\\.[0-9]+)?)";

// The summary notes of a stream resumed once, on both sides: the whole stream, one checksum, and
// no more sent twice than there was.
void ExpectResumedOnceNotes(const std::string& sent, const std::string& received,
                            const std::string& target, const std::string& host,
                            std::uint64_t bytes) {
  const std::string n = kBytes;
  const std::string s = kSeconds;
  const std::vector<std::string> senderNote =
      Line(sent, "stream to " + target + ": " + n + " bytes, stream checksum ([0-9a-f]{16}), " +
                     "resumed 1 time \\(waited " + s + " s, " + n + " bytes sent twice\\)");
  const std::vector<std::string> receiverNote =
      Line(received, "stream from " + host + ": " + n + " bytes, stream checksum ([0-9a-f]{16}), " +
                         "resumed 1 time \\(waited " + s + " s\\)");
  ASSERT_FALSE(senderNote.empty()) << sent;
  ASSERT_FALSE(receiverNote.empty()) << received;
  EXPECT_EQ(Number(senderNote[1]), bytes) << sent;
  EXPECT_EQ(Number(receiverNote[1]), bytes) << received;
  EXPECT_EQ(senderNote[2], receiverNote[2]) << sent << received;
  EXPECT_LE(Number(senderNote[5]), bytes) << sent;
}

// One stream's way from the sender to the receiver, which the test cuts and mends.
class Path {
 public:
  Path() = default;
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;
  virtual ~Path() = default;

  // A receiver (-I) taking `args`, listening when the call returns.
  virtual std::unique_ptr<Process> Receiver(const std::vector<std::string>& args) = 0;
  // A sender (-O) to that receiver, taking `args`.
  virtual std::unique_ptr<Process> Sender(const std::vector<std::string>& args) = 0;
  virtual void Cut() = 0;
  virtual void Mend() = 0;
  // The address the sender connects to and names, and the host the receiver names.
  virtual std::string Target() const = 0;
  virtual std::string SenderHost() const = 0;
  // The options that let both sides notice a cut that nothing reports.
  virtual std::vector<std::string> Liveness() const { return {}; }
};

// A relay process between two peers on loopback; killed, it cuts every connection at once.
class RelayPath : public Path {
 public:
  // The standard output of the receivers started after, instead of /dev/null (the test's
  // descriptor: the receiver gets a copy).
  void ReceiverOutput(int fd) { receiverOut_ = fd; }

  std::unique_ptr<Process> Receiver(const std::vector<std::string>& args) override {
    return Receiver(args, false);
  }

  // With `samePort`, a receiver again on the port of the one before, behind the same relay.
  std::unique_ptr<Process> Receiver(const std::vector<std::string>& args, bool samePort) {
    ProcessSetup setup = Patient();
    setup.out = receiverOut_;
    if (samePort) {
      auto receiver = std::make_unique<e2e::ToolProcess>(
          Plus({"-I", "127.0.0.1:" + std::to_string(receiverPort_)}, args), setup);
      EXPECT_TRUE(AwaitWhileRunning(*receiver, [&] { return Listening(receiverPort_); }))
          << receiver->Stderr();
      return receiver;
    }
    for (int attempt = 0;; ++attempt) {
      receiverPort_ = FreePort();
      auto receiver = std::make_unique<e2e::ToolProcess>(
          Plus({"-I", "127.0.0.1:" + std::to_string(receiverPort_)}, args), setup);
      const bool up = AwaitWhileRunning(*receiver, [&] { return Listening(receiverPort_); });
      if (!up && attempt < 5 && receiver->Stderr().find("in use") != std::string::npos) {
        continue;
      }
      EXPECT_TRUE(up) << receiver->Stderr();
      bool relayUp = false;
      for (int relayAttempt = 0; !relayUp && relayAttempt < 5; ++relayAttempt) {
        relayPort_ = FreePort();
        relayUp = StartRelay();
      }
      EXPECT_TRUE(relayUp) << relay_->Stderr();
      return receiver;
    }
  }

  std::unique_ptr<Process> Sender(const std::vector<std::string>& args) override {
    return std::make_unique<e2e::ToolProcess>(Plus({"-O", Target()}, args), Patient());
  }

  void Cut() override {
    EXPECT_TRUE(relay_->Signal(SIGKILL));
    EXPECT_EQ(relay_->Wait(), e2e::KilledBy(SIGKILL)) << relay_->Stderr();
  }

  // On the same port, which the relay takes with SO_REUSEADDR beside the old connections.
  void Mend() override { EXPECT_TRUE(StartRelay()) << relay_->Stderr(); }

  std::string Target() const override { return "127.0.0.1:" + std::to_string(relayPort_); }
  std::string SenderHost() const override { return "127.0.0.1"; }

 private:
  bool StartRelay() {
    relay_ = std::make_unique<Process>(
        e2e::BuiltCommand(PELORA_PIPE_RELAY_PATH,
                          {std::to_string(relayPort_), std::to_string(receiverPort_), "120"}),
        Patient());
    return AwaitWhileRunning(*relay_, [&] { return Listening(relayPort_); });
  }

  int receiverPort_ = 0;
  int relayPort_ = 0;
  int receiverOut_ = -1;
  std::unique_ptr<Process> relay_;
};

// Two network namespaces of the test's own, joined by a veth pair, one peer in each; the
// sender's end of the link goes down and up. The namespaces go with the object.
class LinkPath : public Path {
 public:
  static constexpr int kPort = 7000;

  LinkPath()
      : ip_(e2e::FindProgram("ip")),
        tag_("pelora-e2e-" + std::to_string(getpid())),
        receiverNs_(tag_ + "-r"),
        senderNs_(tag_ + "-s"),
        senderLink_("plr" + std::to_string(getpid()) + "s") {}
  LinkPath(const LinkPath&) = delete;
  LinkPath& operator=(const LinkPath&) = delete;
  ~LinkPath() override {
    if (made_) {
      (void)Ip({"netns", "delete", receiverNs_});
      (void)Ip({"netns", "delete", senderNs_});
    }
  }

  // Sets the namespaces up; why it cannot be done here, or "" once done.
  std::string Make() {
    if (ip_.empty()) {
      return "needs ip(8) (iproute2) to make network namespaces";
    }
    RemoveStale();
    std::string why;
    if (!Ip({"netns", "add", receiverNs_}, &why)) {
      return "cannot make a network namespace (ip netns add): " + why;
    }
    made_ = true;
    const std::string receiverLink = "plr" + std::to_string(getpid()) + "r";
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", senderNs_},
        {"-n", receiverNs_, "link", "add", receiverLink, "type", "veth", "peer", "name",
         senderLink_, "netns", senderNs_},
        {"-n", receiverNs_, "addr", "add", std::string(kReceiverAddress) + "/24", "dev",
         receiverLink},
        {"-n", senderNs_, "addr", "add", std::string(kSenderAddress) + "/24", "dev", senderLink_},
        {"-n", receiverNs_, "link", "set", receiverLink, "up"},
        {"-n", senderNs_, "link", "set", senderLink_, "up"},
        {"-n", receiverNs_, "link", "set", "lo", "up"},
        {"-n", senderNs_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      if (!Ip(step, &why)) {
        return "cannot set up two network namespaces joined by veth: " + why;
      }
    }
    return "";
  }

  std::unique_ptr<Process> Receiver(const std::vector<std::string>& args) override {
    auto receiver = In(receiverNs_, Plus({"-I", std::to_string(kPort)}, args));
    EXPECT_TRUE(AwaitWhileRunning(*receiver, [&] { return Listening(kPort, receiver->Pid()); }))
        << receiver->Stderr();
    return receiver;
  }

  std::unique_ptr<Process> Sender(const std::vector<std::string>& args) override {
    return In(senderNs_, Plus({"-O", Target()}, args));
  }

  void Cut() override { EXPECT_TRUE(Ip({"-n", senderNs_, "link", "set", senderLink_, "down"})); }
  void Mend() override { EXPECT_TRUE(Ip({"-n", senderNs_, "link", "set", senderLink_, "up"})); }

  std::string Target() const override {
    return std::string(kReceiverAddress) + ":" + std::to_string(kPort);
  }
  std::string SenderHost() const override { return kSenderAddress; }
  // A link down reports nothing: each side notices the other's silence.
  std::vector<std::string> Liveness() const override { return {"--timeout", "1"}; }

 private:
  bool Ip(const std::vector<std::string>& args, std::string* why = nullptr) const {
    Process ip(Plus({ip_}, args), Patient());
    const int status = ip.Wait();
    if (status != 0 && why != nullptr) {
      *why = ip.Stderr().empty() ? "exit status " + std::to_string(status) : ip.Stderr();
    }
    return status == 0;
  }

  std::unique_ptr<Process> In(const std::string& ns, const std::vector<std::string>& args) const {
    return std::make_unique<Process>(Plus({ip_, "netns", "exec", ns}, e2e::ToolCommand(args)),
                                     Patient());
  }

  // The namespaces of runs that were killed before they could remove theirs.
  void RemoveStale() const {
    e2e::Pipe listed = e2e::MakePipe();
    ProcessSetup setup = Patient();
    setup.out = listed.write.Get();
    Process list({ip_, "netns", "list"}, setup);
    listed.write.Reset();
    const std::vector<unsigned char> bytes = e2e::ReadToEnd(listed.read.Get());
    (void)list.Wait();
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    const std::regex ours("(pelora-e2e-([0-9]+)-[rs])( .*)?");
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_match(line, match, ours) && kill(std::stoi(match[2]), 0) != 0 &&
          errno == ESRCH) {
        (void)Ip({"netns", "delete", match[1]});
      }
    }
  }

  std::string ip_;
  std::string tag_;
  std::string receiverNs_;
  std::string senderNs_;
  std::string senderLink_;
  bool made_ = false;
};

enum class CutKind { kRelayRestarted, kLinkDownAndUp };

// The path of `kind`, or none and why it cannot be made here.
std::unique_ptr<Path> MakePath(CutKind kind, std::string* whyNot) {
  if (kind == CutKind::kRelayRestarted) {
    return std::make_unique<RelayPath>();
  }
  auto link = std::make_unique<LinkPath>();
  *whyNot = link->Make();
  return whyNot->empty() ? std::move(link) : nullptr;
}

const char* Name(CutKind kind) {
  return kind == CutKind::kRelayRestarted ? "RelayRestarted" : "LinkDownAndUp";
}

// The input and the receiver's output of one stream, with a length the sender reads at a
// quarter of a second, so that a cut after an eighth lands well inside it.
struct Stream {
  explicit Stream(std::uint32_t seed)
      : bytes(testsupport::Scaled(32 << 20, 8 << 20)),
        input(WriteData(scratch, bytes, seed)),
        output(scratch.File("out")),
        key(e2e::MakeKey(scratch, "key")) {}

  std::vector<std::string> SenderArgs() const {
    return {"-i", input, "-r", std::to_string(bytes / 4)};
  }
  std::vector<std::string> ReceiverArgs() const { return {"-o", output}; }
  std::uint64_t CutAfter() const { return bytes / 8; }

  ScratchDir scratch;
  std::uint64_t bytes;
  std::string input;
  std::string output;
  std::string key;
};

class CutPathTest : public ::testing::Test {
 protected:
  // Skips the test when the path cannot be made here.
  void Make(CutKind kind) {
    std::string whyNot;
    path_ = MakePath(kind, &whyNot);
    if (path_ == nullptr) {
      GTEST_SKIP() << whyNot;
    }
  }
  void TearDown() override { path_.reset(); }

  std::unique_ptr<Path> path_;
};

struct ResumeCase {
  CutKind cut;
  bool key;
  int streams;
};

// Read by GoogleTest, so that the test names stay the same from one build to the next.
void PrintTo(CutKind kind, std::ostream* os) { *os << Name(kind); }
void PrintTo(const ResumeCase& c, std::ostream* os) {
  *os << Name(c.cut) << (c.key ? ", --key" : ", plaintext") << ", --streams " << c.streams;
}

class PipeResumeTest : public CutPathTest, public ::testing::WithParamInterface<ResumeCase> {
 protected:
  void SetUp() override { Make(GetParam().cut); }
};

TEST_P(PipeResumeTest, StreamCarriesOnOverTheCutWithEveryByteOnce) {
  const ResumeCase& c = GetParam();
  const Stream stream(static_cast<std::uint32_t>(c.streams * 2 + (c.key ? 1 : 0)));
  const testsupport::Watchdog watchdog("resume", seconds(100));
  std::vector<std::string> common = Plus({"--resume", "30"}, path_->Liveness());
  if (c.key) {
    common = Plus(common, {"--key", stream.key});
  }
  auto receiver = path_->Receiver(Plus(common, stream.ReceiverArgs()));
  auto sender = path_->Sender(
      Plus(Plus(common, stream.SenderArgs()), {"--streams", std::to_string(c.streams)}));
  ASSERT_TRUE(
      AwaitWhileRunning(*sender, [&] { return FileSize(stream.output) >= stream.CutAfter(); }))
      << sender->Stderr() << receiver->Stderr();
  path_->Cut();
  // Long enough for both sides to notice a silent link (--timeout 1) before it comes back.
  std::this_thread::sleep_for(c.cut == CutKind::kRelayRestarted ? seconds(1) : seconds(3));
  path_->Mend();
  EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
  EXPECT_EQ(receiver->Wait(), 0) << receiver->Stderr();
  EXPECT_EQ(FileSize(stream.output), stream.bytes);
  EXPECT_TRUE(ReadFile(stream.output) == ReadFile(stream.input));

  const std::string target = Literal(path_->Target());
  const std::string host = Literal(path_->SenderHost());
  const std::string n = kBytes;
  const std::string s = kSeconds;
  const std::string sent = sender->Stderr();
  const std::string received = receiver->Stderr();
  EXPECT_TRUE(Says(sent, "connection to " + target + " cut after " + n +
                             " bytes: .+; reconnecting for up to 30 s"))
      << sent;
  EXPECT_TRUE(Says(received, "stream from " + host + " cut after " + n +
                                 " bytes: .+; waiting up to 30 s for the sender to reconnect"))
      << received;
  // Both sides name the same point, and that is past what the receiver had written out.
  const std::vector<std::string> senderResumed =
      Line(sent, "stream to " + target + " resumed at " + n + " bytes after " + s + " s");
  const std::vector<std::string> receiverResumed =
      Line(received, "stream from " + host + " resumed at " + n + " bytes after " + s + " s");
  ASSERT_FALSE(senderResumed.empty()) << sent;
  ASSERT_FALSE(receiverResumed.empty()) << received;
  EXPECT_EQ(Number(senderResumed[1]), Number(receiverResumed[1])) << sent << received;
  EXPECT_GE(Number(receiverResumed[1]), stream.CutAfter()) << received;
  EXPECT_LE(Number(receiverResumed[1]), stream.bytes) << received;
  ExpectResumedOnceNotes(sent, received, target, host, stream.bytes);
}

// Every cut, in plaintext and with --key, over one connection and over four.
std::vector<ResumeCase> ResumeCases() {
  std::vector<ResumeCase> cases;
  for (const CutKind cut : {CutKind::kRelayRestarted, CutKind::kLinkDownAndUp}) {
    for (const bool key : {false, true}) {
      for (const int streams : {1, 4}) {
        cases.push_back({cut, key, streams});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(CutKeyStreams, PipeResumeTest, ::testing::ValuesIn(ResumeCases()),
                         [](const ::testing::TestParamInfo<ResumeCase>& info) {
                           return std::string(Name(info.param.cut)) +
                                  (info.param.key ? "_Key" : "_Plaintext") + "_Streams" +
                                  std::to_string(info.param.streams);
                         });

class PipeResumeOffTest : public CutPathTest, public ::testing::WithParamInterface<CutKind> {
 protected:
  void SetUp() override { Make(GetParam()); }
};

// --resume 0: the cut ends the stream on both sides at once, with what got through, and the
// path is not mended until both have ended.
TEST_P(PipeResumeOffTest, CutFailsBothSidesAtOnce) {
  const Stream stream(20);
  const testsupport::Watchdog watchdog("--resume 0", seconds(100));
  const std::vector<std::string> common = Plus({"--resume", "0"}, path_->Liveness());
  auto receiver = path_->Receiver(Plus(common, stream.ReceiverArgs()));
  auto sender = path_->Sender(Plus(common, stream.SenderArgs()));
  ASSERT_TRUE(
      AwaitWhileRunning(*sender, [&] { return FileSize(stream.output) >= stream.CutAfter(); }))
      << sender->Stderr() << receiver->Stderr();
  path_->Cut();
  EXPECT_EQ(sender->Wait(), 1) << sender->Stderr();
  EXPECT_EQ(receiver->Wait(), 1) << receiver->Stderr();
  path_->Mend();
  const std::string sent = sender->Stderr();
  const std::string received = receiver->Stderr();
  for (const std::string* says : {&sent, &received}) {
    EXPECT_EQ(says->find("reconnect"), std::string::npos) << *says;
    EXPECT_EQ(says->find("resumed"), std::string::npos) << *says;
  }
  EXPECT_NE(sent.find(path_->Target()), std::string::npos) << sent;
  const std::vector<std::string> ended =
      Line(received, "stream ended after ([0-9]+) bytes without its end record.*");
  ASSERT_FALSE(ended.empty()) << received;
  EXPECT_EQ(Number(ended[1]), FileSize(stream.output)) << received;
  const std::string got = ReadFile(stream.output);
  EXPECT_TRUE(got == ReadFile(stream.input).substr(0, got.size()));
}

INSTANTIATE_TEST_SUITE_P(Cut, PipeResumeOffTest,
                         ::testing::Values(CutKind::kRelayRestarted, CutKind::kLinkDownAndUp),
                         [](const ::testing::TestParamInfo<CutKind>& info) {
                           return std::string(Name(info.param));
                         });

// The relay killed and not started again: after --resume 2 both give up, and the receiver's
// output is exactly the part it says arrived.
TEST(PipeResumeOutlastedTest, CutLongerThanResumeFailsBothWithWhatGotThrough) {
  struct Case {
    const char* name;
    bool key;
    int streams;
  } const cases[] = {
      {"plaintext, one connection", false, 1},
      {"--key, four connections", true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::Watchdog watchdog(c.name, seconds(100));
    const Stream stream(30);
    RelayPath path;
    std::vector<std::string> common{"--resume", "2"};
    if (c.key) {
      common = Plus(common, {"--key", stream.key});
    }
    auto receiver = path.Receiver(Plus(common, stream.ReceiverArgs()));
    auto sender = path.Sender(
        Plus(Plus(common, stream.SenderArgs()), {"--streams", std::to_string(c.streams)}));
    EXPECT_TRUE(
        AwaitWhileRunning(*sender, [&] { return FileSize(stream.output) >= stream.CutAfter(); }))
        << sender->Stderr() << receiver->Stderr();
    path.Cut();
    EXPECT_EQ(sender->Wait(), 1) << sender->Stderr();
    EXPECT_EQ(receiver->Wait(), 1) << receiver->Stderr();

    const std::string target = Literal(path.Target());
    const std::string host = Literal(path.SenderHost());
    const std::string sent = sender->Stderr();
    const std::string received = receiver->Stderr();
    EXPECT_TRUE(Says(sent, "connection to " + target +
                               " cut after [0-9]+ bytes: .+; reconnecting for up to 2 s"))
        << sent;
    EXPECT_TRUE(Says(received, "stream from " + host +
                                   " cut after [0-9]+ bytes: .+; waiting "
                                   "up to 2 s for the sender to reconnect"))
        << received;
    const std::vector<std::string> gaveUp =
        Line(sent, "stream to " + target +
                       " cut and not resumed within 2 s \\(([0-9]+) bytes "
                       "confirmed by the receiver\\): .+");
    const std::vector<std::string> ended = Line(
        received, "stream from " + host + " cut after ([0-9]+) bytes and not resumed within 2 s");
    EXPECT_FALSE(gaveUp.empty()) << sent;
    EXPECT_FALSE(ended.empty()) << received;
    if (gaveUp.empty() || ended.empty()) {
      continue;
    }
    const std::uint64_t arrived = Number(ended[1]);
    EXPECT_GE(arrived, stream.CutAfter()) << received;
    EXPECT_LE(Number(gaveUp[1]), arrived) << sent << received;
    const std::string got = ReadFile(stream.output);
    EXPECT_EQ(got.size(), arrived);
    EXPECT_TRUE(got == ReadFile(stream.input).substr(0, arrived));
    EXPECT_EQ(sent.find("resumed at"), std::string::npos) << sent;
    EXPECT_EQ(received.find("resumed at"), std::string::npos) << received;
  }
}

// A receiver killed takes its stream with it: the sender, reconnecting to nothing or to a fresh
// receiver on the same port, fails within --resume, and the fresh one writes none of it.
TEST(PipeResumeDeadReceiverTest, SenderGivesUpOnAKilledReceiverWithinResume) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "a fresh receiver on the port" : "nothing on the port");
    const testsupport::Watchdog watchdog("killed receiver", seconds(100));
    const Stream stream(40);
    const std::vector<std::string> common{"--resume", "3"};
    RelayPath path;  // its relay stays up: the receiver behind it is what goes
    auto receiver = path.Receiver(Plus(common, stream.ReceiverArgs()));
    auto sender = path.Sender(Plus(common, stream.SenderArgs()));
    EXPECT_TRUE(
        AwaitWhileRunning(*sender, [&] { return FileSize(stream.output) >= stream.CutAfter(); }))
        << sender->Stderr() << receiver->Stderr();
    receiver->Signal(SIGKILL);
    EXPECT_EQ(receiver->Wait(), e2e::KilledBy(SIGKILL));
    std::unique_ptr<Process> next;
    const std::string nextOutput = stream.scratch.File("fresh");
    if (fresh) {
      next = path.Receiver(Plus(common, {"-o", nextOutput}), /*samePort=*/true);
    }
    EXPECT_EQ(sender->Wait(), 1) << sender->Stderr();
    EXPECT_NE(sender->Stderr().find(path.Target()), std::string::npos) << sender->Stderr();
    if (next != nullptr) {
      EXPECT_EQ(FileSize(nextOutput), 0U) << next->Stderr();
      next->Signal(SIGTERM);
      (void)next->Wait();
    }
  }
}

// A receiver listening on a free port of 127.0.0.1, which `port` names.
std::unique_ptr<Process> DirectReceiver(const std::vector<std::string>& args, int& port) {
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

// A hop on loopback, in the test's own thread, that resets one connection through it part way
// and passes every other one, later ones included, unchanged: the sender and the receiver each
// see a reset on that connection alone while the others of the stream keep flowing.
class ResettingRelay {
 public:
  // Resets connection number `victim` (0 for the first accepted) once `after` bytes of the
  // sender's have passed on it. With `atEnd`, every connection whose sender ends its side is
  // reset on the receiver's instead of ended: the cut after the last word.
  ResettingRelay(int receiverPort, std::size_t victim, std::uint64_t after, bool atEnd = false)
      : listen_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        receiverPort_(receiverPort),
        victim_(victim),
        after_(after),
        atEnd_(atEnd) {
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listen_, 64), 0);
    EXPECT_EQ(getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ResettingRelay(const ResettingRelay&) = delete;
  ResettingRelay& operator=(const ResettingRelay&) = delete;
  ~ResettingRelay() {
    stop_.store(true);
    thread_.join();
    close(listen_);
  }

  int Port() const { return port_; }
  std::size_t Accepted() const { return accepted_.load(); }
  int Resets() const { return resets_.load(); }

 private:
  static sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }

  // A zero linger makes the close send a reset rather than the end of the stream.
  static void Reset(int fd) {
    const linger abort{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
  }

  void Run() {
    const auto deadline = Clock::now() + kPatience * 2;
    std::vector<std::thread> forwarders;
    while (!stop_.load() && Clock::now() < deadline) {
      pollfd waiting{listen_, POLLIN, 0};
      if (poll(&waiting, 1, 50) <= 0) {
        continue;
      }
      const int from = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (from < 0) {
        continue;
      }
      const std::size_t index = accepted_.fetch_add(1);
      forwarders.emplace_back([this, from, index, deadline] {
        Forward(from, index == victim_ ? after_ : UINT64_MAX, deadline);
      });
    }
    for (std::thread& forwarder : forwarders) {
      forwarder.join();
    }
  }

  // Sends all of `n` bytes, with a bound: a peer that stops reading must not hold the test.
  bool SendAll(int sink, const unsigned char* data, std::size_t n,
               Clock::time_point deadline) const {
    for (std::size_t done = 0; done < n;) {
      const ssize_t put = send(sink, data + done, n - done, MSG_NOSIGNAL);
      if (put > 0) {
        done += static_cast<std::size_t>(put);
      } else if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) &&
                 !stop_.load() && Clock::now() < deadline) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }

  void Forward(int from, std::uint64_t resetAfter, Clock::time_point deadline) {
    const int to = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(receiverPort_);
    if (to < 0 || connect(to, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      Reset(from);
      if (to >= 0) {
        close(to);
      }
      return;
    }
    const timeval slice{0, 200 * 1000};
    for (const int fd : {from, to}) {
      (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    }
    std::vector<unsigned char> buffer(1 << 16);
    std::uint64_t forwarded = 0;  // of the sender's bytes
    bool open[2] = {true, true};
    bool broken = false;
    while ((open[0] || open[1]) && !broken && !stop_.load() && Clock::now() < deadline) {
      pollfd fds[2] = {{from, static_cast<short>(open[0] ? POLLIN : 0), 0},
                       {to, static_cast<short>(open[1] ? POLLIN : 0), 0}};
      if (poll(fds, 2, 50) <= 0) {
        continue;
      }
      for (int side = 0; side < 2 && !broken; ++side) {
        if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        const int source = side == 0 ? from : to;
        const int sink = side == 0 ? to : from;
        std::size_t want = buffer.size();
        if (side == 0) {
          want = static_cast<std::size_t>(std::min<std::uint64_t>(want, resetAfter - forwarded));
        }
        const ssize_t got = read(source, buffer.data(), want);
        if (got < 0 && errno == EINTR) {
          continue;
        }
        if (got == 0 && side == 0 && atEnd_) {
          resets_.fetch_add(1);
          broken = true;
          continue;
        }
        if (got == 0) {
          shutdown(sink, SHUT_WR);
          open[side] = false;
          continue;
        }
        // A reset on one side goes on to the other, as through a real hop.
        if (got < 0 || !SendAll(sink, buffer.data(), static_cast<std::size_t>(got), deadline)) {
          broken = true;
          continue;
        }
        if (side == 0) {
          forwarded += static_cast<std::uint64_t>(got);
          if (forwarded >= resetAfter) {
            resets_.fetch_add(1);
            broken = true;
          }
        }
      }
    }
    if (broken) {
      Reset(from);
      Reset(to);
    } else {
      close(from);
      close(to);
    }
  }

  int listen_;
  int receiverPort_;
  std::size_t victim_;
  std::uint64_t after_;
  bool atEnd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<int> resets_{0};
  std::thread thread_;
};

class PipeResumeOneConnectionTest : public ::testing::TestWithParam<bool> {};

// One of four connections reset a quarter of the way into its share while the other three carry
// on: the stream is resumed once, on every connection, and nothing is lost or written twice.
TEST_P(PipeResumeOneConnectionTest, ResetOfOneConnectionResumesTheWholeStreamOnce) {
  const bool key = GetParam();
  constexpr int kStreams = 4;
  const Stream stream(key ? 51 : 50);
  const testsupport::Watchdog watchdog("one connection reset", seconds(100));
  std::vector<std::string> common{"--resume", "30"};
  if (key) {
    common = Plus(common, {"--key", stream.key});
  }
  int receiverPort = 0;
  auto receiver = DirectReceiver(Plus(common, stream.ReceiverArgs()), receiverPort);
  ASSERT_TRUE(Listening(receiverPort)) << receiver->Stderr();
  // The second connection, each of which carries about a quarter of the stream.
  const ResettingRelay relay(receiverPort, 1, stream.bytes / 16);
  const std::string target = "127.0.0.1:" + std::to_string(relay.Port());
  auto sender = std::make_unique<e2e::ToolProcess>(
      Plus(Plus({"-O", target, "--streams", std::to_string(kStreams)}, common),
           stream.SenderArgs()),
      Patient());
  EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
  EXPECT_EQ(receiver->Wait(), 0) << receiver->Stderr();
  EXPECT_EQ(relay.Resets(), 1);
  // The first connections and, after the reset, all of them again.
  EXPECT_GE(relay.Accepted(), 2U * kStreams);
  EXPECT_EQ(FileSize(stream.output), stream.bytes);
  EXPECT_TRUE(ReadFile(stream.output) == ReadFile(stream.input));

  const std::string to = Literal(target);
  const std::string host = Literal("127.0.0.1");
  const std::string n = kBytes;
  const std::string s = kSeconds;
  const std::string sent = sender->Stderr();
  const std::string received = receiver->Stderr();
  EXPECT_EQ(Count(sent, "connection to " + to + " cut after " + n +
                            " bytes: .+; reconnecting for up to 30 s"),
            1)
      << sent;
  EXPECT_EQ(Count(received, "stream from " + host + " cut after " + n +
                                " bytes: .+; waiting up to 30 s for the sender to reconnect"),
            1)
      << received;
  const std::string senderResumed =
      "stream to " + to + " resumed at " + n + " bytes after " + s + " s";
  const std::string receiverResumed =
      "stream from " + host + " resumed at " + n + " bytes after " + s + " s";
  EXPECT_EQ(Count(sent, senderResumed), 1) << sent;
  EXPECT_EQ(Count(received, receiverResumed), 1) << received;
  const std::vector<std::string> senderAt = Line(sent, senderResumed);
  const std::vector<std::string> receiverAt = Line(received, receiverResumed);
  ASSERT_FALSE(senderAt.empty()) << sent;
  ASSERT_FALSE(receiverAt.empty()) << received;
  EXPECT_EQ(Number(senderAt[1]), Number(receiverAt[1])) << sent << received;
  EXPECT_LT(Number(receiverAt[1]), stream.bytes) << received;
  ExpectResumedOnceNotes(sent, received, to, host, stream.bytes);
}

INSTANTIATE_TEST_SUITE_P(Key, PipeResumeOneConnectionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Key" : "Plaintext");
                         });

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A receiver that falls still after the cut (stopped: its system still takes the connections)
// or is gone with the path: the sender's every wait after the cut (connecting, the handshake,
// the answer) ends within --resume, and its message names the limits as they were given.
TEST(PipeResumeWaitsTest, SenderGivesUpWithinResumeWhateverItWaitsFor) {
  struct Case {
    const char* name;
    bool key;
    int streams;
    bool killed;       // receiver and relay gone: every connection is refused
    const char* last;  // what the sender's last attempt met
  } const cases[] = {
      {"stopped, plaintext", false, 1, false,
       "the receiver at .+ took the connection but did "
       "not answer"},
      {"stopped, --key, four connections", true, 4, false,
       "the receiver at .+ took the connection but did not answer"},
      {"killed", false, 1, true, "cannot connect to .+ \\(gave up after 3 s\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::Watchdog watchdog(c.name, seconds(60));
    const Stream stream(60);
    RelayPath path;
    std::vector<std::string> common{"--resume", "3", "--timeout", "1"};
    if (c.key) {
      common = Plus(common, {"--key", stream.key});
    }
    auto receiver = path.Receiver(Plus(common, stream.ReceiverArgs()));
    auto sender = path.Sender(
        Plus(Plus(common, stream.SenderArgs()), {"--streams", std::to_string(c.streams)}));
    ASSERT_TRUE(
        AwaitWhileRunning(*sender, [&] { return FileSize(stream.output) >= stream.CutAfter(); }))
        << sender->Stderr() << receiver->Stderr();
    const auto start = Clock::now();
    if (c.killed) {
      EXPECT_TRUE(receiver->Signal(SIGKILL));
      path.Cut();
    } else {
      EXPECT_TRUE(receiver->Signal(SIGSTOP));
    }
    EXPECT_EQ(sender->Wait(), 1) << sender->Stderr();
    // --timeout and --resume with room for a loaded machine; the set-up's own limit is 30 s.
    EXPECT_LT(SecondsSince(start), 12.0) << sender->Stderr();
    EXPECT_TRUE(receiver->Signal(SIGKILL));
    (void)receiver->Wait();
    const std::string sent = sender->Stderr();
    EXPECT_TRUE(Says(sent, "stream to " + Literal(path.Target()) +
                               " cut and not resumed within 3 s \\([0-9]+ bytes confirmed by "
                               "the receiver\\): " +
                               c.last))
        << sent;
  }
}

// A receiver whose sink is stalled, and its ring full, answers a rejoin at once and keeps the
// sender alive with its keepalives for longer than the sender's --timeout; once the sink
// moves again the stream ends whole.
TEST(PipeResumeWaitsTest, RejoinIsAnsweredWhileTheSinkIsStalled) {
  const testsupport::Watchdog watchdog("stalled sink", seconds(60));
  const ScratchDir scratch;
  const std::uint64_t bytes = 8 << 20;
  const std::string input = WriteData(scratch, bytes, 61);
  const std::vector<std::string> common{"--resume", "4",  "--timeout", "2",
                                        "-m",       "1M", "-s",        "128k"};
  e2e::Pipe sink = e2e::MakePipe();
  RelayPath path;
  path.ReceiverOutput(sink.write.Get());
  auto receiver = path.Receiver(common);
  sink.write.Reset();
  auto sender = path.Sender(Plus(common, {"-i", input, "--streams", "4"}));
  std::this_thread::sleep_for(milliseconds(1500));  // the rings fill
  path.Cut();
  path.Mend();
  // Longer than --resume and --timeout both.
  std::this_thread::sleep_for(seconds(7));
  EXPECT_TRUE(sender->Running()) << sender->Stderr();
  const std::vector<unsigned char> got = e2e::ReadToEnd(sink.read.Get());
  EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
  EXPECT_EQ(receiver->Wait(), 0) << receiver->Stderr();
  EXPECT_TRUE(std::string(got.begin(), got.end()) == ReadFile(input));

  const std::string n = kBytes;
  const std::string s = kSeconds;
  const std::string sent = sender->Stderr();
  const std::string received = receiver->Stderr();
  const std::vector<std::string> senderResumed =
      Line(sent,
           "stream to " + Literal(path.Target()) + " resumed at " + n + " bytes after " + s + " s");
  const std::vector<std::string> receiverResumed =
      Line(received, R"(stream from 127\.0\.0\.1 resumed at )" + n + " bytes after " + s + " s");
  ASSERT_FALSE(senderResumed.empty()) << sent;
  ASSERT_FALSE(receiverResumed.empty()) << received;
  EXPECT_EQ(senderResumed[1], receiverResumed[1]) << sent << received;
  // Answered while the sink was still stalled, not when it moved again.
  EXPECT_LT(std::stod(senderResumed[2]), 4.0) << sent;
  ExpectResumedOnceNotes(sent, received, Literal(path.Target()), R"(127\.0\.0\.1)", bytes);
}

// The path cut just after the sender had the confirmation: the sender ends with success, and
// the receiver, whose outputs have every byte, waits a few seconds for a sender that may
// rejoin to hear it, not --resume, and ends with success too.
TEST(PipeResumeWaitsTest, CutAfterTheConfirmationHoldsTheReceiverBriefly) {
  const testsupport::Watchdog watchdog("cut after the confirmation", seconds(60));
  const Stream stream(62);
  const std::vector<std::string> common{"--resume", "30"};
  int receiverPort = 0;
  auto receiver = DirectReceiver(Plus(common, stream.ReceiverArgs()), receiverPort);
  ASSERT_TRUE(Listening(receiverPort)) << receiver->Stderr();
  const ResettingRelay relay(receiverPort, SIZE_MAX, UINT64_MAX, /*atEnd=*/true);
  auto sender = std::make_unique<e2e::ToolProcess>(
      Plus(Plus({"-O", "127.0.0.1:" + std::to_string(relay.Port()), "--streams", "2"}, common),
           {"-i", stream.input}),
      Patient());
  EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
  const auto ended = Clock::now();
  EXPECT_EQ(receiver->Wait(), 0) << receiver->Stderr();
  EXPECT_LT(SecondsSince(ended), 15.0) << receiver->Stderr();
  EXPECT_GE(relay.Resets(), 1);
  EXPECT_TRUE(ReadFile(stream.output) == ReadFile(stream.input));
  const std::string received = receiver->Stderr();
  EXPECT_TRUE(Says(received, "stream from 127\\.0\\.0\\.1 cut after " +
                                 std::to_string(stream.bytes) +
                                 " bytes: the connection broke after the confirmation went out; "
                                 "waiting up to 5 s for the sender to reconnect"))
      << received;
  EXPECT_TRUE(Says(received, "stream from 127\\.0\\.0\\.1: all " + std::to_string(stream.bytes) +
                                 " bytes written; the sender did not reconnect within 5 s and "
                                 "may not have the confirmation"))
      << received;
}

}  // namespace
