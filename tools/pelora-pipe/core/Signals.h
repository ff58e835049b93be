// How signals and finished threads reach pelora-pipe's main thread: through one self-pipe that
// it polls. SIGINT, SIGTERM and SIGHUP ask for a stop, SIGWINCH for a redraw; the workers block
// all of those, so only the main thread takes them. SIGUSR1 is the kick that the main thread
// sends a worker to get it out of a blocking read(2), write(2) or sleep; SIGPIPE is ignored, so
// that a closed pipe downstream shows as EPIPE.
#ifndef PELORA_PIPE_CORE_SIGNALS_H_
#define PELORA_PIPE_CORE_SIGNALS_H_

#include <signal.h>

#include <string>
#include <thread>
#include <vector>

namespace pipetool {

class SignalWatch {
 public:
  // Creates the self-pipe and installs the handlers; once per process. False with a message.
  bool Start(std::string& error);

  // What to poll for POLLIN.
  int Fd() const noexcept { return readFd_; }

  struct Events {
    std::vector<int> stops;  // stop signals, in order of arrival
    bool resized = false;
  };
  // Everything that arrived since the last call; does not block.
  Events Drain();

  // Any thread: wakes the main thread (a worker has finished).
  static void Notify() noexcept;
  // Interrupts `thread` in a blocking call. The kick can land just before the call starts:
  // repeat until the thread is out.
  static void Kick(std::thread& thread) noexcept;
  // The name for messages: "SIGINT".
  static const char* Name(int signo) noexcept;

  // Blocks the signals meant for the main thread in the calling thread while it lives, so
  // that threads started meanwhile inherit the mask.
  class Blocked {
   public:
    Blocked() noexcept;
    ~Blocked();
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;

   private:
    sigset_t previous_{};
  };

 private:
  int readFd_ = -1;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_CORE_SIGNALS_H_
