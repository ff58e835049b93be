#include "io/Ends.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "report/Messages.h"

namespace pipetool {

std::string Input::Failure(int error) const { return Describe("read error on", Name(), error); }

std::string Output::Failure(int error) const { return Describe("write error on", Name(), error); }

namespace {

// Closes `fd` once; 0 or the errno of the failure.
int CloseOnce(int& fd) {
  if (fd < 0) {
    return 0;
  }
  const int result = close(fd);
  // Cleared even when close fails: Linux frees the number anyway, and a second close could hit a
  // descriptor another thread has just been given. EINTR counts as closed for the same reason.
  fd = -1;
  return result != 0 && errno != EINTR ? errno : 0;
}

}  // namespace

FdInput::~FdInput() {
  if (fd_ > STDERR_FILENO) {
    (void)CloseOnce(fd_);
  }
}

ssize_t FdInput::Read(unsigned char* data, std::size_t length) { return read(fd_, data, length); }

std::optional<std::uint64_t> FdInput::KnownSize() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    return std::nullopt;
  }
  if (S_ISREG(st.st_mode)) {
    // The descriptor may come partly read, so only the rest counts: 1000 bytes with the position
    // at 300 give 700.
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    return at >= 0 && at <= st.st_size ? static_cast<std::uint64_t>(st.st_size - at)
                                       : static_cast<std::uint64_t>(st.st_size);
  }
#ifdef BLKGETSIZE64
  std::uint64_t bytes = 0;
  if (S_ISBLK(st.st_mode) && ioctl(fd_, BLKGETSIZE64, &bytes) == 0) {
    return bytes;
  }
#endif
  return std::nullopt;
}

int FdInput::Close() { return CloseOnce(fd_); }

SequenceInput::SequenceInput(std::vector<std::unique_ptr<FdInput>> parts)
    : parts_(std::move(parts)) {}

const std::string& SequenceInput::Name() const noexcept {
  return parts_[current_.load(std::memory_order_relaxed)]->Name();
}

ssize_t SequenceInput::Read(unsigned char* data, std::size_t length) {
  for (std::size_t k = current_.load(std::memory_order_relaxed);; ++k) {
    const ssize_t got = parts_[k]->Read(data, length);
    if (got != 0 || k + 1 == parts_.size()) {
      return got;
    }
    (void)parts_[k]->Close();  // read only: nothing of the stream is lost on a failed close
    current_.store(k + 1, std::memory_order_relaxed);
  }
}

int SequenceInput::PollFd() const noexcept {
  return parts_[current_.load(std::memory_order_relaxed)]->PollFd();
}

std::optional<std::uint64_t> SequenceInput::KnownSize() const {
  std::uint64_t total = 0;
  for (const auto& part : parts_) {
    const std::optional<std::uint64_t> size = part->KnownSize();
    if (!size) {
      return std::nullopt;
    }
    total += *size;
  }
  return total;
}

int SequenceInput::Close() {
  int error = 0;
  for (const auto& part : parts_) {
    if (const int closed = part->Close(); closed != 0 && error == 0) {
      error = closed;
    }
  }
  return error;
}

FdOutput::~FdOutput() {
  if (fd_ > STDERR_FILENO) {
    (void)CloseOnce(fd_);
  }
}

ssize_t FdOutput::Write(const unsigned char* data, std::size_t length) {
  if (direct_ && (reinterpret_cast<std::uintptr_t>(data) % kDirectAlignment != 0 ||
                  length % kDirectAlignment != 0)) {
    // The tail of the stream: O_DIRECT would refuse it (EINVAL).
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) {
      return -1;
    }
    direct_ = false;
  }
  return write(fd_, data, length);
}

// Standard output too: a file behind it may only now report a full disk or a lost server.
int FdOutput::Sync() {
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    return 0;  // a pipe or a terminal has no storage to reach
  }
  return fsync(fd_) == 0 ? 0 : errno;
}

int FdOutput::Close() { return CloseOnce(fd_); }

bool FdOutput::Reopen() {
  if (!named_) {
    errno = ENOTSUP;
    return false;
  }
  // A failed close may be the full volume losing what it had taken: no new volume then.
  if (const int error = CloseOnce(fd_); error != 0) {
    errno = error;
    return false;
  }
  reopened_ = true;
  // The user's command has usually moved the full file away; a file left in place is the
  // user's to replace.
  const int flags = O_WRONLY | O_CLOEXEC | (file_ ? O_CREAT | O_TRUNC : 0);
  fd_ = open(name_.c_str(), flags, 0666);
  if (fd_ < 0) {
    return false;
  }
  direct_ = false;
  if (directWanted_) {
    const int now = fcntl(fd_, F_GETFL);
    direct_ = now >= 0 && fcntl(fd_, F_SETFL, now | O_DIRECT) == 0;
  }
  return true;
}

bool GuardStandardDescriptors(ClosedStandard& closed) {
  bool guarded = true;
  for (int fd = 0; fd <= 2; ++fd) {
    closed.fd[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
    // open returns the lowest free number; with the lower ones taken, that is fd itself, and any
    // other result means the guard failed.
    if (closed.fd[fd] && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
      guarded = false;
    }
  }
  return guarded;
}

std::unique_ptr<FdInput> OpenInput(const std::optional<std::string>& name, std::string& error) {
  if (!name) {
    return std::make_unique<FdInput>(STDIN_FILENO, "standard input");
  }
  const int fd = open(name->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = Describe("cannot open", *name, errno);
    return nullptr;
  }
  return std::make_unique<FdInput>(fd, *name);
}

namespace {

// Every input is open from the start: past the soft limit of descriptors, the hard one is asked.
int OpenForReading(const std::string& name) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == EMFILE) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
        fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
      }
    }
    if (fd < 0) {
      errno = EMFILE;
    }
  }
  return fd;
}

// --direct on an opened output: O_DIRECT for a regular file or a block device, nothing for
// anything else (a pipe, a terminal, a tape). False with a message in `error`.
bool SetDirect(int fd, const std::string& name, const struct stat& st, bool& direct,
               std::string& error) {
  direct = false;
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    return true;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
    direct = true;
    return true;
  }
  error = errno == EINVAL ? name + ": the file system does not support --direct (O_DIRECT)"
                          : Describe("cannot set --direct (O_DIRECT) on", name, errno);
  return false;
}

}  // namespace

std::unique_ptr<SequenceInput> OpenInputs(const std::vector<std::optional<std::string>>& names,
                                          std::string& error) {
  std::vector<std::unique_ptr<FdInput>> parts;
  for (const std::optional<std::string>& name : names) {
    if (!name) {
      parts.push_back(std::make_unique<FdInput>(STDIN_FILENO, "standard input"));
      continue;
    }
    const int fd = OpenForReading(*name);
    if (fd < 0) {
      error = Describe("cannot open", *name, errno);
      return nullptr;
    }
    parts.push_back(std::make_unique<FdInput>(fd, *name));
    // Found now rather than after the files before it went through.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      error = Describe("cannot read", *name, EISDIR);
      return nullptr;
    }
  }
  return std::make_unique<SequenceInput>(std::move(parts));
}

std::unique_ptr<FdOutput> OpenOutput(const std::optional<std::string>& name, bool overwrite,
                                     std::string& error, bool direct) {
  if (!name) {
    return std::make_unique<FdOutput>(STDOUT_FILENO, "standard output");
  }
  int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  const bool created = fd >= 0;
  if (fd < 0 && errno == EEXIST) {
    fd = open(name->c_str(), O_WRONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !overwrite) {
      close(fd);
      error = "not replacing the existing file " + *name + " (--overwrite replaces it)";
      return nullptr;
    }
  }
  if (fd < 0) {
    error = Describe("cannot open", *name, errno);
    return nullptr;
  }
  struct stat st {};
  const bool file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  bool directSet = false;
  if (direct && !SetDirect(fd, *name, st, directSet, error)) {
    close(fd);
    if (created) {
      (void)unlink(name->c_str());  // refused before a byte: leave nothing behind
    }
    return nullptr;
  }
  return std::make_unique<FdOutput>(fd, *name, file, directSet, true);
}

bool TruncateOutput(const FdOutput& output, std::string& error) {
  struct stat st {};
  // Standard output is left out, so a file the shell opened for appending keeps its contents.
  if (output.Fd() > STDERR_FILENO && fstat(output.Fd(), &st) == 0 && S_ISREG(st.st_mode) &&
      ftruncate(output.Fd(), 0) != 0) {
    error = Describe("cannot truncate", output.Name(), errno);
    return false;
  }
  return true;
}

bool SameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  // Device and inode together identify a file, so hard links and symbolic links to it match too.
  // Two opens of /dev/null do not, as it is not a regular file.
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void WidenPipe(int fd, int bytes) {
#ifdef F_SETPIPE_SZ
  struct stat st {};
  // Only ever grows the pipe: one that is already larger keeps its size.
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && fcntl(fd, F_GETPIPE_SZ) < bytes) {
    fcntl(fd, F_SETPIPE_SZ, bytes);
  }
#else
  (void)fd;
  (void)bytes;
#endif
}

}  // namespace pipetool
