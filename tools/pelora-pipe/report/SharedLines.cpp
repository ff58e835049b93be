#include "report/SharedLines.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace pipetool {
namespace {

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

std::string DrawAtSlot(const std::string& line, std::size_t slot, std::size_t count) {
  const std::size_t up = count > slot ? count - slot : 1;
  const std::string moves = std::to_string(up);
  return "\r\033[" + moves + "A" + line + "\033[K\r\033[" + moves + "B";
}

SharedLines::~SharedLines() {
  if (lock_ >= 0) {
    {
      const Locked locked(lock_);
      std::vector<long> pids = ReadList();
      bool others = false;
      for (std::size_t i = 0; i < pids.size(); ++i) {
        others = others || (i != slot_ && Alive(pids[i]));
      }
      if (!others) {
        WriteList({});  // the block is done: the next instance starts a new one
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
  const int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) {
    return false;
  }
  struct stat file {};
  // Someone else's file could feed us lines to skip: only our own, plain file is trusted.
  if (fstat(lock, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != getuid()) {
    (void)close(lock);
    return false;
  }
  lock_ = lock;
  terminal_ = fd;
  const Locked locked(lock_);
  std::vector<long> pids = ReadList();
  bool any = false;
  for (const long pid : pids) {
    any = any || Alive(pid);
  }
  if (!any) {
    pids.clear();
  }
  slot_ = pids.size();
  pids.push_back(static_cast<long>(getpid()));
  WriteList(pids);
  WriteAll(terminal_, "\n");  // the new line is ours; the cursor goes below it
  return true;
}

void SharedLines::Draw(const std::string& line) {
  const Locked locked(lock_);
  WriteAll(terminal_, DrawAtSlot(line, slot_, ReadList().size()));
}

std::vector<long> SharedLines::ReadList() {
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
  std::vector<long> pids;
  const char* p = text.c_str();
  for (;;) {
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p) {
      break;
    }
    pids.push_back(pid);
    p = end;
  }
  return pids;
}

void SharedLines::WriteList(const std::vector<long>& pids) {
  std::string text;
  for (const long pid : pids) {
    text += std::to_string(pid) + "\n";
  }
  if (ftruncate(lock_, 0) == 0 && !text.empty()) {
    (void)pwrite(lock_, text.data(), text.size(), 0);
  }
}

}  // namespace pipetool
