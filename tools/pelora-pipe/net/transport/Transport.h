// Transport: the byte stream under pelora-pipe's network framing, a plain TCP socket or a TLS
// session on one.
//
// Read and Write behave as read(2) and write(2) on a blocking socket: they move at least one
// byte or fail, and writes may be partial. A call interrupted by a signal returns -1 with errno
// EINTR and may be repeated (for TLS: with the same arguments, as OpenSSL requires); any other
// failure returns -1 with errno set, and Failure() describes it. One thread reads and one
// writes at a time, at once if they like; Finish and the destructor need both to be done.
#ifndef PELORA_PIPE_NET_TRANSPORT_TRANSPORT_H_
#define PELORA_PIPE_NET_TRANSPORT_TRANSPORT_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <string>

namespace pipetool {

class Transport {
 public:
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  virtual ~Transport() = default;

  // Bytes read (> 0), 0 at a clean end of the peer's stream, or -1.
  virtual ssize_t Read(void* into, std::size_t length) = 0;
  // Bytes written from the parts in order (> 0), or -1.
  virtual ssize_t WriteV(const iovec* parts, int count) = 0;
  ssize_t Write(const void* from, std::size_t length) {
    const iovec part{const_cast<void*>(from), length};
    return WriteV(&part, 1);
  }
  // Ends this side's stream (the peer's Read returns 0); reading may go on. False on a failure.
  virtual bool Finish() = 0;
  // What the last failure was, for messages (strerror's text, or the TLS layer's reason).
  virtual std::string Failure() const = 0;
  // The socket underneath.
  virtual int Fd() const noexcept = 0;
  // How long Read and WriteV wait without progress before they fail with EAGAIN (-1: no
  // limit). For the set-up's exchanges, and for --timeout.
  virtual void SetQuiet(int readMs, int writeMs) {
    (void)readMs;
    (void)writeMs;
  }
};

// A TCP socket, owned: closed by the destructor.
class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(int fd) noexcept : fd_(fd) {}
  ~PlainTransport() override;

  ssize_t Read(void* into, std::size_t length) override;
  ssize_t WriteV(const iovec* parts, int count) override;
  bool Finish() override;
  std::string Failure() const override;
  int Fd() const noexcept override { return fd_; }
  void SetQuiet(int readMs, int writeMs) override;

 private:
  bool Await(short events, int ms);

  int fd_;
  std::atomic<int> error_{0};  // the reader's or the writer's, whichever failed last
  std::atomic<int> readQuietMs_{-1};
  std::atomic<int> writeQuietMs_{-1};
};

// Sets a receive timeout on fd for the short exchanges at either end of a connection (0: none).
void SetReceiveTimeout(int fd, int milliseconds);

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_TRANSPORT_TRANSPORT_H_
