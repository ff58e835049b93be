// The two ends of pelora-pipe's stream: one input the reader thread reads, and the outputs the
// writer threads write, one thread each. The loops see only these interfaces; a descriptor is
// what stands behind them today, a socket or a TLS stream can be another class.
#ifndef PELORA_PIPE_IO_ENDS_H_
#define PELORA_PIPE_IO_ENDS_H_

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pipetool {

// How the stream ended, for an output that tells its far end (EndStream): on the reading side,
// or cut short for this output because another one failed.
struct StreamEnd {
  int signal = 0;            // stopped by this signal; 0 if not
  std::string inputFailure;  // the input failed with this message; empty if not
  // Another output failed with this message, and the run stops this one where it stands (its
  // far end has an exact prefix of the stream); empty if not. Goes before the two above.
  std::string otherFailure;
};

// Read and Write work like read(2) and write(2): a count, or -1 with errno set, EINTR and
// EAGAIN included (the caller retries, polls PollFd() after EAGAIN, and looks at its stop
// flags in between). Each object is used by one thread at a time.
class Input {
 public:
  virtual ~Input() = default;
  // For messages: the file name, or "standard input".
  virtual const std::string& Name() const noexcept = 0;
  // Up to `length` bytes; 0 at the end of the stream.
  virtual ssize_t Read(unsigned char* data, std::size_t length) = 0;
  // Read, into the free run of the reader's ring, `room` bytes (at least `length`) from `data`:
  // `data` goes on where the bytes of the last call ended (the same memory for the same stream
  // position), and the room that earlier calls lent past the bytes they returned stays the
  // input's until it is returned. An input that takes several parts of the stream at once may
  // write them anywhere in the room while the call waits; it returns `length` bytes at most.
  virtual ssize_t ReadInPlace(unsigned char* data, std::size_t length, std::size_t room) {
    (void)room;
    return Read(data, length);
  }
  // What to poll for POLLIN after EAGAIN; -1 when there is nothing to poll.
  virtual int PollFd() const noexcept = 0;
  // Bytes the whole stream will carry, when known in advance (a regular file, a block device).
  virtual std::optional<std::uint64_t> KnownSize() const { return std::nullopt; }
  // Blocks one Read moves best: a stream spread over N connections reads one block from each.
  virtual unsigned Lanes() const noexcept { return 1; }
  // 0, or the errno of a failed close.
  virtual int Close() = 0;
  // The main thread, once every output is closed, before Close: `failure` is empty when each
  // took every byte it was given and closed without an error, else the first one's message.
  // An input whose far end waits for that (a network sender) tells it.
  virtual void Delivered(const std::string& failure) { (void)failure; }
  // A line for the summary that the far end can be compared with ("N bytes, checksum X");
  // empty for most ends.
  virtual std::string SummaryNote() const { return {}; }
  // For the progress line, from any thread: how the far end stands, in a word or two
  // ("reconnecting", "resumed 2x"); empty for most ends.
  virtual std::string LinkNote() const { return {}; }
  // The message for a Read that failed with `error` ("read error on NAME: ..."); an input that
  // knows more (a network stream cut short) says so.
  virtual std::string Failure(int error) const;
  // True for an end that the local watchdog (--timeout) watches: a descriptor, whose Read or
  // Write may hang for ever on a device or a mount that stopped answering. A network end
  // watches its peer itself (keepalives) and says false.
  virtual bool StallWatched() const noexcept { return false; }
};

class Output {
 public:
  virtual ~Output() = default;
  virtual const std::string& Name() const noexcept = 0;
  // Up to `length` bytes, at least one unless it fails.
  virtual ssize_t Write(const unsigned char* data, std::size_t length) = 0;
  // What to poll for POLLOUT after EAGAIN; -1 when there is nothing to poll.
  virtual int PollFd() const noexcept = 0;
  // Blocks one Write moves best: a stream spread over N connections sends one block on each.
  virtual unsigned Lanes() const noexcept { return 1; }
  // Bytes that the output may hold after writing them, at most, once it retains (Retain): what
  // a network stream has sent and its receiver has not confirmed. The session sizes the ring
  // that much past the size asked for, so that they do not take the room of the bytes still
  // to be written. Called once, before Retain; 0 for most.
  virtual std::uint64_t HeldBeside() const { return 0; }
  // An output that may have to send bytes again after writing them (a network stream that
  // resumes after a cut) keeps them in the ring. Called once by the session before the writer
  // starts, lossless mode only. `capacity`: the ring's size in bytes. True if the output takes
  // it up: from then on every byte it was given by Write stays where it was, unchanged, until
  // the output calls `release(position)` (any thread; positions only grow, never past what was
  // written to it) for the stream's bytes before `position`. Stream positions count from 0 at
  // the first byte of the stream. The ring may be full of bytes held this way: they must be
  // released without waiting for more. No call of `release` after Close returns: the ring
  // goes soon after. False (the default): bytes are freed as soon as every output has written
  // them.
  using Release = std::function<void(std::uint64_t position)>;
  // NOLINTNEXTLINE(performance-unnecessary-value-param): by value, as one that takes it keeps it
  virtual bool Retain(std::uint64_t /*capacity*/, Release /*release*/) { return false; }
  // An output whose far end can fail or go away while the writer has nothing to give it (a
  // network stream) calls `wake` then (any thread, never after Close returns), and the writer,
  // woken, calls Idle. Called once by the session before the writer starts.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): by value, as one that takes it keeps it
  virtual void Watch(std::function<void()> /*wake*/) {}
  // The writer, whenever it has nothing to write: true to go on waiting; false with errno when
  // the output failed meanwhile (EINTR: look at the stop flags and call again).
  virtual bool Idle() { return true; }
  // Last words of the stream (a digest to print, say): nothing to do for a descriptor.
  virtual void Finish() {}
  // Before Close, for --sync: 0 once what was written is on stable storage (files only), or
  // the errno of the failure.
  virtual int Sync() { return 0; }
  // 0, or the errno of a failed close (for a file, possibly the first sign of a full disk).
  virtual int Close() = 0;
  // The writer thread, once every byte is written, or once another output's failure stops the
  // run (how.otherFailure): ends the stream where the far end must be told how it ended (a
  // network receiver confirms what it wrote). True when done; false with errno, EINTR included
  // (the writer looks at its stop flags and calls again).
  virtual bool EndStream(const StreamEnd& how) {
    (void)how;
    return true;
  }
  // True if EndStream tells a far end that the run stopped this output (how.otherFailure): when
  // another output fails, the writer is left a moment to end the write under way and the stream
  // before it is interrupted. Any thread.
  virtual bool TellsStop() const noexcept { return false; }
  // See Input::SummaryNote and Input::LinkNote.
  virtual std::string SummaryNote() const { return {}; }
  virtual std::string LinkNote() const { return {}; }
  // The message for a Write or EndStream that failed with `error`.
  virtual std::string Failure(int error) const;
  // The name of the regular file this output writes, for a line that checks it later ("sha256sum
  // -c"); empty for anything else.
  virtual std::string FileName() const { return {}; }
  // See Input::StallWatched.
  virtual bool StallWatched() const noexcept { return false; }
  // True for an output that wants whole blocks (-s) from the ring's block boundaries, all but
  // the last write of the stream (--direct). Asked once, before the writer starts.
  virtual bool WholeBlocks() const noexcept { return false; }
  // True for an output that can go on in a new volume once one is full (see Reopen): a named
  // file or device. Any thread.
  virtual bool Reopenable() const noexcept { return false; }
  // The writer thread, after a Write failed with ENOSPC or EFBIG and the user put the next
  // volume in place: closes the full volume and opens the same output again, a regular file
  // anew and empty, a device as it is. False with errno when either fails (the output is then
  // closed), or ENOTSUP when it is not Reopenable.
  virtual bool Reopen() {
    errno = ENOTSUP;
    return false;
  }
};

// What O_DIRECT asks of a write's address, length and file offset (--direct): a multiple of the
// device's logical block size, which this covers for the usual 512 and 4096 bytes.
constexpr std::size_t kDirectAlignment = 4096;

// A descriptor. Close() closes it; the destructor closes it unless it is a standard one.
class FdInput final : public Input {
 public:
  FdInput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~FdInput() override;
  FdInput(const FdInput&) = delete;
  FdInput& operator=(const FdInput&) = delete;
  const std::string& Name() const noexcept override { return name_; }
  ssize_t Read(unsigned char* data, std::size_t length) override;
  int PollFd() const noexcept override { return fd_; }
  std::optional<std::uint64_t> KnownSize() const override;
  int Close() override;
  bool StallWatched() const noexcept override { return true; }
  int Fd() const noexcept { return fd_; }

 private:
  int fd_;
  std::string name_;
};

// Several inputs read one after the other as one stream (the FILE operands), each to its end.
// All are open before anything is read; the reader closes each one it has read to the end.
class SequenceInput final : public Input {
 public:
  explicit SequenceInput(std::vector<std::unique_ptr<FdInput>> parts);
  // The input being read; once all are, the last one.
  const std::string& Name() const noexcept override;
  // From the current input; 0 once the last one has ended.
  ssize_t Read(unsigned char* data, std::size_t length) override;
  int PollFd() const noexcept override;
  // The sum, when every input knows its size. Before the reader starts.
  std::optional<std::uint64_t> KnownSize() const override;
  // Closes the inputs still open; the errno of the first failure.
  int Close() override;
  // Descriptors, as FdInput's.
  bool StallWatched() const noexcept override { return true; }
  // Before the reader starts, to compare them with the outputs.
  const std::vector<std::unique_ptr<FdInput>>& Parts() const noexcept { return parts_; }

 private:
  std::vector<std::unique_ptr<FdInput>> parts_;
  std::atomic<std::size_t> current_{0};  // moved on by the reader, named by any thread
};

class FdOutput final : public Output {
 public:
  // `file`: `name` is the path of a regular file. `direct`: `fd` has O_DIRECT set; a write
  // that does not meet kDirectAlignment (the last of the stream) clears it first, and the
  // writes from then on go through the page cache. `named`: `name` is the path `fd` was
  // opened from, and Reopen opens it again (a new volume gets O_DIRECT again with `direct`).
  FdOutput(int fd, std::string name, bool file = false, bool direct = false, bool named = false)
      : fd_(fd),
        name_(std::move(name)),
        file_(file),
        direct_(direct),
        directWanted_(direct),
        named_(named) {}
  ~FdOutput() override;
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;
  const std::string& Name() const noexcept override { return name_; }
  ssize_t Write(const unsigned char* data, std::size_t length) override;
  int PollFd() const noexcept override { return fd_; }
  int Sync() override;
  int Close() override;
  // A file that holds only the last of several volumes is not the stream: no name then.
  std::string FileName() const override { return file_ && !reopened_ ? name_ : std::string(); }
  bool StallWatched() const noexcept override { return true; }
  bool WholeBlocks() const noexcept override { return direct_; }
  bool Reopenable() const noexcept override { return named_; }
  bool Reopen() override;
  int Fd() const noexcept { return fd_; }

 private:
  int fd_;
  std::string name_;
  bool file_;
  bool direct_;  // O_DIRECT is set on fd_
  bool directWanted_;
  bool named_;
  bool reopened_ = false;
};

// Which of the standard descriptors 0, 1 and 2 the process started without.
struct ClosedStandard {
  bool fd[3] = {false, false, false};
  bool Any() const noexcept { return fd[0] || fd[1] || fd[2]; }
};

// A closed standard descriptor would be handed out by the next open(2) or pipe(2), and data or
// the progress text would end up in the wrong file: each gets /dev/null, before anything else
// is opened. False when that failed; `closed` says which were closed either way.
bool GuardStandardDescriptors(ClosedStandard& closed);

// Opens -i NAME (none: standard input). On failure returns null with a message in `error`.
std::unique_ptr<FdInput> OpenInput(const std::optional<std::string>& name, std::string& error);

// Opens each of the FILE operands in order (none: standard input), before anything is read. On
// the first that cannot be opened, or is a directory, returns null with a message in `error`.
std::unique_ptr<SequenceInput> OpenInputs(const std::vector<std::optional<std::string>>& names,
                                          std::string& error);

// Opens -o NAME (none: standard output). An existing regular file is refused unless
// `overwrite`; it is not truncated yet (see TruncateOutput), so that it can be compared with
// the input first. With `direct` a named regular file or block device is written with O_DIRECT
// (anything else as usual); one whose file system refuses it is an error, and a file made only
// now is removed again.
std::unique_ptr<FdOutput> OpenOutput(const std::optional<std::string>& name, bool overwrite,
                                     std::string& error, bool direct = false);

// Empties a regular file opened by OpenOutput. False with a message in `error`.
bool TruncateOutput(const FdOutput& output, std::string& error);

// True if both descriptors are the same regular file.
bool SameFile(int a, int b);

// Larger pipes mean fewer wake-ups on both sides of each. Only a hint: the system may refuse.
void WidenPipe(int fd, int bytes);

}  // namespace pipetool

#endif  // PELORA_PIPE_IO_ENDS_H_
