// Link: one network end of a pelora-pipe stream, set up and ready for the ring.
//
// NetOutput connects to a listening pelora-pipe (or, with `raw`, to anything that takes bytes:
// nc, socat, mbuffer), NetInput listens for one sender. Each puts the layers together: the TCP
// connections (Address.h), TLS on each when a key is given (Tls.h), and the framing that proves
// the stream whole and spreads it over the connections unless `raw` (Wire.h, Hello.h, Sender.h,
// Receiver.h). Set-up is
// complete when Open returns: the peer has been accepted, the keys compared and the hellos
// exchanged on every connection, before any stream byte moves.
//
// Both are the tool's Output and Input (io/Ends.h): after Open, Write and EndStream (NetOutput)
// or Read (NetInput) are called by one thread; they behave as write(2) and read(2) on a
// blocking descriptor, except that an interrupted call (EINTR) ends the stream for good (the
// tool interrupts its threads only to stop them). Failure() says what went wrong in the
// network's terms ("stream ended after N bytes without its end record").
#ifndef PELORA_PIPE_NET_STREAM_LINK_H_
#define PELORA_PIPE_NET_STREAM_LINK_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "io/Ends.h"
#include "net/stream/Heartbeat.h"
#include "net/stream/Listener.h"
#include "net/stream/Receiver.h"
#include "net/stream/Sender.h"
#include "net/transport/Address.h"
#include "net/transport/Key.h"
#include "net/transport/Path.h"
#include "net/transport/Tls.h"
#include "net/transport/Transport.h"
#include "net/wire/Compression.h"

namespace pipetool {

struct LinkOptions {
  bool raw = false;  // bare bytes, no framing, one connection
  // TLS with this key; null: plaintext. Shared, so that it lives as long as any copy of the
  // options; Open reads it once (each TlsContext keeps its own copy in its session).
  std::shared_ptr<const Key> key;
  unsigned streams = 1;  // connections a sender opens (framed only)
  // The sender opens more than `streams` connections where the path needs them (Path.h): the
  // number was not given.
  bool streamsForPath = false;
  double connectRetrySeconds = 0;
  // How long the hellos and the handshakes may take once connected (the sender's wait).
  int setupTimeoutMs = 30000;
  // How long a listener gives one connection, and one stream's connections, to be set up.
  int admitTimeoutMs = 5000;
  // --timeout: a peer silent this long is given up (0: never).
  double timeoutSeconds = 60;
  std::string bind;        // --bind: the one local address a listener takes connections on
  int family = AF_UNSPEC;  // -4: AF_INET, -6: AF_INET6
  // --resume: how long both sides wait for a cut stream's connections to come back (0: not at
  // all, a cut fails the stream).
  double resumeSeconds = 300;
  // The receiver confirms at least every this many bytes (at most; the sender asks for an eighth
  // of its window when that is less).
  std::uint32_t confirmEvery = std::uint32_t{1} << 20;
  // What the sender holds beside the ring, and the receiver to put pieces back in order: the
  // bytes in flight and not yet confirmed (Wire.h's window). 0: DefaultWindow.
  std::uint32_t window = 0;
  // --compress (a sender's, framed only): the pieces go compressed where they shrink, at the
  // level `compressChoice` names or follows.
  bool compress = false;
  CompressChoice compressChoice;
};

// The largest window DefaultWindow gives, and the largest for compressed pieces.
constexpr std::uint64_t kLargestWindow = std::uint64_t{256} << 20;
constexpr std::uint64_t kLargestCompressedWindow = std::uint64_t{512} << 20;
// The ratio a compressed stream's window is sized for (backups of text and binaries take 3-4:1
// at zstd's low levels).
constexpr unsigned kCompressedWindowRatio = 4;

// The window for `streams` connections when none is given: room for both ends' socket buffers
// on every connection at the kernel's largest TCP send buffer (net.ipv4.tcp_wmem's third field,
// 4 MiB when unreadable), at least kSmallestWindow, at most kLargestWindow. `compressed`: the
// pieces go compressed over a long path, and the socket buffers hold kCompressedWindowRatio
// times as many bytes of the stream, so the window does too (at most kLargestCompressedWindow):
// otherwise the window fills while the link still has room. Any thread.
std::uint32_t DefaultWindow(unsigned streams, bool compressed = false);

// A stream's cuts, for the progress line (read by another thread) and the summary.
class Interruptions {
 public:
  // While one lives, the stream waits for its connections ("reconnecting").
  class Waiting {
   public:
    explicit Waiting(Interruptions& of) noexcept : of_(of) {
      of_.waiting_.store(true, std::memory_order_release);
    }
    ~Waiting() { of_.waiting_.store(false, std::memory_order_release); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    Interruptions& of_;
  };
  void Resumed(double waitedSeconds) noexcept;
  // "reconnecting", "resumed 2x", or empty.
  std::string Note() const;
  // ", resumed 2 times (waited 3.1 s" + `more` + ")", or empty.
  std::string Summary(const std::string& more) const;

 private:
  std::atomic<bool> waiting_{false};
  std::atomic<unsigned> resumed_{0};
  double waitedSeconds_ = 0;  // whoever resumes: one thread at a time
};

class NetOutput final : public Output {
 public:
  // Connects to `address`. Null with a message in `error` on failure; `cancel`, when set by
  // another thread, ends the connecting early.
  static std::unique_ptr<NetOutput> Open(const NetAddress& address, const LinkOptions& options,
                                         const std::atomic<bool>* cancel, std::string& error);

  // "HOST:PORT", as given.
  const std::string& Name() const noexcept override { return peer_; }
  ssize_t Write(const unsigned char* data, std::size_t length) override;
  int PollFd() const noexcept override { return -1; }
  unsigned Lanes() const noexcept override;
  // Ends the stream: the end record, then the receiver's confirmation (framed), or the end of
  // the connection (raw). False on failure.
  bool EndStream(const StreamEnd& how) override;
  // Framed streams: the receiver hears why the stream stops when another output failed.
  bool TellsStop() const noexcept override { return frames_ != nullptr; }
  // After Close: "stream to HOST:PORT: N bytes, checksum X", to compare with the receiver's.
  std::string SummaryNote() const override;
  // The window: what went out and is not confirmed yet (framed streams; nothing with --raw).
  std::uint64_t HeldBeside() const override;
  // Framed streams: the pieces go out from the ring, which keeps them until the receiver
  // confirms them (to resend them after a cut, with --resume).
  bool Retain(std::uint64_t capacity, std::function<void(std::uint64_t)> release) override;
  // The heartbeat wakes an idle writer when the receiver fails or the connections go, so that
  // it fails at once or resumes while the input is quiet.
  void Watch(std::function<void()> wake) override;
  bool Idle() override;
  std::string LinkNote() const override;
  int Close() override;
  std::string Failure(int error) const override;
  ~NetOutput() override;

 private:
  NetOutput() = default;
  // Sets up the stream's connections (`hello_`, generation `hello_.generation`) and its
  // heartbeat. False with a message in `error`; `refused` when the receiver said no.
  // `deadline` max(): the stream's first set-up, with --connect-retry for the first connection
  // and the set-up limit for each exchange; a rejoin's: every wait (connecting, handshakes,
  // the answers) ends by it.
  bool Join(std::chrono::steady_clock::time_point deadline, Acceptance& acceptance, bool& refused,
            std::string& error);
  // After a cut: connects again until the receiver takes the stream back and the sender has
  // caught up, for up to the resume time; every wait but the resending itself (which --timeout
  // guards) ends within it. False with error_ set (errno EINTR: interrupted).
  bool Rejoin();
  void OnConfirmed(std::uint64_t position);
  void OnSettled();
  // Sizes connected socket `fd` for the path; on the stream's first connection, measures the
  // path first and sets the number of connections in `hello` and hello_. Join's thread.
  void SizeForPath(int fd, Hello& hello);

  std::string peer_;
  NetAddress address_;
  LinkOptions options_;
  const std::atomic<bool>* cancel_ = nullptr;  // Open's: ends a connecting early
  Hello hello_;
  double resumeSeconds_ = 0;         // the shorter of both sides' waits
  std::unique_ptr<TlsContext> tls_;  // outlives the sessions made from it
  std::vector<std::unique_ptr<Transport>> transports_;
  std::unique_ptr<FrameSender> frames_;
  std::unique_ptr<Heartbeat> beat_;  // after frames_: goes first
  std::mutex releaseMutex_;
  std::function<void(std::uint64_t)> release_;  // guarded by releaseMutex_
  std::function<void()> wake_;                  // guarded by releaseMutex_
  std::atomic<bool> troubled_{false};           // the heartbeat has news for Idle
  Interruptions interruptions_;
  std::string note_;  // the summary's, kept when the stream is closed
  std::string error_;
  PathPlan path_;  // planned on the first connection
  // The wire's rate for the progress line: the bytes on the wire and the time at its last call.
  mutable std::mutex wireMutex_;
  mutable std::uint64_t wireSeen_ = 0;
  mutable std::chrono::steady_clock::time_point wireSeenAt_{};
  mutable std::string wireNote_;
  bool pathPlanned_ = false;
  bool shortPath_ = false;  // the round trip measured under a millisecond
};

class NetInput final : public Input {
 public:
  // Listens on `address` until one allowed sender has connected and been accepted on all the
  // connections it opens (see Listener.h). Refused peers are reported through `refused`.
  static std::unique_ptr<NetInput> Open(const NetAddress& address, const LinkOptions& options,
                                        const std::atomic<bool>* cancel,
                                        void (*refused)(const std::string& message),
                                        std::string& error);

  // "the sender at ADDRESS".
  const std::string& Name() const noexcept override { return name_; }
  // 0 at the end of a whole stream; -1 with errno EPROTO when the stream was cut or damaged.
  // A rejoin that arrives while the reader is not in Read (its ring is full) is answered at
  // once by the listener's thread, which the reader then reads on from.
  ssize_t Read(unsigned char* into, std::size_t capacity) override;
  // The connections' readers write the pieces that fall inside `into` straight there.
  ssize_t ReadInPlace(unsigned char* into, std::size_t capacity, std::size_t room) override;
  int PollFd() const noexcept override { return -1; }
  unsigned Lanes() const noexcept override;
  // Once every output is done: tells the sender whether they took the stream (see
  // FrameReceiver::Answer). A sender that may have lost a confirmation to a cut is waited for
  // kAnswerLingerMs at most (and no longer than --resume), to hear it again.
  void Delivered(const std::string& failure) override;
  // After Close: "stream from HOST: N bytes, checksum X", to compare with the sender's.
  std::string SummaryNote() const override;
  std::string LinkNote() const override;
  int Close() override;
  std::string Failure(int error) const override;
  ~NetInput() override;

 private:
  NetInput() = default;
  void Beat();  // a heartbeat for the current connections
  // Shuts the current connections down if they are older than `generation`: the sender has
  // new ones.
  void FreeReader(std::uint32_t generation);
  // The listener's thread, when a whole new set of `generation` is there: frees the reader and
  // goes on over the new set at once, unless whoever holds frames_ takes it first.
  void Arrived(Rejoins& from, std::uint32_t generation);
  // Goes on over `fresh`: the 'A' with where the stream stands, and a heartbeat. False if the
  // 'A' could not be sent. With frames_ held.
  bool Relinked(Gathered fresh);
  // Sizes the receive buffers of the current connections for the path, planned on the first
  // set of `streams` connections (and said once if the kernel caps them).
  void SizeForPath(unsigned streams);
  // After a cut: waits for the sender's new connections for up to `seconds`. False with error_
  // set, or errno EINTR. With frames_ held.
  bool Rejoin(double seconds);
  // Read and ReadInPlace.
  ssize_t Take(unsigned char* into, std::size_t capacity, std::size_t room, bool inPlace);

  std::string peer_;
  std::string name_;
  LinkOptions options_;
  std::unique_ptr<TlsContext> tls_;
  unsigned lanes_ = 1;
  // Held around every use of transports_, frames_, beat_ and answered_ once the stream runs:
  // by the reader in Read, by Delivered, and by the listener's thread when it relinks.
  std::mutex framesMutex_;
  std::vector<std::unique_ptr<Transport>> transports_;
  std::unique_ptr<FrameReceiver> frames_;
  std::unique_ptr<Heartbeat> beat_;
  std::unique_ptr<Rejoins> rejoins_;  // takes the new connections while the stream runs
  Hello hello_;
  PathPlan path_;  // planned on the first set of connections
  bool pathPlanned_ = false;
  Interruptions interruptions_;
  std::mutex liveMutex_;
  std::vector<int> live_;             // guarded by liveMutex_: the sockets the reader reads
  std::uint32_t liveGeneration_ = 0;  // guarded by liveMutex_: theirs
  std::uint32_t generation_ = 0;      // of transports_
  bool answered_ = false;
  std::string note_;
  std::uint64_t received_ = 0;
  std::string error_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_STREAM_LINK_H_
