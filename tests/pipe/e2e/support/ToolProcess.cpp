/*
 * Helpers that run a child program under test and exchange data with it. The Process constructor
 * prepares arguments and descriptors, forks, and lets StartChild wire the child and exec it; the
 * parent then learns of its end only through Reap, which Wait, Running and the destructor share.
 * Reap records the result in reaped_ and status_, and once reaped_ is set pid_ is no longer
 * signalled or waited for. The pipe and terminal helpers sit on Ready, which bounds each wait for
 * a descriptor, and report trouble as gtest failures instead of throwing.
 */
#include "support/ToolProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#ifndef PELORA_PIPE_PATH
#error "PELORA_PIPE_PATH must name the pelora-pipe binary"
#endif
// The emulator's command line, each word a string literal followed by a comma, for a cross
// build; empty otherwise.
#ifndef PELORA_PIPE_LAUNCHER
#define PELORA_PIPE_LAUNCHER
#endif

namespace e2e {

// Move assignment passes other.Release() here, so in a self-move fd_ is already -1 by now and the
// descriptor is kept, not closed.
void Fd::Reset(int fd) noexcept {
  if (fd_ >= 0) {
    close(fd_);
  }
  fd_ = fd;
}

Pipe MakePipe(int flags) {
  int fds[2];
  if (pipe2(fds, flags | O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return {};
  }
  return {Fd(fds[0]), Fd(fds[1])};
}

Fd OpenFile(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << path << ": " << std::strerror(errno);
  }
  return Fd(fd);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TempFile::TempFile() {
  // mkostemp writes the chosen name over the X's, so this must be a writable array, and path_ is
  // taken from it only afterwards.
  char name[] = "/tmp/pelora-pipe-test-XXXXXX";
  const int fd = mkostemp(name, O_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) {
    close(fd);
  }
  path_ = name;
}

TempFile::~TempFile() { unlink(path_.c_str()); }

void TempFile::Write(const std::vector<unsigned char>& bytes) const {
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool Terminal::Resize(unsigned short columns) const {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  return ioctl(master.Get(), TIOCSWINSZ, &size) == 0;
}

Terminal OpenTerminal(unsigned short columns) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return {};
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  return {Fd(master), Fd(slave)};
}

bool Ready(int fd, short events) {
  pollfd p{fd, events, 0};
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    // Hang-up and error conditions also make poll return a positive count, so true can mean that
    // the next read gives 0 or the next write fails. An interrupted poll returns -1 and simply
    // goes round again until the deadline.
    if (poll(&p, 1, 100) > 0) {
      return true;
    }
  }
  return false;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    // Each pass gets a fresh kPatience, so a slow reader that keeps taking bytes is fine however
    // long the whole transfer lasts. With n at 0 the descriptor is not touched.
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

ssize_t ReadSome(int fd, unsigned char* out, std::size_t n) {
  if (!Ready(fd, POLLIN)) {
    ADD_FAILURE() << "pelora-pipe stopped writing";
    return -1;
  }
  ssize_t got = 0;
  do {
    got = read(fd, out, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

std::vector<unsigned char> ReadToEnd(int fd) {
  std::vector<unsigned char> all;
  unsigned char chunk[65536];
  // End of stream and failure both stop the loop, and what was read until then is returned. On a
  // pipe the end comes only once every write end is closed, the test's own copy included.
  for (ssize_t got = 0; (got = ReadSome(fd, chunk, sizeof chunk)) > 0;) {
    all.insert(all.end(), chunk, chunk + got);
  }
  return all;
}

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return access(name.c_str(), X_OK) == 0 ? name : "";
  }
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // An empty entry means the current directory. "/a::/b" tries /a, then "." (at and colon both 3),
  // then /b; at becomes 7, past the size of 6, and the loop ends. The <= lets a trailing colon
  // count as an empty entry too.
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
    std::string candidate = colon > at ? dirs.substr(at, colon - at) : ".";
    candidate.append("/").append(name);
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    at = colon + 1;
  }
  return "";
}

namespace {

// What Wait() reports for a waitpid(2) status.
int ExitStatus(int status) {
  // Exit code 3 gives 3, death by SIGKILL (9) gives 1009. Reap never asks for stopped children, so
  // a status that is not an exit is a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : KilledBy(WTERMSIG(status));
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void StartChild(const ProcessSetup& setup, int in, int out, int err, const char* path,
                             char* const* argv) {
  // Soft and hard limit are set alike, so an unprivileged child cannot raise it again.
  if (setup.addressSpace != 0) {
    const rlimit limit{setup.addressSpace, setup.addressSpace};
    setrlimit(RLIMIT_AS, &limit);
  }
  if (setup.fileSize != 0) {
    const rlimit limit{setup.fileSize, setup.fileSize};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Only a session leader can take a controlling terminal, hence setsid first.
  if (setup.terminal >= 0 && (setsid() < 0 || ioctl(setup.terminal, TIOCSCTTY, 0) != 0)) {
    _exit(126);
  }
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
    _exit(126);
  }
  // Must follow the dup2 calls, which would otherwise open these numbers again.
  for (const int fd : setup.closed) {
    close(fd);
  }
  execv(path, argv);
  // Unlike exit, _exit runs no atexit handlers and flushes no stdio buffers, both of which the
  // child has copied from the test program.
  _exit(127);
}

}  // namespace

Process::Process(std::vector<std::string> argv, const ProcessSetup& setup)
    : program_(argv.empty() ? "" : argv.front()), patience_(setup.patience) {
  signal(SIGPIPE, SIG_IGN);
  // Everything the child needs is made here: it may not allocate after the fork.
  const std::string path = FindProgram(program_);
  // The pointers lead into argv's own strings, which must stay unchanged until the fork.
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (std::string& word : argv) {
    cargv.push_back(word.data());
  }
  cargv.push_back(nullptr);
  const Fd devNull = OpenFile("/dev/null", O_RDWR);
  const Fd errFile = OpenFile(stderr_.Path(), O_WRONLY | O_TRUNC);
  const int in = setup.in >= 0 ? setup.in : devNull.Get();
  const int out = setup.out >= 0 ? setup.out : devNull.Get();
  const int err = setup.terminal >= 0 ? setup.terminal : errFile.Get();
  pid_ = fork();
  if (pid_ == 0) {
    StartChild(setup, in, out, err, path.empty() ? program_.c_str() : path.c_str(), cargv.data());
  }
  EXPECT_GT(pid_, 0) << "fork: " << std::strerror(errno);
  if (pid_ < 0) {
    // With pid_ at -1, a kill would go to every process the test may signal; marking the child
    // reaped keeps the destructor and Signal() from that, and Wait() returns -1 at once.
    reaped_ = true;
  }
}

// stderr_ is destroyed after this body, so its file is removed only once the child is gone.
Process::~Process() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    (void)Reap(0);
  }
}

bool Process::Reap(int options) {
  int status = 0;
  pid_t done = -1;
  do {
    done = waitpid(pid_, &status, options);
  } while (done < 0 && errno == EINTR);
  // Under WNOHANG a child still running gives 0, which matches neither branch and leaves reaped_
  // false.
  if (done == pid_) {
    reaped_ = true;
    status_ = ExitStatus(status);
  } else if (done < 0) {  // not our child any more: nothing left to wait for
    reaped_ = true;
    status_ = -1;
  }
  return reaped_;
}

void Process::KillAndReap() {
  kill(pid_, SIGKILL);
  (void)Reap(0);
  // Replaces the 1009 that Reap records for SIGKILL, so that a timeout differs from a child killed
  // by someone else.
  status_ = -1;
}

int Process::Wait() { return Wait(patience_); }

int Process::Wait(std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  // Reaping comes before the deadline check, so a child that has already ended gives its status
  // even with a patience of zero.
  while (!reaped_ && !Reap(WNOHANG)) {  // Running() may have reaped it
    if (Clock::now() > deadline) {
      ADD_FAILURE() << program_ << " still running after " << patience.count()
                    << " ms; its standard error: " << Stderr();
      KillAndReap();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool Process::Running() { return !reaped_ && !Reap(WNOHANG); }

// An ended child not yet reaped keeps its id, so this can return true although nothing is left to
// act on the signal.
bool Process::Signal(int signo) { return !reaped_ && kill(pid_, signo) == 0; }

std::vector<std::string> BuiltCommand(const std::string& path,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv{PELORA_PIPE_LAUNCHER path};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> ToolCommand(const std::vector<std::string>& args) {
  return BuiltCommand(PELORA_PIPE_PATH, args);
}

std::string WriteData(const testsupport::ScratchDir& scratch, std::size_t bytes,
                      std::uint32_t seed) {
  std::vector<unsigned char> data(bytes);
  std::mt19937 random(seed);
  for (unsigned char& b : data) {
    // Keeps the low 8 bits of each draw. The standard fixes mt19937's sequence, so a seed gives
    // the same bytes everywhere; the seed also names the file (7 gives "data7"), so reusing it in
    // one scratch directory overwrites the earlier data.
    b = static_cast<unsigned char>(random());
  }
  std::string path = scratch.File("data" + std::to_string(seed));
  Fd fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
  EXPECT_TRUE(WriteAll(fd.Get(), data.data(), data.size()));
  return path;
}

std::uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool AwaitWhileRunning(Process& process, const std::function<bool()>& done,
                       std::chrono::seconds patience) {
  const auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline) {
    if (done()) {
      return true;
    }
    if (!process.Running()) {
      // Asked once more because the child may have met the condition between the check above and
      // its end.
      return done();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace e2e
