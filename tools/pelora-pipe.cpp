// pelora-pipe: a buffer for shell pipelines between a bursty source and a slow sink.
//
// A reader thread reads the input a block at a time and puts each piece into a PipeRing; a
// writer thread borrows runs in place and writes them with write(2) straight from the ring.
// The main thread only watches: it draws the progress line, turns SIGINT and SIGTERM (which
// reach it through a self-pipe) into a stop, and interrupts a thread blocked in read(2) or
// write(2) with SIGUSR1 when that thread must give up.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "PipeOptions.h"
#include "PipeReport.h"
#include "PipeRing.h"

#ifndef PELORA_VERSION
#error "PELORA_VERSION must name the project's version"
#endif

namespace {

using pipetool::kProgram;
using pipetool::PipeOptions;
using pipetool::PipeRing;
using Clock = std::chrono::steady_clock;

// Bytes on the self-pipe: a signal number, or one of these.
constexpr unsigned char kReaderDone = 0xF0;
constexpr unsigned char kWriterDone = 0xF1;

int wakeWriteFd = -1;

extern "C" void OnStopSignal(int signo) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signo);
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t ignored = write(wakeWriteFd, &byte, 1);
  errno = saved;
}

// Only there to make a blocking read(2) or write(2) return EINTR.
extern "C" void OnKick(int) {}

void Notify(unsigned char what) {
  [[maybe_unused]] const ssize_t ignored = write(wakeWriteFd, &what, 1);
}

struct Endpoint {
  int fd = -1;
  std::string name;  // for messages
};

constexpr std::uintptr_t kPage = 4096;

struct Run {
  PipeRing& ring;
  std::vector<unsigned char>& readBuffer;  // a block and a page, for the reader
  Endpoint in;
  Endpoint out;
  std::uint32_t block = 0;
  unsigned startPercent = 0;

  std::atomic<bool> stop{false};   // stop reading, flush what is buffered
  std::atomic<bool> abort{false};  // stop writing too
  std::atomic<int> inputError{0};
  std::atomic<int> outputError{0};
  std::atomic<bool> internalError{false};
  std::atomic<std::uint64_t> bytesIn{0};
  std::atomic<std::uint64_t> bytesOut{0};
  std::atomic<bool> readerDone{false};
  std::atomic<bool> writerDone{false};
};

// Waits until `fd` is ready after EAGAIN (a descriptor someone made non-blocking). Returns after
// an interruption too, so that the caller looks at its stop flags.
void AwaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  poll(&p, 1, -1);
}

void ReadInput(Run& run) {
  // Copies between a source and a destination that disagree on their offset within a page run
  // many times slower on some CPUs, so each read lands at the ring's offset for the next piece.
  std::vector<unsigned char>& storage = run.readBuffer;
  const auto storageOffset = reinterpret_cast<std::uintptr_t>(storage.data()) % kPage;
  while (!run.stop.load(std::memory_order_acquire) && !run.abort.load(std::memory_order_acquire)) {
    const auto target = reinterpret_cast<std::uintptr_t>(run.ring.NextPutAddress()) % kPage;
    unsigned char* piece = storage.data() + (target + kPage - storageOffset) % kPage;
    const ssize_t got = read(run.in.fd, piece, run.block);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        AwaitReady(run.in.fd, POLLIN);
        continue;
      }
      run.inputError.store(errno, std::memory_order_release);
      break;
    }
    if (got == 0) {
      break;
    }
    run.bytesIn.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    const auto result = run.ring.Put(piece, static_cast<std::uint32_t>(got));
    if (result == PipeRing::PutResult::kStopped) {
      break;
    }
    if (result == PipeRing::PutResult::kFailed) {
      run.internalError.store(true, std::memory_order_release);
      run.abort.store(true, std::memory_order_release);
      run.ring.Wake();
      break;
    }
  }
  run.ring.EndInput();
  run.readerDone.store(true, std::memory_order_release);
  Notify(kReaderDone);
}

// Writes all of `data`; false on a failure (recorded in `run`) or when told to abort.
bool WriteAll(Run& run, const unsigned char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t put = write(run.out.fd, data, length);
    if (put > 0) {
      data += put;
      length -= static_cast<std::size_t>(put);
      run.bytesOut.fetch_add(static_cast<std::uint64_t>(put), std::memory_order_relaxed);
      continue;
    }
    if (put < 0 && errno == EINTR) {
      if (run.abort.load(std::memory_order_acquire)) {
        return false;
      }
      continue;
    }
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      AwaitReady(run.out.fd, POLLOUT);
      if (run.abort.load(std::memory_order_acquire)) {  // the kick ended the poll
        return false;
      }
      continue;
    }
    run.outputError.store(put < 0 ? errno : EIO, std::memory_order_release);
    return false;
  }
  return true;
}

void WriteOutput(Run& run) {
  PipeRing& ring = run.ring;
  const std::uint64_t capacity = ring.Capacity();
  // Never above what the ring holds while the reader waits for room for a whole block, so
  // that a held-back writer always starts.
  std::uint64_t threshold = (capacity * run.startPercent + 99) / 100;
  if (threshold > capacity - run.block) {
    threshold = capacity - run.block;
  }
  bool holding = run.startPercent > 0;
  while (!run.abort.load(std::memory_order_acquire)) {
    // Read before looking for data: once the input has ended, everything is in the ring.
    const bool ended = ring.InputEnded();
    if (holding) {
      if (!ended && ring.Fill() < threshold && !ring.ReaderWaiting()) {
        ring.WaitForData();
        continue;
      }
      holding = false;
    }
    const PipeRing::Run loan = ring.Borrow();
    if (loan.failed) {
      run.internalError.store(true, std::memory_order_release);
      break;
    }
    if (loan.length == 0) {
      if (ended) {
        break;
      }
      holding = run.startPercent > 0 && ring.Fill() == 0;  // ran empty: fill up again first
      ring.WaitForData();
      continue;
    }
    const bool written = WriteAll(run, loan.data, loan.length);
    ring.Release();
    if (!written) {
      break;
    }
  }
  if (run.outputError.load(std::memory_order_acquire) != 0 ||
      run.internalError.load(std::memory_order_acquire)) {
    run.abort.store(true, std::memory_order_release);
    ring.Stop();  // a reader waiting for room must not wait for a writer that is gone
  }
  run.writerDone.store(true, std::memory_order_release);
  Notify(kWriterDone);
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// strerror's text, from a call that is safe while other threads run.
std::string ErrorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

void Complain(const std::string& message) {
  (void)std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

std::string Describe(const std::string& what, const Endpoint& end, int error) {
  return what + " " + (end.name.empty() ? "''" : end.name) + ": " + ErrorText(error);
}

// Opens the -o file. An existing regular file is replaced only when asked; its length is cut
// only after the caller has made sure that it is not the input.
bool OpenOutput(const PipeOptions& options, Endpoint& out) {
  out.fd = open(out.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out.fd >= 0 || errno != EEXIST) {
    if (out.fd < 0) {
      Complain(Describe("cannot open", out, errno));
    }
    return out.fd >= 0;
  }
  out.fd = open(out.name.c_str(), O_WRONLY | O_CLOEXEC);
  struct stat st {};
  if (out.fd < 0 || fstat(out.fd, &st) != 0) {
    Complain(Describe("cannot open", out, errno));
    return false;
  }
  if (S_ISREG(st.st_mode) && !options.overwrite) {
    Complain("not replacing the existing file " + out.name + " (--overwrite replaces it)");
    return false;
  }
  return true;
}

// True if both are the same regular file: copying a file onto itself would empty it.
bool SameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Larger pipes mean fewer wake-ups on both sides of each. Only a hint: the system may refuse.
void WidenPipe(int fd, int bytes) {
#ifdef F_SETPIPE_SZ
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && fcntl(fd, F_GETPIPE_SZ) < bytes) {
    fcntl(fd, F_SETPIPE_SZ, bytes);
  }
#else
  (void)fd;
  (void)bytes;
#endif
}

// The progress line, redrawn in place a few times a second.
class Progress {
 public:
  explicit Progress(bool drop) : drop_(drop) {}

  void Draw(const Run& run, Clock::time_point now, Clock::time_point start) {
    const std::uint64_t written = run.bytesOut.load(std::memory_order_relaxed);
    history_.emplace_back(now, written);
    while (history_.size() > 2 && now - history_[1].first >= std::chrono::seconds(1)) {
      history_.pop_front();
    }
    pipetool::ProgressFigures figures;
    figures.written = written;
    figures.dropped = run.ring.Dropped();
    figures.seconds = std::chrono::duration<double>(now - start).count();
    const double span = std::chrono::duration<double>(now - history_.front().first).count();
    figures.currentRate =
        span > 0 ? static_cast<double>(written - history_.front().second) / span : 0;
    figures.fillPercent = FillPercent(run.ring);
    figures.drop = drop_;
    Show(pipetool::ProgressLine(figures));
  }

  // Replaces the progress line, if one is shown, with a final line.
  void Finish(const std::string& line) {
    Show(line);
    (void)std::fputc('\n', stderr);
    shown_ = 0;
  }

  // Ends the progress line so that a message starts on a line of its own.
  void Break() {
    if (shown_ != 0) {
      (void)std::fputc('\n', stderr);
      shown_ = 0;
    }
  }

 private:
  static unsigned FillPercent(const PipeRing& ring) {
    const std::uint64_t fill = ring.Fill();
    const std::uint64_t capacity = ring.Capacity();
    return static_cast<unsigned>((fill < capacity ? fill : capacity) * 100 / capacity);
  }

  void Show(const std::string& line) {
    std::string text = std::string(shown_ != 0 ? "\r" : "") + kProgram + ": " + line;
    const std::size_t length = text.size();
    if (length < shown_) {
      text.append(shown_ - length, ' ');  // rub out the tail of a longer line
    }
    (void)std::fputs(text.c_str(), stderr);
    (void)std::fflush(stderr);
    shown_ = length;
  }

  const bool drop_;
  std::size_t shown_ = 0;  // length of the line on screen, 0 if none
  std::deque<std::pair<Clock::time_point, std::uint64_t>> history_;
};

void Kick(std::thread& thread) { pthread_kill(thread.native_handle(), SIGUSR1); }

bool MakeWakePipe(int fds[2]) {
  if (pipe(fds) != 0) {
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  return true;
}

bool InstallHandlers() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: interrupted calls must return
  action.sa_handler = OnStopSignal;
  // A closing terminal or ssh session (SIGHUP) stops the run as SIGTERM does: flush and report.
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0 ||
      sigaction(SIGHUP, &action, nullptr) != 0) {
    return false;
  }
  action.sa_handler = OnKick;
  if (sigaction(SIGUSR1, &action, nullptr) != 0) {
    return false;
  }
  action.sa_handler = SIG_IGN;  // a closed pipe downstream shows as EPIPE from write(2)
  return sigaction(SIGPIPE, &action, nullptr) == 0;
}

int Pipe(const PipeOptions& options) {
  Endpoint in{STDIN_FILENO, "standard input"};
  Endpoint out{STDOUT_FILENO, "standard output"};
  if (options.input) {
    in = {open(options.input->c_str(), O_RDONLY | O_CLOEXEC), *options.input};
    if (in.fd < 0) {
      Complain(Describe("cannot open", in, errno));
      return 1;
    }
  }
  if (options.output) {
    out.name = *options.output;
    if (!OpenOutput(options, out)) {
      return 1;
    }
  }
  if (SameFile(in.fd, out.fd)) {
    Complain(out.name + " is the input file " + in.name + ": refusing to write it onto itself");
    return 1;
  }
  struct stat outStat {};
  if (options.output && fstat(out.fd, &outStat) == 0 && S_ISREG(outStat.st_mode) &&
      ftruncate(out.fd, 0) != 0) {
    Complain(Describe("cannot truncate", out, errno));
    return 1;
  }
  // Measured with dd on both sides: a wide input pipe lets every read take up to a block, and
  // a slightly wider output pipe halves the writer's sleeps. A long output pipe costs more than
  // it saves: a downstream reader that takes it whole holds the pipe's lock through a long copy,
  // and the writer spins on that lock.
  WidenPipe(in.fd, 1 << 20);
  WidenPipe(out.fd, 128 << 10);

  const auto capacity = static_cast<std::uint32_t>(options.ringSize);
  const auto block = static_cast<std::uint32_t>(options.blockSize);
  std::unique_ptr<PipeRing> ring;
  std::vector<unsigned char> readBuffer;
  try {
    ring = std::make_unique<PipeRing>(capacity, block, options.drop);
    readBuffer.resize(block + kPage);
  } catch (const std::bad_alloc&) {
    ring.reset();
  }
  if (ring == nullptr || !ring->Ok()) {
    Complain("cannot allocate a ring of " + std::to_string(capacity) +
             " bytes: " + ErrorText(ENOMEM));
    return 1;
  }

  int wake[2];
  if (!MakeWakePipe(wake)) {
    Complain(std::string("cannot create a pipe: ") + ErrorText(errno));
    return 1;
  }
  wakeWriteFd = wake[1];
  if (!InstallHandlers()) {
    Complain(std::string("cannot install signal handlers: ") + ErrorText(errno));
    return 1;
  }

  Run run{*ring, readBuffer, in, out, block, options.startPercent};
  const bool showProgress = !options.quiet && (options.forceProgress || isatty(STDERR_FILENO));
  Progress progress(options.drop);
  const auto start = Clock::now();

  // The workers never take SIGINT or SIGTERM: those wake the main thread, which decides.
  sigset_t stopSignals;
  sigset_t previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  std::thread reader;
  std::thread writer;
  try {
    reader = std::thread(ReadInput, std::ref(run));
    writer = std::thread(WriteOutput, std::ref(run));
  } catch (const std::exception& e) {
    Complain(std::string("cannot start a thread: ") + e.what());
    if (reader.joinable()) {
      run.abort.store(true);
      ring->Stop();
      while (!run.readerDone.load()) {  // repeated: a kick can land just before read(2)
        Kick(reader);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      reader.join();
    }
    return 1;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  constexpr auto kTick = std::chrono::milliseconds(250);
  constexpr int kKickMs = 20;
  int stoppedBy = 0;
  auto nextDraw = start;
  while (!run.readerDone.load(std::memory_order_acquire) ||
         !run.writerDone.load(std::memory_order_acquire)) {
    const bool stopping =
        run.stop.load(std::memory_order_acquire) || run.abort.load(std::memory_order_acquire);
    // A kick can land just before the thread enters read(2) or write(2); repeat until it is out.
    const bool kickReader = stopping && !run.readerDone.load(std::memory_order_acquire);
    const bool kickWriter = run.abort.load(std::memory_order_acquire) &&
                            !run.writerDone.load(std::memory_order_acquire);
    if (kickReader) {
      Kick(reader);
    }
    if (kickWriter) {
      Kick(writer);
    }
    int timeout = -1;
    if (kickReader || kickWriter) {
      timeout = kKickMs;
    } else if (showProgress) {
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(nextDraw - Clock::now());
      timeout = wait.count() > 0 ? static_cast<int>(wait.count()) : 0;
    }
    pollfd p{wake[0], POLLIN, 0};
    if (poll(&p, 1, timeout) > 0) {
      unsigned char bytes[64];
      ssize_t got;
      while ((got = read(wake[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
          if (bytes[i] == kReaderDone || bytes[i] == kWriterDone) {
            continue;  // the loop condition looks at the flags
          }
          if (stoppedBy == 0) {
            stoppedBy = bytes[i];
            run.stop.store(true, std::memory_order_release);
          } else {  // a second signal: do not wait for the sink either
            run.abort.store(true, std::memory_order_release);
            ring->Stop();
            ring->Wake();
          }
        }
      }
    }
    const auto now = Clock::now();
    if (showProgress && now >= nextDraw) {
      progress.Draw(run, now, start);
      nextDraw = now + kTick;
    }
  }
  reader.join();
  writer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  int outputError = run.outputError.load();
  if (close(out.fd) != 0 && outputError == 0 && errno != EINTR) {
    outputError = errno;
  }

  const std::uint64_t bytesIn = run.bytesIn.load();
  const std::uint64_t bytesOut = run.bytesOut.load();
  const std::uint64_t dropped = ring->Dropped();
  if (!options.quiet) {
    pipetool::SummaryFigures summary;
    summary.written = bytesOut;
    summary.dropped = dropped;
    summary.seconds = seconds;
    summary.peakFillPercent = ring->PeakFill();
    summary.stoppedBy = stoppedBy != 0 ? SignalName(stoppedBy) : nullptr;
    progress.Finish(pipetool::SummaryLine(summary));
  } else if (dropped != 0) {  // lost data is never kept quiet
    Complain(std::to_string(dropped) + " bytes dropped");
  }
  progress.Break();

  int status = 0;
  if (run.internalError.load()) {
    Complain("internal error: the ring refused a piece or a loan");
    status = 1;
  }
  if (const int error = run.inputError.load(); error != 0) {
    Complain(Describe("read error on", in, error));
    status = 1;
  }
  if (outputError != 0) {
    Complain(Describe("write error on", out, outputError));
    status = 1;
  } else if (run.abort.load() && bytesIn > bytesOut + dropped) {
    Complain("stopped by a second " + std::string(SignalName(stoppedBy)) + ": " +
             std::to_string(bytesIn - bytesOut - dropped) + " bytes read were not written");
  }
  if (status == 0 && stoppedBy != 0) {
    status = 128 + stoppedBy;
  }
  return status;
}

}  // namespace

// A closed standard descriptor would be handed out by the next open(2) or pipe(2): data or the
// progress text would end up in the wrong file. Runs before anything is opened.
bool GuardStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != fd) {
        return false;
      }
    }
  }
  return true;
}

int main(int argc, char** argv) {
  if (!GuardStandardDescriptors()) {
    return 1;
  }
  PipeOptions options;
  std::string error;
  if (!pipetool::ParsePipeOptions(argc, argv, options, error)) {
    Complain(error);
    (void)std::fprintf(stderr, "Try '%s -h' for help.\n", kProgram);
    return 2;
  }
  switch (options.action) {
    case PipeOptions::Action::kHelp:
      (void)std::fputs(pipetool::UsageText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case PipeOptions::Action::kVersion:
      std::printf("%s (pelora) %s\n", kProgram, PELORA_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case PipeOptions::Action::kRun:
      break;
  }
  return Pipe(options);
}
