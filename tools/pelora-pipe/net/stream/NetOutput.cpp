#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "net/stream/Heartbeat.h"
#include "net/stream/Link.h"
#include "net/stream/LinkParts.h"
#include "net/stream/Listener.h"
#include "net/transport/Path.h"
#include "net/wire/Hello.h"
#include "net/wire/Wire.h"
#include "report/Messages.h"
#include "report/Progress.h"

namespace pipetool {
namespace {

// The connections after the first find the receiver listening already.
constexpr double kLaterConnectSeconds = 5;
// Between two attempts to rejoin.
constexpr int kRejoinPauseMs = 1000;
// A round trip under this is a path within a machine or a room.
constexpr std::chrono::microseconds kShortPath{1000};

// What is left until `deadline` for one wait, in ms: at least 1 (0 would mean no limit), at
// most `limitMs`.
int MsUntil(Clock::time_point deadline, int limitMs) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, limitMs));
}

// The limit of one wait of a set-up: the whole set-up time, or within a rejoin what is left of
// it until `end`.
int SetUpWaitMs(const LinkOptions& options, Clock::time_point end) {
  return end == Clock::time_point::max() ? options.setupTimeoutMs
                                         : MsUntil(end, options.setupTimeoutMs);
}

// The pause after a receiver too busy setting up other connections to take one (kFull): it
// grows from the first to the longest.
constexpr int kFirstRoomPauseMs = 100;
constexpr int kLongestRoomPauseMs = 500;

// How one connection of a stream is set up, and for how long a busy receiver is tried.
struct Dialing {
  const NetAddress& address;
  const LinkOptions& options;
  TlsContext* tls;
  const std::string& peer;
  const std::atomic<bool>* cancel;
  double seconds;       // how long to try
  double namedSeconds;  // the same as the user gave it, for messages
  Clock::time_point start;
  Clock::time_point deadline;
  Clock::time_point waitsEnd;  // a rejoin's: every wait of the set-up ends by then
  int pauseMs = kFirstRoomPauseMs;
  bool again = false;      // a busy receiver is being tried again
  bool connected = false;  // the last attempt reached the receiver
  // Called with each connected socket before its handshake and hello (the path's buffers).
  std::function<void(int fd)> tune = nullptr;
};

// After a refusal for want of room: waits a little longer each time, or (false) says how long
// the receiver was busy once the time is up (errno ETIMEDOUT), or that it was interrupted
// (errno EINTR).
bool AwaitRoom(Dialing& dialing, std::string& error) {
  const long long left =
      std::chrono::duration_cast<std::chrono::milliseconds>(dialing.deadline - Clock::now())
          .count();
  if (left <= 0) {
    error = "the receiver at " + dialing.peer + " was busy setting up other connections all the " +
            Seconds(Since(dialing.start)) + " s this side tried";
    errno = ETIMEDOUT;
    return false;
  }
  if ((poll(nullptr, 0, static_cast<int>(std::min<long long>(dialing.pauseMs, left))) < 0 &&
       errno == EINTR) ||
      (dialing.cancel != nullptr && dialing.cancel->load(std::memory_order_acquire))) {
    error = "interrupted while connecting to " + dialing.peer;
    errno = EINTR;
    return false;
  }
  dialing.pauseMs = std::min(dialing.pauseMs * 2, kLongestRoomPauseMs);
  dialing.again = true;
  return true;
}

// Connection `hello.index` of the stream: connected, TLS set up, the hello sent. A receiver
// that refuses it before TLS for want of room is tried again until the dialing's deadline.
// Null with a message in `error` (errno EINTR: interrupted).
std::unique_ptr<Transport> Dial(Dialing& dialing, const Hello& hello, std::string& error) {
  const LinkOptions& options = dialing.options;
  for (;;) {
    const double left = dialing.again
                            ? std::chrono::duration<double>(dialing.deadline - Clock::now()).count()
                            : dialing.seconds;
    const int fd = Connect(dialing.address, options.family, std::max(left, 0.0), dialing.cancel,
                           error, dialing.again ? 0 : dialing.namedSeconds);
    dialing.connected = fd >= 0;
    if (fd < 0) {
      return nullptr;
    }
    if (dialing.tune) {
      dialing.tune(fd);
    }
    SetReceiveTimeout(fd, SetUpWaitMs(options, dialing.waitsEnd));
    ClearRefusal refusal;  // what a receiver with no room sends in place of TLS
    refusal.bytes.resize(kRecordHeader);
    EncodeRecordHeader({RecordType::kRefused, static_cast<std::uint32_t>(RefuseReason::kFull)},
                       reinterpret_cast<unsigned char*>(refusal.bytes.data()));
    std::unique_ptr<Transport> transport =
        dialing.tls != nullptr ? dialing.tls->Handshake(fd, dialing.peer, error, &refusal)
                               : std::make_unique<PlainTransport>(fd);
    const bool full = refusal.came;
    if (transport) {
      const int limitMs = SetUpWaitMs(options, dialing.waitsEnd);
      transport->SetQuiet(limitMs, limitMs);
      if (!options.raw && !SendHello(*transport, hello, dialing.peer, error)) {
        return nullptr;
      }
      return transport;
    }
    if (!full || !AwaitRoom(dialing, error)) {
      return nullptr;
    }
  }
}

}  // namespace

std::uint32_t DefaultWindow(unsigned streams, bool compressed) {
  constexpr std::uint64_t kUnknownBuffer = std::uint64_t{4} << 20;
  // The most the kernel gives one socket's send buffer.
  const std::uint64_t most = KernelLimits().tcpWmem[2];
  const std::uint64_t buffer = most > 0 ? most : kUnknownBuffer;
  std::uint64_t window = std::uint64_t{std::max(streams, 1U)} * 2 * buffer;
  if (compressed) {
    // The socket buffers hold compressed pieces: as many bytes of the stream as their ratio.
    window *= kCompressedWindowRatio;
  }
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      window, kSmallestWindow, compressed ? kLargestCompressedWindow : kLargestWindow));
}

namespace {

// The window and the confirmation interval of a stream of hello.streams connections;
// `compressed`: its pieces go compressed over a long path.
void SizeWindow(const LinkOptions& options, Hello& hello, bool compressed) {
  hello.window = std::min(
      options.window != 0 ? options.window : DefaultWindow(hello.streams, compressed), kMaxWindow);
  // Confirmations at an eighth of the window keep it open.
  hello.confirmEvery =
      std::min(options.confirmEvery, std::max<std::uint32_t>(hello.window / 8, 4096));
}

}  // namespace

namespace {

// The summary's account of a compressed stream: ", 1.20 GiB on the wire (3.60:1, level auto
// 1-3)"; the pieces' bytes, a piece sent again counted again. Empty when not compressing.
std::string WireSummary(const FrameSender& frames, const CompressChoice& choice) {
  if (!frames.Compressing()) {
    return "";
  }
  const std::uint64_t wire = frames.WireBytes();
  char ratio[32];
  (void)std::snprintf(
      ratio, sizeof ratio, "%.2f:1",
      wire > 0 ? static_cast<double>(frames.PieceBytes()) / static_cast<double>(wire) : 1.0);
  const int low = frames.LowestLevel();
  const int high = frames.HighestLevel();
  std::string level = choice.automatic ? "level auto" : "level " + std::to_string(choice.level);
  if (low == 0) {
    level += ", every piece raw";
  } else if (choice.automatic) {
    level += " " + std::to_string(low) + (high > low ? "-" + std::to_string(high) : "");
  }
  return ", " + FormatBytes(static_cast<double>(wire)) + " on the wire (" + ratio + ", " + level +
         ")";
}

}  // namespace

std::unique_ptr<NetOutput> NetOutput::Open(const NetAddress& address, const LinkOptions& options,
                                           const std::atomic<bool>* cancel, std::string& error) {
  std::unique_ptr<NetOutput> output(new NetOutput());
  output->peer_ = address.Text();
  output->address_ = address;
  output->options_ = options;
  output->cancel_ = cancel;
  if (options.key != nullptr) {
    output->tls_ =
        TlsContext::Create(TlsContext::Role::kSender, *options.key, error, kFrameVersion);
    if (!output->tls_) {
      return nullptr;
    }
  }
  Hello& hello = output->hello_;
  hello.streams = options.raw ? 1 : options.streams;
  hello.compressed = options.compress && !options.raw;
  SizeWindow(options, hello, hello.compressed);  // the path is not known yet
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&hello.streamId), sizeof hello.streamId) != 1) {
    error = "cannot make a stream id: the random number generator failed";
    return nullptr;
  }
  Acceptance acceptance;
  bool refused = false;
  if (!output->Join(Clock::time_point::max(), acceptance, refused, error)) {
    return nullptr;
  }
  output->resumeSeconds_ =
      std::min(options.resumeSeconds, static_cast<double>(acceptance.resumeMs) / 1000);
  return output;
}

bool NetOutput::Join(Clock::time_point deadline, Acceptance& acceptance, bool& refused,
                     std::string& error) {
  const LinkOptions& options = options_;
  const bool rejoin = deadline != Clock::time_point::max();
  const auto limitMs = [&] {
    return rejoin ? MsUntil(deadline, options.setupTimeoutMs) : options.setupTimeoutMs;
  };
  // A receiver that took the connections and then fell still (stopped, hung) answers nothing
  // until the deadline: say so rather than what the set-up's last wait met.
  const auto silent = [&] {
    if (rejoin && Clock::now() >= deadline) {
      error = "the receiver at " + peer_ + " took the connection but did not answer";
    }
    return false;
  };
  Hello hello = hello_;
  std::vector<std::unique_ptr<Transport>> transports;
  std::vector<Dialing> dialings;
  // Every hello first: a receiver answers a rejoin only once all its connections are there.
  for (hello.index = 0; hello.index < hello.streams; ++hello.index) {
    const auto now = Clock::now();
    const double left = rejoin ? std::chrono::duration<double>(deadline - now).count() : 0;
    if (rejoin && left <= 0) {
      return false;  // with no message: the last attempt's says why
    }
    double retry = hello.index == 0 ? options.connectRetrySeconds : kLaterConnectSeconds;
    retry = rejoin && (hello.index == 0 || left < retry) ? left : retry;
    // Seconds as the user gave them: a rejoin's connecting is what is left of --resume.
    const double named = rejoin && retry == left ? resumeSeconds_ : retry;
    dialings.push_back(Dialing{
        address_, options, tls_.get(), peer_, cancel_, retry, named, now,
        now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(retry)),
        rejoin ? deadline : Clock::time_point::max()});
    dialings.back().tune = [this, &hello](int fd) { SizeForPath(fd, hello); };
    std::unique_ptr<Transport> transport = Dial(dialings.back(), hello, error);
    if (!transport) {
      return dialings.back().connected ? silent() : false;
    }
    transports.push_back(std::move(transport));
  }
  for (std::size_t k = 0; k < transports.size() && !options.raw; ++k) {
    Acceptance answer;
    transports[k]->SetQuiet(limitMs(), limitMs());
    // In plaintext a receiver with no room for a connection says so in place of its answer.
    while (!AwaitAcceptance(*transports[k], peer_, answer, error)) {
      if (!answer.full) {
        refused = answer.refused;
        return refused ? false : silent();
      }
      hello.index = static_cast<unsigned>(k);
      if (!AwaitRoom(dialings[k], error) || !(transports[k] = Dial(dialings[k], hello, error))) {
        return false;
      }
      transports[k]->SetQuiet(limitMs(), limitMs());
      answer = Acceptance{};
    }
    if (k == 0) {
      acceptance = answer;
    } else if (answer.position != acceptance.position || answer.ended != acceptance.ended) {
      error = "the receiver at " + peer_ + " answered the connections of the stream unlike";
      return false;
    }
  }
  for (const auto& transport : transports) {
    transport->SetQuiet(-1, -1);
  }
  transports_ = std::move(transports);
  if (!options.raw) {
    if (!frames_) {
      frames_ = std::make_unique<FrameSender>(Raw(transports_), peer_, hello_.window);
      if (hello_.compressed) {
        // A short path is a fast one, where compressing is more often the limit than the
        // network: auto starts raw there and climbs once the window fills while the threads
        // wait; on a long one it starts at level 1.
        frames_->Compress(options.compressChoice, shortPath_ ? kRawLevel : kMinCompressLevel);
      }
    }
    beat_ = std::make_unique<Heartbeat>(
        Heartbeat::Role::kSender, Raw(transports_), TimeoutMs(options), peer_,
        [this](std::uint64_t position) { OnConfirmed(position); }, 0, [this] { OnSettled(); });
    frames_->Attach(beat_.get());
  }
  return true;
}

void NetOutput::SizeForPath(int fd, Hello& hello) {
  if (!pathPlanned_) {
    // The first connection: its handshake measured the round trip, and the hello that names
    // the number of connections is not sent yet.
    pathPlanned_ = true;
    const unsigned most = options_.streamsForPath && !options_.raw ? kMaxStreams : hello.streams;
    const std::chrono::microseconds rtt = RoundTrip(fd);
    shortPath_ = rtt.count() > 0 && rtt < kShortPath;
    path_ = PlanPath(PathSide::kSend, rtt, KernelLimits(), hello.streams, most, "to " + peer_);
    hello.streams = path_.streams;
    // For the connections the path takes. A short path is not held back by the window: a
    // compressed stream keeps the plain window's memory there.
    SizeWindow(options_, hello, hello_.compressed && !shortPath_);
    hello_.streams = hello.streams;
    hello_.window = hello.window;
    hello_.confirmEvery = hello.confirmEvery;
    WarnOnce(PathSide::kSend, path_.warning);
  }
  ApplyPath(fd, PathSide::kSend, path_);
}

void NetOutput::OnConfirmed(std::uint64_t position) {
  frames_->Confirmed(position);
  const std::lock_guard<std::mutex> lock(releaseMutex_);
  if (release_) {
    release_(position);
  }
}

void NetOutput::OnSettled() {
  troubled_.store(true, std::memory_order_release);
  const std::lock_guard<std::mutex> lock(releaseMutex_);
  if (wake_) {
    wake_();
  }
}

void NetOutput::Watch(std::function<void()> wake) {
  const std::lock_guard<std::mutex> lock(releaseMutex_);
  wake_ = std::move(wake);
}

bool NetOutput::Idle() {
  // The flag may be an earlier heartbeat's: only this one's answer counts.
  if (!frames_ || !beat_ || !troubled_.exchange(false, std::memory_order_acq_rel) ||
      !beat_->Settled()) {
    return true;
  }
  std::string message;
  const int answer = beat_->AwaitAnswer(message, 0);
  if (answer == 0) {
    error_ = "the receiver at " + peer_ + ": " + message;
    (void)frames_->Interrupt(message);
    errno = EIO;
    return false;
  }
  if (answer > 0) {
    return true;
  }
  const std::string dead = beat_->Dead();
  const std::string reason = !dead.empty() ? dead : message;
  if (answer != Heartbeat::kDamaged && !frames_->Interrupt(reason) && frames_->Cut()) {
    return Rejoin();
  }
  error_ = !frames_->Error().empty() ? frames_->Error()
                                     : "the receiver at " + peer_ + " failed: " + reason;
  errno = EPIPE;
  return false;
}

std::uint64_t NetOutput::HeldBeside() const { return frames_ ? hello_.window : 0; }

bool NetOutput::Retain(std::uint64_t capacity, std::function<void(std::uint64_t)> release) {
  (void)capacity;  // what is held is bounded by the window, and confirmed every 100 ms at least
  if (!frames_) {
    return false;
  }
  if (resumeSeconds_ > 0) {
    frames_->Retain();
  }
  frames_->SendInPlace();
  const std::lock_guard<std::mutex> lock(releaseMutex_);
  release_ = std::move(release);
  return true;
}

bool NetOutput::Rejoin() {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(resumeSeconds_));
  std::string reason = frames_->CutReason();
  const Interruptions::Waiting waiting(interruptions_);
  Complain("connection to " + peer_ + " cut after " + std::to_string(frames_->ConfirmedBytes()) +
           " bytes: " + reason + "; reconnecting for up to " + SecondsText(resumeSeconds_) + " s");
  for (;;) {
    frames_->Stop();  // its threads write through the heartbeat
    beat_.reset();    // before the connections it watches
    frames_->Unlink();
    transports_.clear();
    if (Clock::now() >= deadline) {
      error_ = "stream to " + peer_ + " cut and not resumed within " + SecondsText(resumeSeconds_) +
               " s (" + std::to_string(frames_->ConfirmedBytes()) +
               " bytes confirmed by the receiver): " + reason;
      errno = ETIMEDOUT;
      return false;
    }
    ++hello_.generation;
    Acceptance acceptance;
    bool refused = false;
    std::string error;
    if (!Join(deadline, acceptance, refused, error)) {
      if (errno == EINTR) {
        return false;
      }
      reason = error.empty() ? reason : error;
      if (refused) {
        error_ = "stream to " + peer_ + " cut and not resumed (" +
                 std::to_string(frames_->ConfirmedBytes()) +
                 " bytes confirmed by the receiver): " + error;
        errno = EPROTO;
        return false;
      }
      const auto pause = std::min<long long>(
          kRejoinPauseMs,
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (pause > 0 && poll(nullptr, 0, static_cast<int>(pause)) < 0 && errno == EINTR) {
        return false;
      }
      continue;
    }
    if (!frames_->Resume(Raw(transports_), acceptance.position, acceptance.ended)) {
      if (!frames_->Cut()) {
        error_ = frames_->Error();
        return false;
      }
      reason = frames_->CutReason();
      continue;  // these broke too
    }
    interruptions_.Resumed(Since(start));
    Complain("stream to " + peer_ + " resumed at " + std::to_string(acceptance.position) +
             " bytes after " + Seconds(Since(start)) + " s");
    return true;
  }
}

ssize_t NetOutput::Write(const unsigned char* data, std::size_t length) {
  if (frames_) {
    for (;;) {
      const ssize_t put = frames_->Write(data, length);
      if (put < 0 && frames_->Cut()) {
        if (!Rejoin()) {
          return -1;
        }
        continue;  // what the receiver lacked goes out again; this run after it
      }
      if (put < 0 && errno != EINTR) {
        error_ = frames_->Error();
      }
      return put;
    }
  }
  const ssize_t put = transports_[0]->Write(data, length);
  if (put < 0 && errno != EINTR) {
    error_ = "connection to " + peer_ + " failed: " + transports_[0]->Failure();
  }
  return put;
}

unsigned NetOutput::Lanes() const noexcept {
  return std::max<unsigned>(1, static_cast<unsigned>(transports_.size()));
}

bool NetOutput::EndStream(const StreamEnd& how) {
  if (frames_) {
    const EndHow ending = !how.otherFailure.empty()   ? EndHow::kAborted
                          : how.signal != 0           ? EndHow::kStopped
                          : !how.inputFailure.empty() ? EndHow::kInputFailed
                                                      : EndHow::kComplete;
    const std::string message = ending == EndHow::kAborted
                                    ? "another output of the sender failed: " + how.otherFailure
                                : ending == EndHow::kInputFailed ? how.inputFailure
                                                                 : "";
    for (;;) {
      if (frames_->Finish(ending, ending == EndHow::kStopped ? how.signal : 0, message)) {
        return true;
      }
      // A stream stopped for another output's failure is not worth a rejoin: the run is over.
      if (!frames_->Cut() || ending == EndHow::kAborted) {
        break;
      }
      if (!Rejoin()) {
        return false;
      }
    }
    if (errno != EINTR) {
      error_ = frames_->Error();
    }
    return false;
  }
  if (!transports_[0]->Finish()) {
    error_ = "cannot end the stream to " + peer_ + ": " + transports_[0]->Failure();
    return false;
  }
  return true;
}

NetOutput::~NetOutput() {
  if (frames_) {
    frames_->Stop();  // before the heartbeat its threads write through
  }
}

int NetOutput::Close() {
  if (frames_) {
    frames_->Stop();  // its threads write through the heartbeat
  }
  beat_.reset();
  if (frames_) {
    note_ = Note("stream to " + peer_, frames_->BytesSent(), frames_->Checksum());
    note_ += WireSummary(*frames_, options_.compressChoice);
    note_ +=
        interruptions_.Summary(", " + std::to_string(frames_->BytesResent()) + " bytes sent twice");
  }
  {
    const std::lock_guard<std::mutex> lock(releaseMutex_);
    release_ = nullptr;
    wake_ = nullptr;
  }
  frames_.reset();
  transports_.clear();
  return 0;
}

std::string NetOutput::SummaryNote() const { return note_; }

std::string NetOutput::LinkNote() const {
  std::string cuts = interruptions_.Note();
  if (!frames_ || !frames_->Compressing()) {
    return cuts;
  }
  // The wire's rate over the time since the last line (a second or so), beside the stream's.
  const std::lock_guard<std::mutex> lock(wireMutex_);
  const auto now = Clock::now();
  const std::uint64_t wire = frames_->WireBytes();
  const double seconds = std::chrono::duration<double>(now - wireSeenAt_).count();
  if (wireSeenAt_ == Clock::time_point{} || seconds >= 0.5) {
    if (wireSeenAt_ != Clock::time_point{}) {
      wireNote_ = "wire " + FormatBytes(static_cast<double>(wire - wireSeen_) / seconds) + "/s";
    }
    wireSeen_ = wire;
    wireSeenAt_ = now;
  }
  return cuts.empty() ? wireNote_ : wireNote_.empty() ? cuts : cuts + ", " + wireNote_;
}

std::string NetOutput::Failure(int error) const {
  return !error_.empty() ? error_ : Describe("write error on", peer_, error);
}

}  // namespace pipetool
