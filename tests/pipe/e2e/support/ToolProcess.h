// The process harness of pelora-pipe's end-to-end tests: starts the built binary (or another
// program, such as nc) with its standard descriptors wired as a test asks, sends it signals,
// waits for it with a bound and hands back its exit status and its standard error. Beside it,
// the descriptor, pipe, file and terminal helpers those tests share. Scratch directories and
// the watchdog come from TestSupport.h.
//
//   e2e::Pipe input = e2e::MakePipe();
//   e2e::Pipe output = e2e::MakePipe();
//   e2e::ToolProcess tool({"-m", "1M"}, {input.read.Get(), output.write.Get()});
//   input.read.Reset();    // the tool holds its own copies now
//   output.write.Reset();  // so that the read end sees the end of the stream
//   ... feed input.write, read output.read ...
//   EXPECT_EQ(tool.Wait(), 0) << tool.Stderr();
//
// Bounds: nothing here blocks without a limit. Process::Wait() fails the test, kills the child
// and returns -1 once the child's patience (ProcessSetup::patience, kPatience by default) has
// run out; the reading and writing helpers fail the test once kPatience passes without
// progress. Only reaping a child that has just been sent SIGKILL waits without a bound.
//
// Cross builds: the test programs run under the emulator (CMAKE_CROSSCOMPILING_EMULATOR), and
// ToolProcess starts the tool through the same emulator, so Pid() and Signal() then reach the
// emulator, which passes signals on to the tool. Programs started by Process itself (nc) are
// the host's and run directly.
//
// Threads: a Process belongs to the thread that made it; its members are not safe to call from
// two threads at once. It can be neither copied nor moved: hold it in a std::unique_ptr to pass
// it around. Processes may be started while other threads of the test run (feeders,
// relays): the child calls only async-signal-safe functions between fork and exec, and every
// descriptor this harness opens is close-on-exec, so a child inherits no more than its standard
// descriptors. Descriptors the test opens itself must be close-on-exec too (MakePipe and
// OpenFile make them so), or a child started meanwhile keeps a pipe's write end open and its
// reader never sees the end of the stream. Starting a Process sets SIGPIPE to be ignored in the
// whole test program, so that a tool that quits early shows as EPIPE in the thread feeding it;
// children inherit that, as they would from a shell that ignores it.
//
// A new test program beside these is added with pelora_pipe_e2e_test(NAME) in this folder's
// CMakeLists.txt, which links this harness and gives it the tool's path and the emulator.
#ifndef PELORA_TESTS_PIPE_E2E_SUPPORT_TOOLPROCESS_H_
#define PELORA_TESTS_PIPE_E2E_SUPPORT_TOOLPROCESS_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

// The default bound on every wait for a child or for its pipes: long enough for a loaded
// two-core machine running the tool under an emulator, short enough to fail well before CTest's
// time limit.
constexpr std::chrono::seconds kPatience{30};

// What Process::Wait() returns for a child killed by signal `signo` (kept apart from the tool's
// own exit statuses, 128 + N when it stopped on signal N).
constexpr int KilledBy(int signo) { return 1000 + signo; }

// An owned file descriptor, closed with the object. -1 when it holds none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const noexcept { return fd_; }
  int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// A pipe with both ends close-on-exec, and `flags` (pipe2(2), such as O_DIRECT) besides; a
// failure is a test failure and gives two empty ends.
Pipe MakePipe(int flags = 0);

// open(2) with O_CLOEXEC (and mode 0600 when it creates); a failure is a test failure.
Fd OpenFile(const std::string& path, int flags);

// The whole content of the file at `path`; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// A file of `bytes` random bytes from `seed` in `scratch`: its path.
std::string WriteData(const testsupport::ScratchDir& scratch, std::size_t bytes,
                      std::uint32_t seed);
// The size of the file at `path`; 0 when there is none.
std::uint64_t FileSize(const std::string& path);

// A file of its own in /tmp, made when the object is and removed with it.
class TempFile {
 public:
  TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& Path() const { return path_; }
  std::string Read() const { return ReadFile(path_); }
  // Replaces the content with `bytes`.
  void Write(const std::vector<unsigned char>& bytes) const;

 private:
  std::string path_;
};

// A pseudo-terminal of `columns` by 24 for a child's standard error (ProcessSetup::terminal);
// the test reads what it shows from `master`. Resize() changes its width as a user dragging
// the window would, which sends SIGWINCH to the child whose terminal it is.
struct Terminal {
  Fd master;
  Fd slave;
  bool Resize(unsigned short columns) const;
};
// A failure is a test failure and gives empty descriptors.
Terminal OpenTerminal(unsigned short columns);

// Waits until `fd` is ready for `events` (poll(2)); false once kPatience has passed.
bool Ready(int fd, short events);
// Writes all `n` bytes; false, and a test failure, when the reader stops taking them for
// kPatience or the write fails.
bool WriteAll(int fd, const unsigned char* data, std::size_t n);
// Reads up to `n` bytes: how many, 0 at the end of the stream, -1 (and a test failure) when
// nothing comes for kPatience or the read fails.
ssize_t ReadSome(int fd, unsigned char* out, std::size_t n);
// Reads until the end of the stream or until ReadSome() fails.
std::vector<unsigned char> ReadToEnd(int fd);

// Where `name` is found along PATH (or `name` itself when it holds a '/' and can be run); ""
// when nowhere.
std::string FindProgram(const std::string& name);

// How a child starts. The descriptors are the test's: the child gets copies and the test
// closes its own once the child has started (see the example at the top).
struct ProcessSetup {
  int in = -1;   // becomes standard input; -1: /dev/null
  int out = -1;  // becomes standard output; -1: /dev/null
  // The child's address-space limit (RLIMIT_AS) in bytes; 0: none. Under the emulator it
  // limits the emulator as well.
  rlim_t addressSpace = 0;
  // Standard descriptors (0, 1, 2) the child starts without, closed after the others are set.
  std::vector<int> closed = {};
  // A terminal's slave side (Terminal::slave) for standard error, which the child also takes
  // as its controlling terminal in a session of its own; -1: standard error goes to a file
  // that Stderr() reads.
  int terminal = -1;
  // How long Wait() waits by default.
  std::chrono::milliseconds patience = kPatience;
  // The child's file size limit (RLIMIT_FSIZE) in bytes: a write past it fails with EFBIG (and
  // raises SIGXFSZ, which kills a child that does not ignore it); 0: none.
  rlim_t fileSize = 0;
};

// One child process, from its start in the constructor until it has been waited for. A child
// still running when the object goes is killed with SIGKILL and reaped.
class Process {
 public:
  // Starts `argv` (argv[0] looked up along PATH when it holds no '/'). A failure to fork is a
  // test failure; a failure to exec shows as exit status 127 (126 when a descriptor could not
  // be set up).
  Process(std::vector<std::string> argv, const ProcessSetup& setup);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The child's process id (the emulator's under a cross build); -1 if it never started.
  pid_t Pid() const { return pid_; }

  // Waits until the child ends, for at most `patience` (the setup's by default). Returns its
  // exit status, or KilledBy(N) when signal N killed it. Still running after `patience`, the
  // child is killed and reaped, the test fails with its standard error, and the result is -1.
  // Once the child has been waited for, every later call returns the same at once.
  int Wait();
  int Wait(std::chrono::milliseconds patience);

  // Whether the child is still running; reaps it (for Wait()) if it has ended. Does not block.
  bool Running();

  // Sends signal `signo` to the child; false when it has already been reaped (its id may
  // belong to another process by then) or kill(2) fails.
  bool Signal(int signo);

  // All the child has written to its standard error so far; "" when it writes to a terminal.
  std::string Stderr() const { return stderr_.Read(); }

  const std::string& Program() const { return program_; }

 private:
  bool Reap(int options);
  void KillAndReap();

  std::string program_;
  std::chrono::milliseconds patience_;
  TempFile stderr_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// The command line of a program of this build at `path` with `args` (through the emulator when
// cross-built), such as a test's own helper program.
std::vector<std::string> BuiltCommand(const std::string& path,
                                      const std::vector<std::string>& args);

// pelora-pipe's command line with `args` (through the emulator when cross-built).
std::vector<std::string> ToolCommand(const std::vector<std::string>& args);

// `a` followed by `b`: a command line from its parts.
std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b);

// Waits (bounded by `patience`) until `done` holds or `process` has ended; whether it holds.
bool AwaitWhileRunning(Process& process, const std::function<bool()>& done,
                       std::chrono::seconds patience = std::chrono::seconds(20));

// A run of the pelora-pipe binary under test.
class ToolProcess : public Process {
 public:
  explicit ToolProcess(const std::vector<std::string>& args, const ProcessSetup& setup = {})
      : Process(ToolCommand(args), setup) {}
};

}  // namespace e2e

#endif  // PELORA_TESTS_PIPE_E2E_SUPPORT_TOOLPROCESS_H_
