/*
 * Lets several processes share a block of terminal lines, with a locked file as their only common
 * memory. Join() must succeed first: it opens the file, claims a line and sets the descriptors
 * that Draw() and Print() use. Each later operation takes the lock and reads the file afresh,
 * since another process may have changed the height meanwhile. Read() and Write() take no lock
 * themselves, so their callers must hold it.
 */
#include "report/SharedLines.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace pipetool {
namespace {

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but may
// not be signalled. Zero and negative ids would address process groups, so they are ruled out
// first.
bool Alive(long pid) {
  return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

void WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t put = write(fd, data, left);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return;  // the terminal is gone: nothing to show the progress on
    }
    data += put;
    left -= static_cast<std::size_t>(put);
  }
}

class Locked {
 public:
  explicit Locked(int fd) : fd_(fd) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~Locked() { (void)flock(fd_, LOCK_UN); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string DrawAtLine(const std::string& text, std::size_t line, std::size_t height) {
  const std::string up = std::to_string(height > line ? height - line : 1);
  return "\r\033[" + up + "A" + text + "\033[K\r\033[" + up + "B";
}

// "2\n41 0\n57 1\n" gives height 2 and the pairs (41, 0) and (57, 1). Empty text gives an empty
// block.
SharedLines::Block SharedLines::Parse(const std::string& text) {
  Block block;
  const char* p = text.c_str();
  char* end = nullptr;
  block.height = std::strtoul(p, &end, 10);
  if (end == p) {
    return {};
  }
  for (p = end;;) {
    const long pid = std::strtol(p, &end, 10);
    if (end == p) {
      break;
    }
    p = end;
    const unsigned long line = std::strtoul(p, &end, 10);
    if (end == p || line >= block.height) {
      return {};  // not ours after all: start afresh
    }
    p = end;
    block.lines.emplace_back(pid, line);
  }
  return block;
}

std::string SharedLines::Text(const Block& block) {
  std::string text = std::to_string(block.height) + "\n";
  for (const auto& [pid, line] : block.lines) {
    text += std::to_string(pid) + " " + std::to_string(line) + "\n";
  }
  return text;
}

SharedLines::~SharedLines() {
  if (lock_ >= 0) {
    {
      // The inner scope releases the lock before the descriptor is closed.
      const Locked locked(lock_);
      const Block block = Read();
      const long self = static_cast<long>(getpid());
      const bool others = std::any_of(block.lines.begin(), block.lines.end(), [&](const auto& l) {
        return l.first != self && Alive(l.first);
      });
      if (!others) {
        Write({});  // the block is done: the next instance starts a new one
      }
    }
    (void)close(lock_);
  }
}

bool SharedLines::Join(int fd) {
  struct stat terminal {};
  if (isatty(fd) == 0 || fstat(fd, &terminal) != 0) {
    return false;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
  const char* dir = std::getenv("TMPDIR");
  char name[96];
  (void)std::snprintf(name, sizeof name, "/pelora-pipe-lines-%lu-%llx",
                      static_cast<unsigned long>(getuid()),
                      static_cast<unsigned long long>(terminal.st_rdev));
  const std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + name;
  // No O_TRUNC: the file may hold the block of running instances, and the lock is not yet held.
  const int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) {
    return false;
  }
  struct stat file {};
  // Someone else's file could move our lines anywhere: only our own, plain file is trusted.
  if (fstat(lock, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != getuid()) {
    (void)close(lock);
    return false;
  }
  lock_ = lock;
  terminal_ = fd;
  const Locked locked(lock_);
  Block block = Read();
  if (std::none_of(block.lines.begin(), block.lines.end(),
                   [](const auto& l) { return Alive(l.first); })) {
    block = {};
  }
  line_ = block.height++;
  block.lines.emplace_back(static_cast<long>(getpid()), line_);
  Write(block);
  WriteAll(terminal_, "\n");  // the new line is ours; the cursor goes below it
  return true;
}

void SharedLines::Draw(const std::string& line) {
  const Locked locked(lock_);
  WriteAll(terminal_, DrawAtLine(line, line_, Read().height));
}

void SharedLines::Print(const std::string& text) {
  const Locked locked(lock_);
  Block block = Read();
  block.height += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  WriteAll(terminal_, text);
  Write(block);
}

SharedLines::Block SharedLines::Read() {
  std::string text;
  char chunk[4096];
  for (off_t at = 0;;) {
    const ssize_t got = pread(lock_, chunk, sizeof chunk, at);
    if (got <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
  return Parse(text);
}

void SharedLines::Write(const Block& block) {
  const std::string text = block.lines.empty() ? "" : Text(block);
  // Emptied first, so that a shorter text leaves no tail of the old one to be parsed.
  if (ftruncate(lock_, 0) == 0 && !text.empty()) {
    (void)pwrite(lock_, text.data(), text.size(), 0);
  }
}

}  // namespace pipetool
