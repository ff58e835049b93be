#include "core/Signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "report/Messages.h"

namespace pipetool {
namespace {

// Bytes on the self-pipe: a signal number, or this.
constexpr unsigned char kThreadDone = 0xF0;

int wakeWriteFd = -1;

extern "C" void OnSignal(int signo) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signo);
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t ignored = write(wakeWriteFd, &byte, 1);
  errno = saved;
}

// Only there to make a blocking call return EINTR.
extern "C" void OnKick(int) {}

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};

}  // namespace

bool SignalWatch::Start(std::string& error) {
  int fds[2];
  if (pipe(fds) != 0) {
    error = "cannot create a pipe: " + ErrorText(errno);
    return false;
  }
  for (const int fd : fds) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  readFd_ = fds[0];
  wakeWriteFd = fds[1];

  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: interrupted calls must return
  action.sa_handler = OnSignal;
  // A closing terminal or ssh session (SIGHUP) stops the run as SIGTERM does: flush and report.
  for (const int signo : kWatched) {
    if (sigaction(signo, &action, nullptr) != 0) {
      error = "cannot install signal handlers: " + ErrorText(errno);
      return false;
    }
  }
  action.sa_handler = OnKick;
  struct sigaction ignore {};
  sigemptyset(&ignore.sa_mask);
  ignore.sa_handler = SIG_IGN;
  // A file past RLIMIT_FSIZE is a full volume (EFBIG), as a full disk is, not a reason to die.
  if (sigaction(SIGUSR1, &action, nullptr) != 0 || sigaction(SIGPIPE, &ignore, nullptr) != 0 ||
      sigaction(SIGXFSZ, &ignore, nullptr) != 0) {
    error = "cannot install signal handlers: " + ErrorText(errno);
    return false;
  }
  return true;
}

SignalWatch::Events SignalWatch::Drain() {
  Events events;
  unsigned char bytes[64];
  ssize_t got;
  while ((got = read(readFd_, bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < got; ++i) {
      if (bytes[i] == SIGWINCH) {
        events.resized = true;
      } else if (bytes[i] != kThreadDone) {
        events.stops.push_back(bytes[i]);
      }
    }
  }
  return events;
}

void SignalWatch::Notify() noexcept {
  [[maybe_unused]] const ssize_t ignored = write(wakeWriteFd, &kThreadDone, 1);
}

void SignalWatch::Kick(std::thread& thread) noexcept {
  pthread_kill(thread.native_handle(), SIGUSR1);
}

const char* SignalWatch::Name(int signo) noexcept {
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

SignalWatch::Blocked::Blocked() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : kWatched) {
    sigaddset(&set, signo);
  }
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalWatch::Blocked::~Blocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace pipetool
