#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "net/stream/Heartbeat.h"
#include "net/stream/Link.h"
#include "net/stream/LinkParts.h"
#include "net/stream/Listener.h"
#include "net/transport/Path.h"
#include "net/wire/Wire.h"
#include "report/Messages.h"

namespace pipetool {

std::string NetInput::SummaryNote() const { return note_; }

unsigned NetInput::Lanes() const noexcept { return lanes_; }

std::unique_ptr<NetInput> NetInput::Open(const NetAddress& address, const LinkOptions& options,
                                         const std::atomic<bool>* cancel,
                                         void (*refused)(const std::string& message),
                                         std::string& error) {
  PeerFilter filter;
  if (!filter.Resolve(address, error)) {
    return nullptr;
  }
  const int listenFd = Listen(address, options.bind, options.family, error);
  if (listenFd < 0) {
    return nullptr;
  }
  std::unique_ptr<NetInput> input(new NetInput());
  input->options_ = options;
  if (options.key != nullptr) {
    input->tls_ =
        TlsContext::Create(TlsContext::Role::kReceiver, *options.key, error, kFrameVersion);
    if (!input->tls_) {
      close(listenFd);
      return nullptr;
    }
  }
  const bool resume = !options.raw && options.resumeSeconds > 0;
  ListenRules rules;
  rules.raw = options.raw;
  rules.tls = input->tls_.get();
  rules.limitMs = options.admitTimeoutMs;
  rules.resumeMs = resume ? Milliseconds(options.resumeSeconds) : 0;
  Gathered stream = GatherStream(listenFd, filter, rules, cancel, refused, error);
  if (stream.links.empty()) {
    close(listenFd);
    return nullptr;
  }
  input->transports_ = std::move(stream.links);
  input->lanes_ = std::max<unsigned>(1, static_cast<unsigned>(input->transports_.size()));
  input->peer_ = stream.peer;
  input->SizeForPath(stream.hello.streams);
  input->hello_ = stream.hello;
  input->name_ = "the sender at " + input->peer_;
  if (options.raw) {
    close(listenFd);  // one sender per stream
    return input;
  }
  input->frames_ =
      std::make_unique<FrameReceiver>(Raw(input->transports_), input->peer_, input->hello_.window);
  if (!input->frames_->Ok()) {
    error = "no memory for the " + std::to_string(input->hello_.window) +
            "-byte window of the sender at " + input->peer_;
    close(listenFd);
    return nullptr;
  }
  if (input->hello_.compressed) {
    input->frames_->Decompress();
  }
  input->Beat();
  if (!resume) {
    close(listenFd);
    return input;
  }
  input->frames_->AllowResume(rules.resumeMs);
  // The same sender only: the same key, or in plaintext the same host.
  RejoinRules rejoin;
  rejoin.streamId = stream.hello.streamId;
  rejoin.streams = stream.hello.streams;
  rejoin.host = input->tls_ ? std::string() : input->peer_;
  NetInput* self = input.get();
  input->rejoins_ = std::make_unique<Rejoins>(
      listenFd, filter, rules, rejoin, refused,
      [self](Rejoins& from, std::uint32_t generation) { self->Arrived(from, generation); });
  return input;
}

void NetInput::SizeForPath(unsigned streams) {
  if (!pathPlanned_ && !transports_.empty()) {
    pathPlanned_ = true;
    path_ = PlanPath(PathSide::kReceive, RoundTrip(transports_[0]->Fd()), KernelLimits(), streams,
                     streams, "from " + peer_);
    WarnOnce(PathSide::kReceive, path_.warning);
  }
  for (const auto& transport : transports_) {
    SetPathBuffer(transport->Fd(), PathSide::kReceive, path_.buffer);
  }
}

void NetInput::Beat() {
  const std::string sender = PeerAddress(transports_[0]->Fd());
  const int timeoutMs = TimeoutMs(options_);
  frames_->SetSilence(SilenceMessage(sender, timeoutMs));
  // The sender's window holds what is not confirmed: confirm well before it fills.
  const std::uint64_t every = std::max<std::uint64_t>(hello_.confirmEvery, 4096);
  beat_ = std::make_unique<Heartbeat>(Heartbeat::Role::kReceiver, Raw(transports_), timeoutMs,
                                      sender, nullptr, every);
  beat_->Progress(frames_->BytesReceived());
  const std::lock_guard<std::mutex> lock(liveMutex_);
  live_.clear();
  for (const auto& transport : transports_) {
    live_.push_back(transport->Fd());
  }
  liveGeneration_ = generation_;
}

void NetInput::FreeReader(std::uint32_t generation) {
  const std::lock_guard<std::mutex> lock(liveMutex_);
  if (liveGeneration_ >= generation) {
    return;  // the set is read already
  }
  for (const int fd : live_) {
    shutdown(fd, SHUT_RDWR);  // the sender has given them up
  }
}

void NetInput::Arrived(Rejoins& from, std::uint32_t generation) {
  // A reader inside Read fails on the old connections now, and takes the set itself.
  FreeReader(generation);
  // Not a blocking lock: a reader that takes the set goes on reading with the mutex held.
  constexpr auto kTry = std::chrono::milliseconds(10);
  while (!framesMutex_.try_lock()) {
    if (!from.Pending()) {
      return;  // taken
    }
    std::this_thread::sleep_for(kTry);
  }
  const std::lock_guard<std::mutex> lock(framesMutex_, std::adopt_lock);
  // A cut stream is the reader's (or was given up); a failed or answered one takes no rejoin.
  if (!frames_ || answered_ || frames_->Cut() || frames_->Failed()) {
    return;
  }
  bool interrupted = false;
  Gathered fresh = from.Await(Clock::now(), interrupted);
  if (fresh.links.empty()) {
    return;
  }
  const std::uint64_t at = frames_->BytesReceived();
  Complain("stream from " + peer_ + " cut after " + std::to_string(at) +
           " bytes: the sender reconnected");
  if (Relinked(std::move(fresh))) {
    interruptions_.Resumed(0);
    Complain("stream from " + peer_ + " resumed at " + std::to_string(at) + " bytes after " +
             Seconds(0) + " s");
  }
}

bool NetInput::Relinked(Gathered fresh) {
  beat_.reset();  // before the connections it watches
  {
    const std::lock_guard<std::mutex> lock(liveMutex_);
    live_.clear();
  }
  frames_->Unlink();
  transports_ = std::move(fresh.links);  // the sender sees the old ones close
  SizeForPath(static_cast<unsigned>(transports_.size()));
  generation_ = fresh.hello.generation;
  if (!frames_->Relink(Raw(transports_))) {
    return false;
  }
  Beat();
  return true;
}

NetInput::~NetInput() {
  rejoins_.reset();  // its thread may call FreeReader
  beat_.reset();
}

bool NetInput::Rejoin(double seconds) {
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const std::uint64_t at = frames_->BytesReceived();
  const Interruptions::Waiting waiting(interruptions_);
  Complain("stream from " + peer_ + " cut after " + std::to_string(at) +
           " bytes: " + frames_->CutReason() + "; waiting up to " + SecondsText(seconds) +
           " s for the sender to reconnect");
  for (;;) {
    beat_.reset();
    {
      const std::lock_guard<std::mutex> lock(liveMutex_);
      live_.clear();
    }
    frames_->Unlink();
    transports_.clear();  // the sender sees them close
    bool interrupted = false;
    Gathered fresh = rejoins_->Await(deadline, interrupted);
    if (interrupted) {
      errno = EINTR;
      return false;
    }
    if (fresh.links.empty()) {
      error_ = "stream from " + peer_ + " cut after " + std::to_string(at) +
               " bytes and not resumed within " + SecondsText(seconds) + " s";
      errno = ETIMEDOUT;
      return false;
    }
    if (!Relinked(std::move(fresh))) {
      continue;  // gone again at once: wait for the next
    }
    interruptions_.Resumed(Since(start));
    Complain("stream from " + peer_ + " resumed at " + std::to_string(at) + " bytes after " +
             Seconds(Since(start)) + " s");
    return true;
  }
}

void NetInput::Delivered(const std::string& failure) {
  const std::lock_guard<std::mutex> lock(framesMutex_);
  if (beat_) {
    beat_->Stop();  // the answer is the last record on the connection
  }
  if (frames_ && rejoins_ && !frames_->Ended()) {
    rejoins_->GiveUp();  // a sender that took the stop for a cut hears of it
  }
  if (!frames_ || answered_) {
    return;
  }
  answered_ = true;
  // A stream given up before its end (this side was stopped) is not resumed by the sender.
  const std::string why =
      !failure.empty() || frames_->Ended()
          ? failure
          : "stopped after " + std::to_string(frames_->BytesReceived()) + " bytes";
  // A confirmation lost with its connection is given again to a sender that rejoins for it
  // soon (see kAnswerLingerMs); the outputs have every byte either way.
  const double linger = std::min(options_.resumeSeconds, kAnswerLingerMs / 1000.0);
  while (!frames_->Answer(why) && why.empty() && frames_->Ended() && rejoins_) {
    if (!frames_->Cut()) {
      return;
    }
    if (!Rejoin(linger)) {
      if (errno == ETIMEDOUT) {
        Complain("stream from " + peer_ + ": all " + std::to_string(frames_->BytesReceived()) +
                 " bytes written; the sender did not reconnect within " + SecondsText(linger) +
                 " s and may not have the confirmation");
      }
      return;
    }
    beat_->Stop();
  }
}

int NetInput::Close() {
  rejoins_.reset();
  beat_.reset();
  if (frames_) {
    note_ = Note("stream from " + peer_, frames_->BytesReceived(), frames_->Checksum());
    note_ += interruptions_.Summary("");
  }
  frames_.reset();
  transports_.clear();
  return 0;
}

std::string NetInput::Failure(int error) const {
  return !error_.empty() ? error_ : Describe("read error on", name_, error);
}

ssize_t NetInput::Read(unsigned char* into, std::size_t capacity) {
  return Take(into, capacity, capacity, false);
}

ssize_t NetInput::ReadInPlace(unsigned char* into, std::size_t capacity, std::size_t room) {
  return Take(into, capacity, room, true);
}

ssize_t NetInput::Take(unsigned char* into, std::size_t capacity, std::size_t room, bool inPlace) {
  if (frames_) {
    const std::lock_guard<std::mutex> lock(framesMutex_);
    const auto next = [&] {
      return inPlace ? frames_->ReadInPlace(into, capacity, room) : frames_->Read(into, capacity);
    };
    ssize_t got = next();
    while (got < 0 && errno != EINTR && frames_->Cut() && rejoins_) {
      if (!Rejoin(options_.resumeSeconds)) {
        return -1;
      }
      got = next();
    }
    if (got > 0) {
      beat_->Progress(frames_->BytesReceived());
    }
    if (got < 0 && errno != EINTR) {
      const int error = errno;
      // A stream cut or damaged on the way says whose it was, unless it names the sender.
      error_ = frames_->Error() +
               (frames_->Ended() || frames_->Silent() ? "" : " (sender " + peer_ + ")");
      if (!frames_->Ended() && !frames_->Error().empty() && !answered_ && beat_) {
        // A sender still there learns why at once, rather than trying to resume.
        beat_->Stop();
        answered_ = true;
        (void)frames_->Answer(frames_->Error());
      }
      errno = error;
    }
    return got;
  }
  const ssize_t got = transports_[0]->Read(into, capacity);
  if (got > 0) {
    received_ += static_cast<std::uint64_t>(got);
  } else if (got < 0 && errno != EINTR) {
    error_ = "stream from " + peer_ + " failed after " + std::to_string(received_) +
             " bytes: " + transports_[0]->Failure();
  }
  return got;
}

}  // namespace pipetool
