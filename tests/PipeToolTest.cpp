// Drives the pelora-pipe binary through pipes and files, as a shell pipeline would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"

#ifndef PELORA_PIPE_PATH
#error "PELORA_PIPE_PATH must name the pelora-pipe binary"
#endif
// The emulator's command line, each word a string literal followed by a comma, for a cross
// build; empty otherwise.
#ifndef PELORA_PIPE_LAUNCHER
#define PELORA_PIPE_LAUNCHER
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with predefined macros and Clang through __has_feature, so both
// branches set one flag. The two tests that depend on the size of the address space or of memory
// skip themselves when it is defined.
#define PIPE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PIPE_TEST_SANITIZED 1
#endif
#endif

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Bound on every wait for the tool: a hang fails the test instead of stalling CI.
constexpr auto kPatience = std::chrono::seconds(30);

using testsupport::Watchdog;

// Sole owner of a descriptor, with -1 for none. The declared move operations suppress copying, so
// two objects cannot close the same number.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    // Release() runs before Reset() looks at fd_, so a self-move finds -1 there, closes nothing
    // and stores the descriptor back.
    Reset(other.Release());
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  // Without an argument this closes early. The tests rely on that to send an end of file or a
  // broken pipe at a chosen moment, long before the scope ends.
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe MakePipe() {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  // Close-on-exec keeps the test's pipe ends out of the tool. If the tool inherited the write end
  // of its own input, that input would never reach its end. The copies that dup2() makes in the
  // child do not carry the flag.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return {Fd(fds[0]), Fd(fds[1])};
}

Fd OpenFile(const char* path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << path << ": " << std::strerror(errno);
  }
  return Fd(fd);
}

// A file that disappears with the object.
class TempFile {
 public:
  // mkstemp() fills in the X's, so the name has to be a writable array. The descriptor is closed
  // at once and just the path is kept: readers and writers open the file again by name.
  TempFile() {
    char name[] = "/tmp/pelora-pipe-test-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    close(fd);
    path_ = name;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }
  // Opens the file afresh at each call and returns what it holds at that moment, so the text of a
  // running tool may still be partial.
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Write(const std::vector<unsigned char>& bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::string path_;
};

// One run of the tool. Its standard error goes to a file, read after the exit.
class Tool {
 public:
  // The descriptors are borrowed. The caller still owns them and closes its own copies once the
  // tool has started. An addressSpace of 0 sets no limit.
  struct Io {
    int in = -1;   // -1: /dev/null
    int out = -1;  // -1: /dev/null
    rlim_t addressSpace = 0;
  };

  Tool(const std::vector<std::string>& args, Io io) {
    // An ignored signal stays ignored across fork and exec, so the tool also starts with SIGPIPE
    // ignored and gets EPIPE from a write to a closed pipe, unless it changes that itself.
    signal(SIGPIPE, SIG_IGN);  // a tool that quits early shows as EPIPE in the feeder
    Fd devNull = OpenFile("/dev/null", O_RDWR);
    const int in = io.in >= 0 ? io.in : devNull.Get();
    const int out = io.out >= 0 ? io.out : devNull.Get();
    Fd err = OpenFile(stderr_.Path().c_str(), O_WRONLY | O_TRUNC);
    // The launcher macro expands to nothing or to words that each bring their own comma, so the
    // list holds the tool's path alone or the emulator's words followed by that path.
    std::vector<std::string> argv{PELORA_PIPE_LAUNCHER PELORA_PIPE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (std::string& a : argv) {
      // These pointers lead into the strings of argv, which must not change until the exec. They
      // are collected before the fork because the child may not allocate memory.
      cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {  // only async-signal-safe calls until exec
      // Set in the child, the limit leaves the test process alone and carries over to the program
      // that exec starts.
      if (io.addressSpace != 0) {
        const rlimit limit{io.addressSpace, io.addressSpace};
        setrlimit(RLIMIT_AS, &limit);
      }
      if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err.Get(), 2) < 0) {
        _exit(126);
      }
      execv(cargv[0], cargv.data());
      // Reached when execv() fails. Wait() then reports 127, and 126 for a failed redirection, so
      // neither looks like the 0, 1 or 2 that the tests expect.
      _exit(127);
    }
    EXPECT_GT(pid_, 0) << std::strerror(errno);
  }

  // A failed ASSERT leaves a test with the tool still running, so it is killed and reaped here.
  // After a successful Wait() the process number may belong to another process, hence the check of
  // exited_. The body runs before stderr_ is destroyed, so the file outlives the process.
  ~Tool() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t Pid() const { return pid_; }

  // The exit status, or 1000 + N when killed by signal N; -1 (and a failure) on a timeout.
  int Wait(std::chrono::milliseconds patience = kPatience) {
    // Polls with WNOHANG, since a blocking waitpid() could not give up at the deadline. A kill by
    // signal 9 gives 1009, out of reach of exit statuses, which end at 255. After a success the
    // child is reaped, so a second call would find nothing to wait for. After a timeout the
    // destructor still kills the tool.
    const auto deadline = Clock::now() + patience;
    int status = 0;
    for (;;) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      }
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "pelora-pipe did not exit in time";
        return -1;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  std::string Stderr() const { return stderr_.Read(); }

 private:
  TempFile stderr_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Waits until `fd` is ready or the patience runs out (false).
bool Ready(int fd, short events) {
  pollfd p{fd, events, 0};
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    // poll() also reports a hang-up or an error that was not asked for. That counts as ready, so
    // the read or write that follows returns the end of file or the error at once.
    if (poll(&p, 1, 100) > 0) {
      return true;
    }
  }
  return false;
}

// The descriptor is blocking, so the patience covers the wait for room to start a write. A piece
// larger than that room waits inside write(2) until the reader drains the pipe or closes it.
bool WriteAll(int fd, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    if (!Ready(fd, POLLOUT)) {
      ADD_FAILURE() << "pelora-pipe stopped reading";
      return false;
    }
    const ssize_t put = write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      ADD_FAILURE() << "write: " << std::strerror(errno);
      return false;
    }
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Reads up to `n` bytes; 0 at the end, -1 (and a failure) when nothing comes in time.
ssize_t ReadSome(int fd, unsigned char* out, std::size_t n) {
  // At the end of a pipe the hang-up makes Ready() true and read() returns 0. A failing read()
  // gives -1 without recording a failure, and the callers' loops stop on either value.
  if (!Ready(fd, POLLIN)) {
    ADD_FAILURE() << "pelora-pipe stopped writing";
    return -1;
  }
  ssize_t got;
  do {
    got = read(fd, out, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

// A timeout ends the loop just as the end of file does, so a caller must check the size of what it
// got.
std::vector<unsigned char> ReadToEnd(int fd) {
  std::vector<unsigned char> all;
  unsigned char chunk[65536];
  for (ssize_t got; (got = ReadSome(fd, chunk, sizeof chunk)) > 0;) {
    all.insert(all.end(), chunk, chunk + got);
  }
  return all;
}

// Sleeps now and then, at random: a side of the pipeline that is sometimes slow.
class Pauses {
 public:
  Pauses(std::uint64_t seed, int perMille, int maxMs)
      : rng_(seed), perMille_(perMille), maxMs_(maxMs) {}
  void MaybePause() {
    // With 20 per mille and 15 ms, about one call in fifty sleeps, for 0 to 15 ms. The remainder
    // is taken modulo maxMs_ + 1 so that the maximum itself can occur.
    if (static_cast<int>(rng_() % 1000) < perMille_) {
      std::this_thread::sleep_for(milliseconds(rng_() % static_cast<unsigned>(maxMs_ + 1)));
    }
  }
  std::size_t Size(std::size_t max) {  // log-uniform in 1..max
    // The exponent is drawn evenly, not the size, so small sizes are as common as large ones. For
    // 256 KiB it lies between 0 and 18, and half of the draws fall below 2^9, or 512 bytes. The
    // lower bound of 1 matters because a read of 0 bytes would look like the end of the stream.
    const double bits = std::uniform_real_distribution<double>(0, std::log2(double(max)))(rng_);
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::exp2(bits)));
  }

 private:
  std::mt19937_64 rng_;
  int perMille_;
  int maxMs_;
};

// The number before " bytes dropped" in the summary line.
std::uint64_t ReportedDrops(const std::string& stderrText) {
  const auto at = stderrText.rfind(" bytes dropped");
  // The search starts before `at` because `at` is itself a space. In ", 512 bytes dropped" it
  // stops at the space before 512, and strtoull() ends at the one after. If the phrase is missing,
  // at - 1 is still a huge index, which rfind() accepts, and the check below reports it.
  const auto start = stderrText.rfind(' ', at - 1);
  if (at == std::string::npos || start == std::string::npos) {
    ADD_FAILURE() << "no summary in: " << stderrText;
    return 0;
  }
  return std::strtoull(stderrText.c_str() + start + 1, nullptr, 10);
}

// A feeder thread writes, the tool copies and this thread reads, with random sizes and pauses at
// both ends. FillStream() makes the bytes from the seed and the stream offset, so the reader can
// rebuild what it expects for a piece of any size without sharing data with the feeder.
TEST(PipeTool, StreamsSeededDataUnchangedThroughRandomPauses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::size_t mebibytes;
  };
  const Case cases[] = {
      {"defaults", {}, 96},
      {"small ring, odd block size", {"-m", "300k", "-s", "1000"}, 24},
      {"held back to 60 percent", {"-m", "2M", "-s", "64k", "-P", "60"}, 64},
      {"large blocks", {"-m", "8M", "-s", "1M"}, 96},
  };
  // Declared before the watchdog, whose callback refers to it, and therefore destroyed after it.
  std::atomic<std::uint64_t> moved{0};
  const Watchdog watchdog("the seeded streams", 2 * kPatience, [&] { return moved.load(); });
  std::uint64_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++seed;
    const std::uint64_t total = testsupport::Scaled(std::uint64_t{c.mebibytes} << 20, 1 << 20);
    Pipe input = MakePipe();
    Pipe output = MakePipe();
    Tool tool(c.args, {input.read.Get(), output.write.Get()});
    // The tool has its own copies of both ends since the fork. Were this process to keep
    // output.write, the reading loop would never see the end of the stream; were it to keep
    // input.read, the feeder would get no EPIPE after the tool quits.
    input.read.Reset();
    output.write.Reset();

    std::thread feeder([&, seed] {
      // The feeder and the reader multiply the seed by different factors, so their pauses and
      // sizes do not run in step.
      Pauses pauses(seed * 7, 20, 15);
      std::vector<unsigned char> piece(256 << 10);
      for (std::uint64_t sent = 0; sent < total;) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(pauses.Size(piece.size()), total - sent));
        testsupport::FillStream(piece.data(), sent, n, seed);
        if (!WriteAll(input.write.Get(), piece.data(), n)) {
          break;
        }
        sent += n;
        pauses.MaybePause();
      }
      // Closing the write end is what tells the tool that the input is over. It is also reached
      // when a write fails, so the tool is not left waiting.
      input.write.Reset();
    });

    Pauses pauses(seed * 13, 20, 15);
    std::vector<unsigned char> got(256 << 10);
    std::vector<unsigned char> expected(got.size());
    std::uint64_t received = 0;
    std::uint64_t firstWrong = UINT64_MAX;
    for (;;) {
      const ssize_t n = ReadSome(output.read.Get(), got.data(), pauses.Size(got.size()));
      if (n <= 0) {
        break;
      }
      const auto size = static_cast<std::size_t>(n);
      testsupport::FillStream(expected.data(), received, size, seed);
      // memcmp() checks the whole piece, and mismatch() runs once, to locate the first difference.
      // With 4096 bytes received before this piece and a difference at index 10, the offset is
      // 4106. Later differences are not looked for, but reading goes on so that the tool can
      // finish.
      if (firstWrong == UINT64_MAX && std::memcmp(got.data(), expected.data(), size) != 0) {
        firstWrong =
            received +
            static_cast<std::uint64_t>(
                std::mismatch(got.begin(), got.begin() + n, expected.begin()).first - got.begin());
      }
      received += size;
      moved += size;
      pauses.MaybePause();
    }
    output.read.Reset();  // a hung tool gets EPIPE instead of blocking the feeder's join
    feeder.join();
    EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
    EXPECT_EQ(received, total);
    EXPECT_EQ(firstWrong, UINT64_MAX) << "first wrong byte at offset " << firstWrong;
    EXPECT_NE(tool.Stderr().find(std::to_string(total) + " bytes ("), std::string::npos)
        << tool.Stderr();
    EXPECT_EQ(ReportedDrops(tool.Stderr()), 0U);
  }
}

TEST(PipeTool, RefusesBadCommandLinesWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The numbers probe different limits. 99999999999999999999 is beyond 64 bits by itself, while
  // 17179869184 is 2^34 and fits until the G multiplies it to 2^64, which would wrap to 0. 4G is a
  // readable size and is refused as too large. 1M with blocks of 1M falls short of the two blocks
  // a ring needs, which would be 2M.
  const Case cases[] = {
      {{"-m", "abc"}, "option -m: 'abc' is not a size"},
      {{"-m", "0"}, "option -m: '0' is not a size"},
      {{"-m", "12Q"}, "option -m: '12Q' is not a size"},
      {{"-m", "-5M"}, "option -m: '-5M' is not a size"},
      {{"-m", "99999999999999999999"}, "option -m: '99999999999999999999' is not a size"},
      {{"-m", "17179869184G"}, "option -m: '17179869184G' is not a size"},
      {{"-m", "4G"}, "option -m: '4G' is too large"},
      {{"-m", "1M", "-s", "1M"}, "option -m: '1M' is smaller than two blocks"},
      {{"-s", "16M"}, "option -m: the default ring size is smaller than two blocks"},
      {{"-s", "1G", "-m", "3G"}, "option -s: '1G' is too large"},
      {{"-s", ""}, "option -s: '' is not a size"},
      {{"-P", "101"}, "option -P: '101' is not a percentage"},
      {{"-P", "5%"}, "option -P: '5%' is not a percentage"},
      {{"-P", "-1"}, "option -P: '-1' is not a percentage"},
      {{"-m"}, "option -m needs a value"},
      {{"-x"}, "unknown option -x"},
      {{"--dorp"}, "unknown option --dorp"},
      {{"file.bin"}, "unexpected argument 'file.bin'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    TempFile out;
    Fd outFd = OpenFile(out.Path().c_str(), O_WRONLY);
    Tool tool(c.args, {-1, outFd.Get()});
    EXPECT_EQ(tool.Wait(), 2);
    const std::string err = tool.Stderr();
    // rfind() with position 0 can match at the very start or not at all, so this tests for a
    // prefix: nothing may be printed before the message.
    EXPECT_EQ(err.rfind(std::string("pelora-pipe: ") + c.message, 0), 0U) << err;
    EXPECT_NE(err.find("Try 'pelora-pipe -h' for help."), std::string::npos) << err;
    EXPECT_EQ(out.Read(), "");
  }
}

TEST(PipeTool, HelpAndVersionGoToStandardOutput) {
  for (const std::string option : {"-h", "--help", "--version"}) {
    SCOPED_TRACE(option);
    TempFile out;
    Fd outFd = OpenFile(out.Path().c_str(), O_WRONLY);
    Tool tool({option}, {-1, outFd.Get()});
    EXPECT_EQ(tool.Wait(), 0);
    EXPECT_EQ(tool.Stderr(), "");
    // The version line is compared up to its line break, the help just by its opening words, so
    // the option list can change without touching this test.
    const std::string expected = option == "--version"
                                     ? std::string("pelora-pipe (pelora) ") + PELORA_VERSION + "\n"
                                     : std::string("Usage: pelora-pipe [OPTION]...");
    EXPECT_EQ(out.Read().rfind(expected, 0), 0U) << out.Read();
  }
}

TEST(PipeTool, FailingInputOrOutputExitsWithTheFileAndTheError) {
  TempFile data;
  data.Write(std::vector<unsigned char>(1 << 20, 'x'));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* output;  // a path to open as standard output, or nullptr
    const char* message;
  };
  // /dev/full accepts the open and fails the writes with ENOSPC. Likewise "/" can be opened for
  // reading and fails at the first read, so the last case reaches the read error where the missing
  // input stops at the open.
  const Case cases[] = {
      {"full device",
       {"-i", data.Path()},
       "/dev/full",
       "write error on standard output: No space left on device"},
      {"output in a missing directory",
       {"-i", data.Path(), "-o", "/nonexistent/out.bin"},
       nullptr,
       "cannot open /nonexistent/out.bin: No such file or directory"},
      {"missing input",
       {"-i", "/nonexistent/in.bin"},
       nullptr,
       "cannot open /nonexistent/in.bin: No such file or directory"},
      {"input that cannot be read", {"-i", "/"}, nullptr, "read error on /: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the case names no output, and its -1 then makes Tool use /dev/null.
    Fd out;
    if (c.output != nullptr) {
      out = OpenFile(c.output, O_WRONLY);
    }
    Tool tool(c.args, {-1, out.Get()});
    EXPECT_EQ(tool.Wait(), 1);
    EXPECT_NE(tool.Stderr().find(std::string("pelora-pipe: ") + c.message + "\n"),
              std::string::npos)
        << tool.Stderr();
  }
}

TEST(PipeTool, ClosedPipeDownstreamStopsAReaderWaitingForInput) {
  // The input stays open and idle, so the reader sits in read(2) when the write fails.
  Pipe input = MakePipe();
  Pipe output = MakePipe();
  Tool tool({}, {input.read.Get(), output.write.Get()});
  input.read.Reset();
  output.write.Reset();
  // Closed before any input is sent, so the tool's first write is bound to fail.
  output.read.Reset();
  const std::vector<unsigned char> some(4096, 'y');
  ASSERT_TRUE(WriteAll(input.write.Get(), some.data(), some.size()));
  // input.write is still open here, so the exit cannot come from an end of input: the failed write
  // has to stop the waiting reader.
  EXPECT_EQ(tool.Wait(), 1);
  EXPECT_NE(tool.Stderr().find("pelora-pipe: write error on standard output: Broken pipe\n"),
            std::string::npos)
      << tool.Stderr();
}

// Whether a child limited to `limit` bytes of address space is refused a mapping of `bytes`.
// Not under qemu-user, which ignores its guest's address-space limit (it would bind the emulator).
bool LimitRefusesMapping(rlim_t limit, std::size_t bytes) {
  // The probe runs in a child because a lowered hard limit could not be raised again in the test
  // process. If the fork or the wait fails, or the child dies by a signal, the result is false and
  // the caller skips its test.
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit asLimit{limit, limit};
    setrlimit(RLIMIT_AS, &asLimit);
    // The pages are never touched, so a mapping that is granted takes up address space but next to
    // no memory.
    const void* map =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    _exit(map == MAP_FAILED ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(PipeTool, ReportsARingThatMemoryCannotHold) {
#ifdef PIPE_TEST_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  // 1 GiB leaves the tool room to start but cannot hold the ring of 3 GiB, the 3221225472 bytes in
  // the message. The probe below asks for the same 3 GiB.
  constexpr rlim_t kLimit = rlim_t{1} << 30;
  if (!LimitRefusesMapping(kLimit, std::size_t{3} << 30)) {
    GTEST_SKIP() << "RLIMIT_AS is not enforced here (qemu-user ignores it), so no allocation "
                    "can be made to fail";
  }
  Tool tool({"-m", "3G"}, {-1, -1, kLimit});
  EXPECT_EQ(tool.Wait(), 1);
  EXPECT_NE(tool.Stderr().find("pelora-pipe: cannot allocate a ring of 3221225472 bytes: Cannot "
                               "allocate memory\n"),
            std::string::npos)
      << tool.Stderr();
}

// A record of the drop test: its number, its length, then bytes that follow from the number.
constexpr std::size_t kRecordHeader = 12;

// The number goes over bytes 0 to 3 and the length over bytes 4 to 7, while the rest keeps the
// pattern seeded by the number. The record must therefore be at least 8 bytes long; the drop test
// uses 12 or more. Both fields are in native byte order, as the same process reads them back.
void MakeRecord(std::uint32_t number, std::uint32_t length, unsigned char* out) {
  testsupport::FillStream(out, 0, length, number);
  std::memcpy(out, &number, sizeof number);
  std::memcpy(out + 4, &length, sizeof length);
}

TEST(PipeTool, DropModeLosesWholePiecesAndCountsEveryByte) {
#ifndef O_DIRECT
  GTEST_SKIP() << "needs a pipe in packet mode";
#else
  // In packet mode every read(2) of the tool returns exactly one write of the feeder, so each
  // record is one piece of the ring, and a piece cut in two shows as a broken record.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_DIRECT | O_CLOEXEC), 0) << std::strerror(errno);
  Pipe input{Fd(fds[0]), Fd(fds[1])};
  Pipe output = MakePipe();
  Tool tool({"--drop", "-m", "256k", "-s", "8k"}, {input.read.Get(), output.write.Get()});
  input.read.Reset();
  output.write.Reset();

  // About 40 MiB at full size and never below 8 MiB, far more than the slow sink below takes in.
  const auto records = static_cast<std::uint32_t>(
      testsupport::Scaled(std::uint64_t{20000} * 2048, std::uint64_t{8} << 20) / 2048);
  std::mt19937 rng(5);  // NOLINT(cert-msc32-c,cert-msc51-cpp): a fixed seed repeats a failure
  std::vector<std::uint32_t> lengths(records);
  std::uint64_t fed = 0;
  for (std::uint32_t& length : lengths) {
    // The remainder runs from 0 to PIPE_BUF - 12, so lengths run from 12 to PIPE_BUF. With a
    // PIPE_BUF of 4096 the mean is 2054, close to the 2048 used to work out the number of records.
    // A longer record would be split into several packets, and a piece would no longer be a
    // record.
    length = static_cast<std::uint32_t>(kRecordHeader + rng() % (PIPE_BUF - kRecordHeader + 1));
    fed += length;
  }
  std::atomic<std::uint64_t> moved{0};
  const Watchdog watchdog("the drop test", 2 * kPatience, [&] { return moved.load(); });
  std::thread feeder([&] {
    unsigned char record[PIPE_BUF];
    for (std::uint32_t i = 0; i < records; ++i) {
      MakeRecord(i, lengths[i], record);
      if (!WriteAll(input.write.Get(), record, lengths[i])) {
        break;
      }
    }
    input.write.Reset();
  });

  // A slow sink: small reads with a pause after each.
  std::vector<unsigned char> received;
  unsigned char chunk[8192];
  for (ssize_t n; (n = ReadSome(output.read.Get(), chunk, sizeof chunk)) > 0;) {
    received.insert(received.end(), chunk, chunk + n);
    moved += static_cast<std::uint64_t>(n);
    // At most 8 KiB per millisecond gets out. The full feed of 40,960,000 bytes would need at
    // least 5000 such reads, or 5 seconds, so a feeder that does not pause overruns the 256 KiB
    // ring.
    std::this_thread::sleep_for(milliseconds(1));
  }
  output.read.Reset();
  feeder.join();
  ASSERT_EQ(tool.Wait(), 0) << tool.Stderr();

  // Signed and below zero, so that record 0 passes the strict comparison. Gaps in the numbers are
  // allowed, as they are the dropped records; a repeated or reordered number fails.
  std::int64_t previous = -1;
  unsigned char expected[PIPE_BUF];
  for (std::size_t at = 0; at < received.size();) {
    ASSERT_LE(at + kRecordHeader, received.size()) << "a broken record at the end";
    std::uint32_t number = 0;
    std::memcpy(&number, received.data() + at, sizeof number);
    // Checked before the number is used as an index into lengths. After a cut piece these four
    // bytes would be arbitrary data.
    ASSERT_LT(number, records) << "not the start of a record at " << at;
    ASSERT_GT(std::int64_t{number}, previous) << "out of order at " << at;
    const std::uint32_t length = lengths[number];
    ASSERT_LE(at + length, received.size()) << "record " << number << " cut short";
    MakeRecord(number, length, expected);
    ASSERT_EQ(std::memcmp(received.data() + at, expected, length), 0) << "record " << number;
    previous = number;
    at += length;
  }
  const std::uint64_t dropped = ReportedDrops(tool.Stderr());
  // The dropped count comes from the tool's own summary, so this ties its arithmetic to what was
  // really fed and received.
  EXPECT_EQ(fed, received.size() + dropped) << tool.Stderr();
  EXPECT_GT(dropped, 0U);
  EXPECT_GE(received.size(), std::size_t{256} << 10);  // at least a ring's worth got through
#endif
}

// Feeds `bytes` into the tool and waits until it has read them all from the pipe.
bool FeedAndWaitUntilRead(int fd, const std::vector<unsigned char>& bytes) {
  if (!WriteAll(fd, bytes.data(), bytes.size())) {
    return false;
  }
  const auto deadline = Clock::now() + kPatience;
  // FIONREAD gives the bytes still unread in the pipe. Zero means that the tool has taken them
  // all, not that it has written them. Because pending starts at 1, an ioctl() that fails at once
  // returns false rather than passing for an empty pipe.
  for (int pending = 1; Clock::now() < deadline;) {
    if (ioctl(fd, FIONREAD, &pending) != 0 || pending == 0) {
      return pending == 0;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  ADD_FAILURE() << "pelora-pipe did not read its input";
  return false;
}

TEST(PipeTool, SigtermStopsReadingAndFlushesWhatIsBuffered) {
  Pipe input = MakePipe();
  Pipe output = MakePipe();
  Tool tool({"-s", "64k"}, {input.read.Get(), output.write.Get()});
  input.read.Reset();
  output.write.Reset();
  // More than the output pipe holds, so part of it waits in the ring; the input stays open.
  std::vector<unsigned char> bytes(8 << 20);
  testsupport::FillStream(bytes.data(), 0, bytes.size(), 99);
  // The signal must wait until the input pipe is empty. Bytes still in it would be left unread by
  // a tool that stops reading, and the comparison of sizes below would fail.
  ASSERT_TRUE(FeedAndWaitUntilRead(input.write.Get(), bytes));
  ASSERT_EQ(kill(tool.Pid(), SIGTERM), 0);
  const std::vector<unsigned char> received = ReadToEnd(output.read.Get());
  // SIGTERM is 15, so this is 143, a normal exit after the flush. A tool killed by the signal
  // would make Wait() return 1015.
  EXPECT_EQ(tool.Wait(), 128 + SIGTERM);
  EXPECT_EQ(received.size(), bytes.size());
  // Compared inside EXPECT_TRUE so that a difference does not print two 8 MiB vectors.
  EXPECT_TRUE(received == bytes);
  const std::string err = tool.Stderr();
  EXPECT_EQ(err.rfind("pelora-pipe: 8388608 bytes (8.00 MiB) in "), 0U) << err;
  EXPECT_NE(err.find(", stopped by SIGTERM\n"), std::string::npos) << err;
}

TEST(PipeTool, SecondSigintStopsAtOnceThoughTheSinkIsStuck) {
  Pipe input = MakePipe();
  // The read end stays open and unread for the whole test. Closing it would turn the blocked write
  // into a broken pipe and end the tool for another reason.
  Pipe output = MakePipe();
  Tool tool({}, {input.read.Get(), output.write.Get()});
  input.read.Reset();
  output.write.Reset();
  std::vector<unsigned char> bytes(8 << 20, 'z');
  ASSERT_TRUE(FeedAndWaitUntilRead(input.write.Get(), bytes));
  ASSERT_EQ(kill(tool.Pid(), SIGINT), 0);
  // The pause also gives the tool time to take the first signal. Two pending SIGINTs merge into
  // one, so sending both back to back could count as a single request.
  std::this_thread::sleep_for(milliseconds(100));  // the writer stays blocked: nobody reads
  ASSERT_EQ(kill(tool.Pid(), SIGINT), 0);
  EXPECT_EQ(tool.Wait(), 128 + SIGINT);
  const std::string err = tool.Stderr();
  EXPECT_NE(err.find(", stopped by SIGINT\n"), std::string::npos) << err;
  EXPECT_NE(err.find("pelora-pipe: stopped by a second SIGINT: "), std::string::npos) << err;
  EXPECT_NE(err.find(" bytes read were not written\n"), std::string::npos) << err;
}

TEST(PipeTool, StandardErrorCarriesProgressOnlyWhenAsked) {
  struct Case {
    std::vector<std::string> args;
    bool progress;
    bool summary;
  };
  // The last case shows that -q wins over -f: neither progress nor a summary appears.
  const Case cases[] = {
      {{}, false, true},  // standard error is a file here, not a terminal
      {{"-f"}, true, true},
      {{"-q"}, false, false},
      {{"-q", "-f"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no options" : c.args.front());
    Pipe input = MakePipe();
    Tool tool(c.args, {input.read.Get(), -1});
    input.read.Reset();
    // Long enough for a few progress lines.
    const std::vector<unsigned char> piece(64 << 10, 'p');
    // Sixteen pieces of 64 KiB make the 1048576 bytes named in the summary, and the sleeps spread
    // them over at least 320 ms.
    for (int i = 0; i < 16; ++i) {
      ASSERT_TRUE(WriteAll(input.write.Get(), piece.data(), piece.size()));
      std::this_thread::sleep_for(milliseconds(20));
    }
    input.write.Reset();
    EXPECT_EQ(tool.Wait(), 0);
    const std::string err = tool.Stderr();
    EXPECT_EQ(err.find("written, ") != std::string::npos, c.progress) << err;
    EXPECT_EQ(err.find('\r') != std::string::npos, c.progress) << err;
    const std::string summary = "pelora-pipe: 1048576 bytes (1.00 MiB) in ";
    EXPECT_EQ(err.find(summary) != std::string::npos, c.summary) << err;
    if (c.summary) {
      EXPECT_EQ(err.back(), '\n');
      // Progress lines are redrawn with a carriage return and add no line break, so the summary's
      // own is the single one even with -f.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_NE(err.find(", peak fill "), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// The largest ring with the default blocks of 1 MiB, 4093 MiB, carries a stream longer than
// itself: every byte of it is written, and the write position passes 2^31 and wraps just short
// of 2^32.
TEST(PipeToolLargestRing, CarriesMoreThanItsSizeIntact) {
#ifdef PIPE_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory would take this run past 4.3 GiB";
#endif
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // Asks for the ring plus 64 MiB for the rest of the run. WhyNotLarge() adds 512 MiB to spare, so
  // 4669 MiB must be available.
  const std::string why = testsupport::WhyNotLarge(4093 * kMiB + 64 * kMiB);
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  // 256 MiB more than the ring forces the wrap. The total of 4349 MiB is a whole number of MiB, so
  // the feeder's loop ends on it exactly.
  const std::uint64_t total = 4093 * kMiB + 256 * kMiB;
  Pipe input = MakePipe();
  Pipe output = MakePipe();
  Tool tool({"-m", "4093M", "-q"}, {input.read.Get(), output.write.Get()});
  input.read.Reset();
  output.write.Reset();

  // At this size the stream is just the numbers of its 8-byte words: cheap to make and check.
  const auto fillWords = [](std::uint64_t offset, std::vector<std::uint64_t>& words) {
    // The offset must be a multiple of 8, since the division would drop a remainder. At an offset
    // of 1 MiB the first word is 131072.
    for (std::size_t i = 0; i < words.size(); ++i) {
      words[i] = offset / 8 + i;
    }
  };
  std::thread feeder([&] {
    std::vector<std::uint64_t> words(kMiB / 8);
    for (std::uint64_t sent = 0; sent < total; sent += kMiB) {
      fillWords(sent, words);
      if (!WriteAll(input.write.Get(), reinterpret_cast<const unsigned char*>(words.data()),
                    kMiB)) {
        break;
      }
    }
    input.write.Reset();
  });

  std::vector<std::uint64_t> expected(kMiB / 8);
  std::vector<unsigned char> got(kMiB);
  std::uint64_t received = 0;
  std::uint64_t firstWrong = UINT64_MAX;
  for (bool ended = false; !ended;) {
    std::size_t filled = 0;
    // Reads from a pipe come in pieces of any length. Filling the whole block first keeps
    // `received` a multiple of 1 MiB until the stream ends, so that fillWords() lines up with the
    // data.
    while (filled < got.size()) {
      const ssize_t n = ReadSome(output.read.Get(), got.data() + filled, got.size() - filled);
      if (n <= 0) {
        ended = true;
        break;
      }
      filled += static_cast<std::size_t>(n);
    }
    fillWords(received, expected);
    // Just `filled` bytes are compared, because the last block may be short or empty and the rest
    // of the buffer still holds the block before it.
    if (firstWrong == UINT64_MAX && std::memcmp(got.data(), expected.data(), filled) != 0) {
      const auto* want = reinterpret_cast<const unsigned char*>(expected.data());
      firstWrong =
          received + static_cast<std::uint64_t>(
                         std::mismatch(got.data(), got.data() + filled, want).first - got.data());
    }
    received += filled;
  }
  // As in the seeded streams, this has to come before the join: if reading stopped early, a tool
  // blocked on its output would otherwise keep the feeder blocked too.
  output.read.Reset();
  feeder.join();
  EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
  EXPECT_EQ(received, total);
  EXPECT_EQ(firstWrong, UINT64_MAX) << "first wrong byte at offset " << firstWrong;
}

}  // namespace
