// Over a long path, pelora-pipe says once on each side when the kernel's buffer limits keep
// the connections slow, and never on loopback. The long path is two network namespaces of the
// test's own, joined by tun devices and a wire in this program that delays every packet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "support/Loopback.h"
#include "support/ToolProcess.h"

namespace {

using e2e::Plus;
using e2e::Process;
using e2e::ProcessSetup;
using e2e::ReadFile;
using e2e::WriteData;
using testsupport::ScratchDir;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kPatience = seconds(40);
// Each way: a round trip of 100 ms.
constexpr auto kOneWay = milliseconds(50);

// Runs `argv` to its end: its exit status.
int Run(const std::vector<std::string>& argv) {
  ProcessSetup setup;
  setup.patience = kPatience;
  return Process(argv, setup).Wait();
}

// A tun device named `name` made inside namespace `ns` (by a thread that enters it); its
// descriptor, -1 on failure.
int MakeTun(const std::string& ns, const std::string& name) {
  int fd = -1;
  std::thread([&] {
    const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
      if (nsFd >= 0) {
        close(nsFd);
      }
      return;
    }
    close(nsFd);
    fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (fd >= 0 && ioctl(fd, TUNSETIFF, &request) != 0) {
      close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

// Two namespaces, A (10.211.N.1) and B (.2), and a thread that passes every packet between
// their tun devices kOneWay late. Everything is removed with the object.
class LongPath {
 public:
  LongPath() {
    const std::string tag = "plrpath-" + std::to_string(getpid());
    a_ = tag + "-a";
    b_ = tag + "-b";
    const std::string net = "10.211." + std::to_string(getpid() % 250 + 1);
    addressA_ = net + ".1";
    addressB_ = net + ".2";
    if (Run({"ip", "netns", "add", a_}) != 0) {
      why_ = "network namespaces are refused here";
      return;
    }
    made_.push_back(a_);
    if (Run({"ip", "netns", "add", b_}) != 0) {
      why_ = "network namespaces are refused here";
      return;
    }
    made_.push_back(b_);
    tuns_[0] = MakeTun(a_, "plrp");
    tuns_[1] = MakeTun(b_, "plrp");
    if (tuns_[0] < 0 || tuns_[1] < 0) {
      why_ = "no tun device (/dev/net/tun) in a namespace";
      return;
    }
    for (const auto& [ns, address] : {std::pair{a_, addressA_}, std::pair{b_, addressB_}}) {
      if (Run({"ip", "-n", ns, "link", "set", "lo", "up"}) != 0 ||
          Run({"ip", "-n", ns, "addr", "add", address + "/24", "dev", "plrp"}) != 0 ||
          Run({"ip", "-n", ns, "link", "set", "plrp", "up"}) != 0) {
        why_ = "cannot set up the namespaces' devices";
        return;
      }
    }
    wire_ = std::thread([this] { Carry(); });
  }
  LongPath(const LongPath&) = delete;
  LongPath& operator=(const LongPath&) = delete;
  ~LongPath() {
    stop_.store(true);
    if (wire_.joinable()) {
      wire_.join();
    }
    for (const int fd : tuns_) {
      if (fd >= 0) {
        close(fd);
      }
    }
    for (const std::string& ns : made_) {
      Run({"ip", "netns", "del", ns});
    }
  }

  // Empty when the path is up, else why not.
  const std::string& Why() const { return why_; }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }
  const std::string& AddressA() const { return addressA_; }
  const std::string& AddressB() const { return addressB_; }
  // Sets sysctl `setting` to `value` in both namespaces.
  bool Set(const std::string& setting, const std::string& value) const {
    return Run({"ip", "netns", "exec", a_, "sysctl", "-w", setting + "=" + value}) == 0 &&
           Run({"ip", "netns", "exec", b_, "sysctl", "-w", setting + "=" + value}) == 0;
  }

 private:
  struct Packet {
    Clock::time_point due;
    std::vector<char> bytes;
  };

  void Carry() {
    std::array<std::deque<Packet>, 2> queues;  // [k]: read from tuns_[k], for the other one
    std::vector<char> buffer(65536);
    while (!stop_.load()) {
      const auto now = Clock::now();
      int waitMs = 5;
      for (std::size_t k = 0; k < 2; ++k) {
        while (!queues[k].empty() && queues[k].front().due <= now) {
          const auto& bytes = queues[k].front().bytes;
          (void)!write(tuns_[1 - k], bytes.data(), bytes.size());
          queues[k].pop_front();
        }
        if (!queues[k].empty()) {
          const auto left = std::chrono::ceil<milliseconds>(queues[k].front().due - now).count();
          waitMs = std::min<int>(waitMs, static_cast<int>(std::max<long long>(left, 0)));
        }
      }
      std::array<pollfd, 2> ready{{{tuns_[0], POLLIN, 0}, {tuns_[1], POLLIN, 0}}};
      if (poll(ready.data(), ready.size(), waitMs) <= 0) {
        continue;
      }
      for (std::size_t k = 0; k < 2; ++k) {
        for (;;) {
          const ssize_t n = read(tuns_[k], buffer.data(), buffer.size());
          if (n <= 0) {
            break;
          }
          queues[k].push_back(Packet{Clock::now() + kOneWay,
                                     std::vector<char>(buffer.begin(), buffer.begin() + n)});
        }
      }
    }
  }

  std::string a_, b_, addressA_, addressB_, why_;
  std::vector<std::string> made_;
  std::array<int, 2> tuns_{{-1, -1}};
  std::atomic<bool> stop_{false};
  std::thread wire_;
};

// The tool's command line with `args` inside namespace `ns` (empty: the test's own).
std::vector<std::string> InNamespace(const std::string& ns, const std::vector<std::string>& args) {
  return ns.empty() ? e2e::ToolCommand(args)
                    : Plus({"ip", "netns", "exec", ns}, e2e::ToolCommand(args));
}

// How often `needle` occurs in `text`.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// The established TCP connections on local port `port` in the network namespace of `pid`.
int Established(pid_t pid, int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  int n = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      n += state == "01" && local.size() >= 5 && local.substr(local.size() - 5) == hex ? 1 : 0;
    }
  }
  return n;
}

struct Sent {
  int sender = -1;
  int receiver = -1;
  std::string senderErr, receiverErr;
  bool same = false;
  int connections = 0;  // the most seen established at once on the receiver's port
};

// Sends `data` from namespace `from` to HOST:PORT, received in namespace `to` listening on
// `port`, and watches for `expected` connections (0: does not watch).
Sent Send(const ScratchDir& scratch, const std::string& data, const std::string& from,
          const std::string& to, const std::string& host, int port, int expected,
          const std::vector<std::string>& more) {
  const std::string out = scratch.File("out-" + std::to_string(port));
  const e2e::Fd output = e2e::OpenFile(out, O_WRONLY | O_CREAT | O_TRUNC);
  const e2e::Fd input = e2e::OpenFile(data, O_RDONLY);
  ProcessSetup rx;
  rx.out = output.Get();
  rx.patience = kPatience;
  Process receiver(InNamespace(to, {"-q", "-I", std::to_string(port)}), rx);
  ProcessSetup tx;
  tx.in = input.Get();
  tx.patience = kPatience;
  Process sender(
      InNamespace(
          from,
          Plus({"-q", "--connect-retry", "20", "-O", host + ":" + std::to_string(port)}, more)),
      tx);
  Sent sent;
  // The connections come one round trip after another and stay until the end of the stream.
  if (expected > 0) {
    e2e::AwaitWhileRunning(
        sender,
        [&] {
          sent.connections = std::max(sent.connections, Established(receiver.Pid(), port));
          return sent.connections >= expected;
        },
        seconds(20));
  }
  sent.sender = sender.Wait();
  sent.receiver = receiver.Wait();
  sent.senderErr = sender.Stderr();
  sent.receiverErr = receiver.Stderr();
  sent.same = ReadFile(out) == ReadFile(data);
  return sent;
}

TEST(PipeNetPathTest, CappedBuffersAreSaidOnceOverALongPathAndNeverOnLoopback) {
  if (geteuid() != 0 || e2e::FindProgram("ip").empty() || e2e::FindProgram("sysctl").empty()) {
    GTEST_SKIP() << "needs root, ip and sysctl (network namespaces of its own)";
  }
  LongPath path;
  if (!path.Why().empty()) {
    GTEST_SKIP() << path.Why();
  }
  // Autotuning's limit at 1 MiB in both namespaces. A fixed buffer (net.core.wmem_max and
  // rmem_max, the host's) must stay below what 100 ms needs at 1 Gbit/s on one connection.
  ASSERT_TRUE(path.Set("net.ipv4.tcp_wmem", "4096 16384 1048576"));
  ASSERT_TRUE(path.Set("net.ipv4.tcp_rmem", "4096 131072 1048576"));
  for (const char* limit : {"/proc/sys/net/core/wmem_max", "/proc/sys/net/core/rmem_max"}) {
    if (std::strtoull(ReadFile(limit).c_str(), nullptr, 10) >= 12'000'000) {
      GTEST_SKIP() << limit << " allows buffers for 1 Gbit/s over 100 ms here";
    }
  }
  ScratchDir scratch;
  const std::string data = WriteData(scratch, 2 << 20, 27);

  // The same limits on loopback, inside namespace A.
  const Sent near =
      Send(scratch, data, path.A(), path.A(), "127.0.0.1", 9302, 0, {"--streams", "1"});
  EXPECT_EQ(near.sender, 0) << near.senderErr;
  EXPECT_EQ(near.receiver, 0) << near.receiverErr;
  EXPECT_TRUE(near.same);
  EXPECT_EQ(near.senderErr, "");
  EXPECT_EQ(near.receiverErr, "");

  const Sent far =
      Send(scratch, data, path.A(), path.B(), path.AddressB(), 9301, 1, {"--streams", "1"});
  EXPECT_EQ(far.sender, 0) << far.senderErr;
  EXPECT_EQ(far.receiver, 0) << far.receiverErr;
  EXPECT_TRUE(far.same);
  EXPECT_EQ(Count(far.senderErr, "net.ipv4.tcp_wmem='4096 16384 33554432'"), 1) << far.senderErr;
  EXPECT_EQ(Count(far.senderErr, "pelora-pipe: the kernel caps TCP send buffers"), 1)
      << far.senderErr;
  EXPECT_NE(far.senderErr.find("ms path to " + path.AddressB() + ":9301"), std::string::npos)
      << far.senderErr;
  EXPECT_EQ(Count(far.receiverErr, "pelora-pipe: the kernel caps TCP receive buffers"), 1)
      << far.receiverErr;
  EXPECT_EQ(Count(far.receiverErr, "net.ipv4.tcp_rmem='4096 131072 33554432'"), 1)
      << far.receiverErr;
  EXPECT_NE(far.receiverErr.find("ms path from " + path.AddressA() + ";"), std::string::npos)
      << far.receiverErr;

  EXPECT_EQ(far.connections, 1);

  // Left to choose, the sender opens as many connections as the limits let the path need.
  const Sent wide = Send(scratch, data, path.A(), path.B(), path.AddressB(), 9303, 16, {});
  EXPECT_EQ(wide.sender, 0) << wide.senderErr;
  EXPECT_EQ(wide.receiver, 0) << wide.receiverErr;
  EXPECT_TRUE(wide.same);
  EXPECT_EQ(wide.connections, 16);
}

}  // namespace
