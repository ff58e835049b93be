/*
 * Moves an output from a full volume to its next one, either through the user's shell command or
 * through a prompt on the terminal. The calling writer thread blocks in waitpid or read meanwhile,
 * and a kick that interrupts the call with EINTR is what makes it ask `aborting`. Once the command
 * has exited with 0 or the user has answered, `reopen` decides: after a command one failure
 * refuses the change, at the prompt it leads to another question.
 */
#include "core/Volumes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "report/Messages.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace pipetool {
namespace {

using Clock = std::chrono::steady_clock;

// Environment picks these by index, so their order counts. The "=" ends the match: PELORA_VOLUME=
// does not also catch PELORA_VOLUME_BYTES=.
constexpr const char* kNames[] = {"PELORA_VOLUME=", "PELORA_VOLUME_BYTES=", "PELORA_OUTPUT="};

// This process's environment with the facts of the change in place of any older ones.
std::vector<std::string> Environment(const VolumeChange& change) {
  std::vector<std::string> env;
  // environ itself can be null, for instance after clearenv().
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    bool ours = false;
    for (const char* name : kNames) {
      ours = ours || std::strncmp(*entry, name, std::strlen(name)) == 0;
    }
    if (!ours) {
      env.emplace_back(*entry);
    }
  }
  env.push_back(kNames[0] + std::to_string(change.next));
  env.push_back(kNames[1] + std::to_string(change.bytes));
  env.push_back(kNames[2] + change.output);
  return env;
}

// Starts the command; -1 with a message in `failure`. The child leaves the tool's signal
// dispositions behind: it runs as from a shell, where SIGPIPE and SIGXFSZ kill.
pid_t Spawn(const VolumeChange& change, std::string& failure) {
  std::vector<std::string> env = Environment(change);
  // These pointers lead into the strings of `env`, which must neither change nor go away before
  // posix_spawn returns.
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& entry : env) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::string shell = "sh";
  std::string dashC = "-c";
  std::string command = change.command;
  char* argv[] = {shell.data(), dashC.data(), command.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // A child inherits the mask of the calling thread, and the workers block SIGTERM: without an
  // empty mask the SIGTERM from RunCommand would stay pending in the shell.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, unlike a handled one, so it has to be reset by
  // name.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn returns the error number; errno is not the place to look.
  const int error = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    failure = "--change-volume could not be run: " + ErrorText(error);
    return -1;
  }
  return pid;
}

// Waits for the command; true when it exited with 0.
bool RunCommand(const VolumeChange& change, const std::function<bool()>& aborting,
                std::string& failure) {
  const pid_t pid = Spawn(change, failure);
  if (pid < 0) {
    return false;
  }
  int status = 0;
  bool ended = false;
  Clock::time_point killAt{};
  for (;;) {
    // Without a kick this waits as long as the command runs. Until it returns `pid` the child is
    // not reaped, so the number cannot pass to another process and the kills below reach the right
    // one.
    const pid_t got = waitpid(pid, &status, 0);
    if (got == pid) {
      break;
    }
    if (got < 0 && errno != EINTR) {
      failure = "--change-volume was lost: " + ErrorText(errno);
      return false;
    }
    if (aborting()) {  // kicked: the run ends without this volume
      // The first interrupted wait sends SIGTERM, and the loop goes on to reap the child. SIGKILL
      // depends on further kicks, as nothing else ends the wait: with kicks 20 ms apart it goes
      // out on the first one a full second after the SIGTERM.
      if (!ended) {
        ended = true;
        killAt = Clock::now() + std::chrono::seconds(1);
        kill(pid, SIGTERM);
      } else if (Clock::now() >= killAt) {
        kill(pid, SIGKILL);
      }
    }
  }
  // This comes before the exit status: a command that answers SIGTERM with exit 0 is still
  // refused.
  if (ended) {
    failure = "the run stopped during --change-volume";
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return true;
  }
  failure =
      WIFEXITED(status)
          ? "--change-volume failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")"
          : "--change-volume failed (killed by signal " + std::to_string(WTERMSIG(status)) + ")";
  return false;
}

// Writes the rest after a short write and gives up silently on a failure; the read that follows
// the prompt then settles the outcome.
void Tell(int tty, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t put = write(tty, text.data() + at, text.size() - at);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return;
    }
    at += static_cast<std::size_t>(put);
  }
}

// One line from the terminal, without its line feed; false at its end, on a failure or when
// `aborting` says so after a kick.
bool ReadLine(int tty, const std::function<bool()>& aborting, std::string& line) {
  line.clear();
  for (;;) {
    char c = 0;
    // One byte at a time, so that nothing after the line feed is taken from the terminal.
    const ssize_t got = read(tty, &c, 1);
    if (got == 1) {
      if (c == '\n') {
        return true;
      }
      line += c;
      continue;
    }
    // A kick without an abort keeps what was typed so far and reads on.
    if (got < 0 && errno == EINTR && !aborting()) {
      continue;
    }
    return false;
  }
}

VolumeResult Ask(const VolumeChange& change, const std::function<bool()>& aborting,
                 const std::function<bool()>& reopen, std::string& failure) {
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    // `failure` stays empty here, which lets ChangeVolume report the original write error instead.
    return VolumeResult::kNoWay;
  }
  VolumeResult result = VolumeResult::kRefused;
  for (;;) {
    // On a line of its own, below a progress line.
    Tell(tty, std::string("\r\n") + kProgram + ": volume " + std::to_string(change.next - 1) +
                  " of " + change.output + " is full after " + std::to_string(change.bytes) +
                  " bytes: insert the next and press Enter, or type q to stop ");
    std::string answer;
    if (!ReadLine(tty, aborting, answer)) {
      failure = aborting() ? "the run stopped at the prompt" : "the terminal gave no answer";
      break;
    }
    // Only the first character that is not blank counts: " quit" stops, while an empty line or "Q"
    // goes on to `reopen`.
    if (answer.find_first_not_of(" \t\r") != std::string::npos &&
        answer.substr(answer.find_first_not_of(" \t\r"), 1) == "q") {
      failure = "the user stopped at the prompt (q)";
      break;
    }
    if (reopen()) {
      result = VolumeResult::kReady;
      break;
    }
    Tell(tty, std::string(kProgram) + ": " + Describe("cannot open", change.output, errno) + "\n");
  }
  close(tty);
  return result;
}

}  // namespace

VolumeResult NextVolume(const VolumeChange& change, const std::function<bool()>& aborting,
                        const std::function<bool()>& reopen, std::string& failure) {
  if (change.command.empty()) {
    return Ask(change, aborting, reopen, failure);
  }
  if (!RunCommand(change, aborting, failure)) {
    return VolumeResult::kRefused;
  }
  if (!reopen()) {
    failure = "it cannot be opened again: " + ErrorText(errno);
    return VolumeResult::kRefused;
  }
  return VolumeResult::kReady;
}

std::string VolumesText(const std::vector<std::uint64_t>& bytes) {
  std::string text;
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    // Volumes count from 1, the vector from 0; an empty vector gives an empty text.
    text += (k == 0 ? "volume " : ", volume ") + std::to_string(k + 1) + " " +
            std::to_string(bytes[k]) + " bytes";
  }
  return text;
}

}  // namespace pipetool
