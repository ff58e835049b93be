/*
 * Encodes and decodes the records of a stream, makes the hello exchange, and moves the data over
 * one or more connections. SendHello and AwaitAcceptance are the counterpart of TakeHello; after
 * them FrameSender cuts each Write into one piece per link, and FrameReceiver joins the pieces in
 * link order. Both do the first piece in the calling thread, give the others to a Crew, and wait
 * for it before they return, because its jobs refer to local variables of the caller. Byte count
 * and per-link checksums grow on both sides until Finish sends them and End compares them.
 */
#include "net/Frame.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
// Debian's libxxhash picks the widest vector unit of the CPU at run time (AVX2, AVX-512): four
// times the speed of the baseline SSE2 loop here (42 against 10 GB/s), which took 7 % of the
// tool's CPU time.
#include <xxh_x86dispatch.h>
#endif

namespace pipetool {
namespace {

// The first bytes of a hello's payload, written by SendHello and compared by LooksLikeHello before
// anything else in the payload is believed.
constexpr unsigned char kMagic[4] = {'P', 'L', 'R', 'P'};
constexpr std::uint8_t kChecksumXxh3 = 1;  // of each share, then of those
// A data record never needs to be longer; a longer one means a damaged header.
constexpr std::uint32_t kMaxRecord = std::uint32_t{1} << 30;

// Fills from the last byte backwards, so the lowest eight bits land at the end: 0x0102 in 4 bytes
// becomes 00 00 01 02. Bits that do not fit into `bytes` are dropped.
void PutBig(unsigned char* out, std::uint64_t value, int bytes) noexcept {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
}

// The inverse of PutBig: each byte pushes the earlier ones up by eight bits, so 00 00 01 02 gives
// 0x0102. At most 8 bytes fit the result.
std::uint64_t GetBig(const unsigned char* in, int bytes) noexcept {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = (value << 8) | in[i];
  }
  return value;
}

// The cast is defined for every byte value, since RecordType has a fixed underlying type; a byte
// without an enumerator passes the switch and ends at false. A new record type must be added here
// too, or DecodeRecordHeader rejects it.
bool KnownType(unsigned char type) noexcept {
  switch (static_cast<RecordType>(type)) {
    case RecordType::kHello:
    case RecordType::kData:
    case RecordType::kEnd:
    case RecordType::kAccepted:
    case RecordType::kVerified:
    case RecordType::kRefused:
      return true;
  }
  return false;
}

// Writes all of a short record, repeating interrupted writes. False on a failure.
bool WriteRecord(Transport& transport, RecordType type, std::uint32_t length,
                 const unsigned char* payload, std::size_t payloadLength) {
  // `length` is separate from `payloadLength` because a refusal carries its reason code in the
  // length field and has no payload.
  unsigned char header[kRecordHeader];
  EncodeRecordHeader({type, length}, header);
  // Header and payload go into one buffer so that they can leave in one write. The buffer fits a
  // hello, the largest payload sent this way here; a longer one would overrun it.
  unsigned char record[kRecordHeader + kHelloPayload];
  std::memcpy(record, header, kRecordHeader);
  if (payloadLength > 0) {
    std::memcpy(record + kRecordHeader, payload, payloadLength);
  }
  std::size_t done = 0;
  const std::size_t total = kRecordHeader + payloadLength;
  while (done < total) {
    const ssize_t put = transport.Write(record + done, total - done);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

// The three zero bytes are part of the format: DecodeRecordHeader takes a header with anything
// else there for damage.
void EncodeRecordHeader(const RecordHeader& header, unsigned char out[kRecordHeader]) noexcept {
  out[0] = static_cast<unsigned char>(header.type);
  out[1] = out[2] = out[3] = 0;
  PutBig(out + 4, header.length, 4);
}

// Leaves `header` untouched when it returns false; AwaitAcceptance counts on that. The length is
// not judged here, since its meaning depends on the type: a byte count for data, a reason code for
// a refusal.
bool DecodeRecordHeader(const unsigned char in[kRecordHeader], RecordHeader& header) noexcept {
  if (!KnownType(in[0]) || in[1] != 0 || in[2] != 0 || in[3] != 0) {
    return false;
  }
  header.type = static_cast<RecordType>(in[0]);
  header.length = static_cast<std::uint32_t>(GetBig(in + 4, 4));
  return true;
}

void EncodeEnd(std::uint64_t bytes, std::uint64_t checksum,
               unsigned char out[kEndPayload]) noexcept {
  PutBig(out, bytes, 8);
  PutBig(out + 8, checksum, 8);
}

void DecodeEnd(const unsigned char in[kEndPayload], std::uint64_t& bytes,
               std::uint64_t& checksum) noexcept {
  bytes = GetBig(in, 8);
  checksum = GetBig(in + 8, 8);
}

// Owns the xxHash state. It comes from XXH3_createState because that state needs a stricter
// alignment than plain new promises, and so has to go back through XXH3_freeState. Copying is
// deleted, as two owners would free it twice.
struct StreamChecksum::State {
  State() : xxh(XXH3_createState()) {
    if (xxh == nullptr) {
      throw std::bad_alloc();
    }
    XXH3_64bits_reset(xxh);
  }
  ~State() { XXH3_freeState(xxh); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  XXH3_state_t* xxh;
};

StreamChecksum::StreamChecksum() : state_(std::make_unique<State>()) {}

// Defaulted here and not in the header, because unique_ptr can only destroy a State whose
// definition is known. A moved-from checksum has no state left, so it may be assigned or destroyed
// but not updated or read.
StreamChecksum::~StreamChecksum() = default;
StreamChecksum::StreamChecksum(StreamChecksum&&) noexcept = default;
StreamChecksum& StreamChecksum::operator=(StreamChecksum&&) noexcept = default;

void StreamChecksum::Update(const void* data, std::size_t length) noexcept {
  XXH3_64bits_update(state_->xxh, data, length);
}

// Taking the digest leaves the state as it is, so more data may follow and the value may be asked
// for again.
std::uint64_t StreamChecksum::Value() const noexcept { return XXH3_64bits_digest(state_->xxh); }

// Feeds the 8-byte value of each share, in link order, into a further checksum. Both sides must
// hold the shares in the same order, and the fixed byte order makes hosts of different endianness
// agree. A single connection goes the same way: its result is the hash of one hash, not the
// share's own value.
std::uint64_t CombineShares(const std::vector<StreamChecksum>& shares) {
  StreamChecksum all;
  for (const StreamChecksum& share : shares) {
    unsigned char value[8];
    PutBig(value, share.Value(), 8);
    all.Update(value, sizeof value);
  }
  return all.Value();
}

bool LooksLikeTls(const unsigned char* bytes, std::size_t length) noexcept {
  // A TLS handshake record: content type 22, then a 3.x legacy version.
  return length >= 2 && bytes[0] == 0x16 && bytes[1] == 0x03;
}

// Needs 12 bytes, the 8 of the header and the 4 of the magic, and says false for fewer. Version
// and the other fields are left to TakeHello, so a hello of another version still counts as one
// and can be refused properly.
bool LooksLikeHello(const unsigned char* bytes, std::size_t length) noexcept {
  return length >= kRecordHeader + sizeof kMagic &&
         bytes[0] == static_cast<unsigned char>(RecordType::kHello) &&
         std::memcmp(bytes + kRecordHeader, kMagic, sizeof kMagic) == 0;
}

void SendRefusal(Transport& transport, RefuseReason reason) {
  (void)WriteRecord(transport, RecordType::kRefused, static_cast<std::uint32_t>(reason), nullptr,
                    0);
}

namespace {

// Reads the rest of `length` bytes (progress in `have`): 1 done, 0 the stream ended first, -1 a
// failure (errno; EINTR included).
int ReadExactly(Transport& transport, unsigned char* into, std::size_t length, std::size_t& have) {
  // `have` belongs to the caller and survives a failed read, so a call repeated after EINTR goes
  // on where the last one stopped. A length of 0 returns 1 without touching the transport.
  while (have < length) {
    const ssize_t got = transport.Read(into + have, length - have);
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      return 0;
    }
    have += static_cast<std::size_t>(got);
  }
  return 1;
}

// Sends one data record: 0, or the errno of the failure (EINTR included).
int SendPiece(Transport& transport, const unsigned char* data, std::size_t length) {
  unsigned char header[kRecordHeader];
  // An empty piece is sent as a header with length 0. It cannot be left out, since the receiver
  // expects one record from each link in turn.
  EncodeRecordHeader({RecordType::kData, static_cast<std::uint32_t>(length)}, header);
  std::size_t headerSent = 0;
  std::size_t sent = 0;
  while (headerSent < kRecordHeader || sent < length) {
    // The parts are built anew for each write because one write may stop anywhere, even inside the
    // header. With 5 header bytes gone, the next write starts with the remaining 3 and the data
    // after them.
    iovec parts[2];
    int count = 0;
    if (headerSent < kRecordHeader) {
      parts[count++] = {header + headerSent, kRecordHeader - headerSent};
    }
    if (sent < length) {
      parts[count++] = {const_cast<unsigned char*>(data) + sent, length - sent};
    }
    ssize_t put = transport.WriteV(parts, count);
    if (put < 0) {
      return errno != 0 ? errno : EIO;
    }
    // The header lies first in the vector, so written bytes count towards it until it is complete;
    // only the surplus is data. If 100 bytes go out with 3 of the header still open, 3 finish the
    // header and 97 advance `sent`.
    const std::size_t fromHeader =
        std::min(static_cast<std::size_t>(put), kRecordHeader - headerSent);
    headerSent += fromHeader;
    sent += static_cast<std::size_t>(put) - fromHeader;
  }
  return 0;
}

}  // namespace

// The threads of connections 1..N-1. Start hands every worker the same job with its number;
// Wait returns once all of them have finished it, or early when a signal interrupts the
// caller (the tool's kick: it sleeps in poll(2) for that reason). Jobs run with every signal
// blocked, so that signals go to the threads that expect them.
class Crew {
 public:
  explicit Crew(std::size_t workers) : finished_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // A thread inherits the signal mask of its maker, so blocking before the loop leaves no moment
    // in which a worker could take a signal. The caller's own mask is restored afterwards.
    pthread_sigmask(SIG_BLOCK, &all, &previous);  // inherited by the threads made here
    for (std::size_t i = 0; i < workers; ++i) {
      // Worker numbers start at 1, because job 0 is the caller's own share of the work.
      threads_.emplace_back([this, i] { Serve(i + 1); });
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    {
      // The flag is set under the mutex so that a worker between its test and its sleep cannot
      // miss it. The join comes before the close, since a worker in its last job still writes to
      // the eventfd.
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
    if (finished_ >= 0) {
      close(finished_);
    }
  }

  // Runs job(1) .. job(count - 1) on the workers (count - 1 at most their number).
  void Start(std::size_t count, std::function<void(std::size_t)> job) {
    {
      // A round may only start once Wait has returned true for the one before: job and counters
      // are overwritten here, and workers still busy would count down the new `pending_`.
      const std::lock_guard<std::mutex> lock(mutex_);
      job_ = std::move(job);
      jobs_ = count;
      pending_ = count > 0 ? count - 1 : 0;
      ++generation_;
    }
    work_.notify_all();
  }

  // True once every job is done; false if a signal came first (only when `interruptible`).
  bool Wait(bool interruptible) {
    for (;;) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The counter decides, the eventfd only wakes. If the last worker finishes just before
        // this test, its wake-up stays in the eventfd and merely costs the next round one extra
        // turn of the loop.
        if (pending_ == 0) {
          return true;
        }
      }
      pollfd p{finished_, POLLIN, 0};
      // Without an eventfd, poll ignores the negative descriptor and simply sleeps 10 ms, after
      // which the counter is looked at again.
      if (poll(&p, 1, finished_ >= 0 ? -1 : 10) < 0 && errno == EINTR && interruptible) {
        return false;
      }
      std::uint64_t count = 0;
      (void)read(finished_, &count, sizeof count);
    }
  }

 private:
  void Serve(std::size_t index) {
    std::uint64_t seen = 0;
    for (;;) {
      std::function<void(std::size_t)> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Comparing generations keeps a worker from doing the same round twice and lets it notice
        // a round announced while it was not yet waiting.
        work_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) {
          return;
        }
        seen = generation_;
        // A round may need fewer jobs than there are workers. Those left over are not in
        // `pending_`, so they must go back to sleep without counting it down.
        if (index >= jobs_) {
          continue;
        }
        // Copied so that the job can run without the mutex; holding it would let only one worker
        // run at a time.
        job = job_;
      }
      job(index);
      bool last = false;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        last = --pending_ == 0;
      }
      if (last) {
        const std::uint64_t one = 1;
        (void)write(finished_, &one, sizeof one);
      }
    }
  }

  int finished_;  // eventfd: the last job of a round is done
  std::mutex mutex_;
  std::condition_variable work_;
  std::function<void(std::size_t)> job_;
  std::size_t jobs_ = 0;
  std::size_t pending_ = 0;
  std::uint64_t generation_ = 0;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

bool SendHello(Transport& transport, const Hello& hello, const std::string& peer,
               std::string& error) {
  unsigned char payload[kHelloPayload] = {};
  std::memcpy(payload, kMagic, sizeof kMagic);
  payload[4] = kFrameVersion;
  payload[5] = kChecksumXxh3;
  // One byte is enough for each, as a stream has at most kMaxStreams (16) connections. The
  // receiver finds these fields by their fixed offsets in the payload.
  payload[6] = static_cast<unsigned char>(hello.streams);
  payload[7] = static_cast<unsigned char>(hello.index);
  PutBig(payload + 8, hello.streamId, 8);
  if (!WriteRecord(transport, RecordType::kHello, kHelloPayload, payload, sizeof payload)) {
    error = "cannot send to " + peer + ": " + transport.Failure();
    return false;
  }
  return true;
}

bool AwaitAcceptance(Transport& transport, const std::string& peer, std::string& error) {
  unsigned char bytes[kRecordHeader];
  std::size_t have = 0;
  int status;
  while ((status = ReadExactly(transport, bytes, sizeof bytes, have)) < 0 && errno == EINTR) {
  }
  // The default type is kData, which no branch below accepts. Bytes that fail to decode therefore
  // pass the refusal tests and end in the last message.
  RecordHeader answer;
  if (status < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    error = "no answer from " + peer +
            ": is a pelora-pipe listening there? (--raw talks to nc, socat or mbuffer)";
  } else if (status < 0) {
    error = "connection to " + peer + " failed: " + transport.Failure();
  } else if (status == 0) {
    error = "the receiver at " + peer + " closed the connection before accepting the stream";
  } else if (DecodeRecordHeader(bytes, answer) && answer.type == RecordType::kAccepted) {
    return true;
  } else if (answer.type == RecordType::kRefused &&
             answer.length == static_cast<std::uint32_t>(RefuseReason::kNeedsKey)) {
    error = "the receiver at " + peer +
            " takes encrypted streams only: give --key with the receiver's key file";
  } else if (answer.type == RecordType::kRefused &&
             answer.length == static_cast<std::uint32_t>(RefuseReason::kRaw)) {
    error = "the receiver at " + peer +
            " takes bare bytes (--raw): give --raw to both sides or to neither";
  } else if (answer.type == RecordType::kRefused) {
    error =
        "the receiver at " + peer + " refused the stream: it speaks another version of pelora-pipe";
  } else {
    error = "the receiver at " + peer + " does not answer as a pelora-pipe";
  }
  return false;
}

bool TakeHello(Transport& transport, Hello& hello, const std::string& peer, std::string& error) {
  unsigned char bytes[kRecordHeader + kHelloPayload];
  std::size_t have = 0;
  int status;
  while ((status = ReadExactly(transport, bytes, sizeof bytes, have)) < 0 && errno == EINTR) {
  }
  if (status < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    error = "the sender at " + peer + " sent nothing";
    return false;
  }
  if (status < 0) {
    error = "connection from " + peer + " failed: " + transport.Failure();
    return false;
  }
  // The magic is tested before anything is written back, so a peer of another kind gets no record
  // in answer.
  if (status == 0 || !LooksLikeHello(bytes, have)) {
    error = "the sender at " + peer +
            " is not a pelora-pipe (to take a stream from nc, socat or mbuffer, use --raw)";
    return false;
  }
  const unsigned char* payload = bytes + kRecordHeader;
  // Version and checksum kind come before the other fields, whose layout can only be relied on
  // when the version agrees. The refusal lets the sender's AwaitAcceptance name the reason.
  if (payload[4] != kFrameVersion || payload[5] != kChecksumXxh3) {
    SendRefusal(transport, RefuseReason::kVersion);
    error = "the sender at " + peer + " speaks version " + std::to_string(payload[4]) +
            " of the stream, this side version " + std::to_string(kFrameVersion);
    return false;
  }
  hello.streams = payload[6];
  hello.index = payload[7];
  hello.streamId = GetBig(payload + 8, 8);
  // With 4 streams the index may be 0 to 3. Every rejected hello returns before the kAccepted
  // record, so the sender never starts its data on it.
  if (hello.streams == 0 || hello.streams > kMaxStreams || hello.index >= hello.streams) {
    error = "the sender at " + peer + " sent a damaged hello";
    return false;
  }
  if (!WriteRecord(transport, RecordType::kAccepted, 0, nullptr, 0)) {
    error = "cannot answer " + peer + ": " + transport.Failure();
    return false;
  }
  return true;
}

// FrameSender

FrameSender::FrameSender(std::vector<Transport*> links, std::string peer)
    : links_(std::move(links)),
      peer_(std::move(peer)),
      crew_(links_.size() > 1 ? std::make_unique<Crew>(links_.size() - 1) : nullptr),
      shares_(links_.size()) {}

FrameSender::~FrameSender() = default;

// Sets errno last, as the string assignment before it may change it.
bool FrameSender::Fail(const std::string& message, int error) {
  broken_ = true;
  error_ = message;
  errno = error;
  return false;
}

// Shutting a socket down makes a thread blocked on it return, while the descriptor stays open and
// its number cannot be reused under that thread.
void FrameSender::ShutDown() noexcept {
  for (Transport* link : links_) {
    shutdown(link->Fd(), SHUT_RDWR);
  }
}

ssize_t FrameSender::Write(const void* data, std::size_t length) {
  if (broken_) {
    errno = EPIPE;
    return -1;
  }
  if (length == 0) {
    return 0;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t n = links_.size();
  // Keeps every piece within kMaxRecord, above which the receiver calls a header damaged. The
  // return value tells the caller how much was taken.
  length = std::min<std::size_t>(length, std::size_t{kMaxRecord} * n);
  // Rounded up, so that n pieces always cover the length; offset() cuts the last ones short. 10
  // bytes on 4 links give 3, 3, 3 and 1; 2 bytes give 1, 1, 0 and 0.
  const std::size_t piece = (length + n - 1) / n;
  const auto offset = [&](std::size_t k) { return std::min(k * piece, length); };
  std::vector<int> results(n, 0);
  // Each job touches only its own link, result and share, so the jobs need no lock among
  // themselves.
  const auto send = [&](std::size_t k) {
    results[k] = SendPiece(*links_[k], bytes + offset(k), offset(k + 1) - offset(k));
    shares_[k].Update(bytes + offset(k), offset(k + 1) - offset(k));
  };
  if (crew_) {
    crew_->Start(n, send);
  }
  send(0);
  if (results[0] != 0) {
    ShutDown();  // the others must not wait for a stream that is over
  }
  // After a failure of the first piece the wait is not interruptible, since the sockets are
  // already shut down. Otherwise a signal ends it, and the second Wait is still needed: the
  // workers use `results` and the caller's data until they finish.
  if (crew_ && !crew_->Wait(results[0] == 0)) {
    results[0] = EINTR;  // stopped while the others were still sending
    ShutDown();
    crew_->Wait(false);
  }
  for (std::size_t k = 0; k < n; ++k) {
    // Only the calling thread can be interrupted, so EINTR means a signal at index 0 alone.
    // Otherwise the failing link with the lowest index provides the message.
    if (results[k] == EINTR && k == 0) {
      Fail("interrupted", EINTR);
      return -1;
    }
    if (results[k] != 0) {
      ShutDown();
      Fail("connection to " + peer_ + " failed after " + std::to_string(sent_) +
               " bytes: " + links_[k]->Failure(),
           results[k]);
      return -1;
    }
  }
  // Counts whole rounds only, so the number in a failure message leaves out the round that failed.
  sent_ += length;
  return static_cast<ssize_t>(length);
}

bool FrameSender::Finish() {
  if (broken_) {
    return Fail(error_.empty() ? "the stream was cut" : error_, EPIPE);
  }
  unsigned char end[kEndPayload];
  EncodeEnd(sent_, CombineShares(shares_), end);
  Transport& first = *links_[0];
  if (!WriteRecord(first, RecordType::kEnd, kEndPayload, end, sizeof end)) {
    return Fail("connection to " + peer_ + " failed at the end of the stream: " + first.Failure(),
                errno != 0 ? errno : EIO);
  }
  unsigned char bytes[kRecordHeader];
  std::size_t have = 0;
  const int status = ReadExactly(first, bytes, sizeof bytes, have);
  // Unlike the set-up exchanges, this wait is not resumed after a signal, because it has no time
  // limit and a signal is the way to end it.
  if (status < 0 && errno == EINTR) {
    ShutDown();
    return Fail("interrupted", EINTR);
  }
  RecordHeader answer;
  // Anything but kVerified is a failure, even when all data went out: the receiver sends that
  // record only after count and checksum have matched.
  if (status <= 0 || !DecodeRecordHeader(bytes, answer) || answer.type != RecordType::kVerified) {
    return Fail("the receiver at " + peer_ + " did not confirm the stream" +
                    (status < 0    ? ": " + first.Failure()
                     : status == 0 ? ": it closed the connection"
                                   : ""),
                EPROTO);
  }
  for (Transport* link : links_) {
    (void)link->Finish();
  }
  return true;
}

// FrameReceiver

FrameReceiver::FrameReceiver(const std::vector<Transport*>& links, std::string peer)
    : peer_(std::move(peer)),
      crew_(links.size() > 1 ? std::make_unique<Crew>(links.size() - 1) : nullptr),
      shares_(links.size()) {
  for (Transport* transport : links) {
    Link link;
    link.transport = transport;
    links_.push_back(link);
  }
}

FrameReceiver::~FrameReceiver() = default;

// Returns -1 so that Read and End can pass the result straight on; broken_ makes every later Read
// fail as well.
ssize_t FrameReceiver::Fail(const std::string& message) {
  broken_ = true;
  error_ = message;
  errno = EPROTO;
  return -1;
}

std::string FrameReceiver::Cut() const {
  return "stream ended after " + std::to_string(received_) + " bytes without its end record";
}

void FrameReceiver::ShutDown() noexcept {
  for (const Link& link : links_) {
    shutdown(link.transport->Fd(), SHUT_RDWR);
  }
}

std::string FrameReceiver::Report() const {
  if (failure_ == Failure::kDamaged) {
    return "damaged stream: no valid record after " + std::to_string(received_) + " bytes";
  }
  return Cut() + (failureReason_.empty() ? "" : " (" + failureReason_ + ")");
}

// Expects a link with no open record, and a reference into links_ itself, since the address tells
// whether it is link 0. Fills headerHave across calls and resets it once the header is complete.
bool FrameReceiver::NextHeader(Link& link) {
  const int status = ReadExactly(*link.transport, link.header, kRecordHeader, link.headerHave);
  if (status < 0 && errno == EINTR) {
    return false;
  }
  if (status <= 0) {
    failure_ = Failure::kCut;
    failureReason_ = status < 0 ? link.transport->Failure() : "";
    return false;
  }
  link.headerHave = 0;
  RecordHeader header;
  const bool first = &link == &links_[0];
  // A data record may be empty but not above kMaxRecord. The end record counts only on link 0 and
  // only with its exact size; every other type at this point means damage.
  if (!DecodeRecordHeader(link.header, header) ||
      !((header.type == RecordType::kData && header.length <= kMaxRecord) ||
        (header.type == RecordType::kEnd && first && header.length == kEndPayload))) {
    failure_ = Failure::kDamaged;
    return false;
  }
  if (header.type == RecordType::kEnd) {
    atEnd_ = true;
  } else {
    link.inRecord = true;
    link.left = header.length;
  }
  return true;
}

// Reached only when all data planned before the end header has been returned, so received_ is
// final. The count is compared first, because missing bytes would change the checksum too and the
// count gives the clearer message.
ssize_t FrameReceiver::End() {
  Transport& first = *links_[0].transport;
  unsigned char end[kEndPayload];
  std::size_t have = 0;
  const int status = ReadExactly(first, end, kEndPayload, have);
  if (status < 0 && errno == EINTR) {
    ShutDown();
    broken_ = true;
    return -1;
  }
  if (status <= 0) {
    return Fail(Cut());
  }
  std::uint64_t bytes = 0;
  std::uint64_t checksum = 0;
  DecodeEnd(end, bytes, checksum);
  if (bytes != received_) {
    return Fail("the end record counts " + std::to_string(bytes) + " bytes, but " +
                std::to_string(received_) + " arrived");
  }
  if (checksum != CombineShares(shares_)) {
    return Fail("checksum mismatch: the " + std::to_string(received_) +
                " bytes received differ from the bytes sent");
  }
  // The sender reports success on this record, so it must not go out before both comparisons have
  // passed.
  if (!WriteRecord(first, RecordType::kVerified, 0, nullptr, 0)) {
    return Fail("cannot confirm the stream to " + peer_ + ": " + first.Failure());
  }
  for (const Link& link : links_) {
    (void)link.transport->Finish();
  }
  done_ = true;
  return 0;
}

// Each turn plans slices from the current records, reads them in parallel and returns the unbroken
// run at the front. With pieces of 100, 100 and 50 bytes and a capacity of 150, the slices are 100
// from link 0 and 50 from link 1. Link 1 keeps 50 and stays at cursor_, so the next call starts
// there.
ssize_t FrameReceiver::Read(void* into, std::size_t capacity) {
  auto* bytes = static_cast<unsigned char*>(into);
  const std::size_t n = links_.size();
  for (;;) {  // until bytes, the end, or a failure: a round may hold empty pieces only
    if (done_) {
      return 0;
    }
    if (broken_) {
      errno = EPROTO;
      return -1;
    }
    if (failure_ != Failure::kNone) {
      return Fail(Report());
    }
    if (atEnd_) {
      return End();
    }
    // Plan: the pieces that fit, one per link at most, in stream order.
    struct Slice {
      std::size_t link;
      std::size_t offset;
      std::size_t length;
    };
    std::vector<Slice> slices;
    std::size_t planned = 0;
    std::size_t k = cursor_;
    for (std::size_t step = 0; step < n && planned < capacity; ++step) {
      Link& link = links_[k];
      if (!link.inRecord && !NextHeader(link)) {
        // NextHeader leaves failure_ unset only for an interruption; without that second test an
        // old EINTR in errno could hide a cut or damaged stream.
        if (errno == EINTR && failure_ == Failure::kNone) {
          ShutDown();
          broken_ = true;
          return -1;
        }
        break;  // reported after the pieces before it
      }
      if (atEnd_) {
        break;
      }
      // No link appears twice in a plan, so each transport and share is used by one thread. An
      // empty piece gives a slice of length 0, which is kept because it moves cursor_ on.
      const std::size_t take = std::min(link.left, capacity - planned);
      slices.push_back({k, planned, take});
      planned += take;
      if (take < link.left) {
        break;  // the rest of this piece goes into the next run
      }
      k = (k + 1) % n;
    }
    // Read them: the first here, the others in parallel.
    std::vector<std::size_t> got(slices.size(), 0);
    std::vector<int> status(slices.size(), 1);
    std::vector<int> errors(slices.size(), 0);
    const auto read = [&](std::size_t i) {
      Link& link = links_[slices[i].link];
      status[i] = ReadExactly(*link.transport, bytes + slices[i].offset, slices[i].length, got[i]);
      // errno belongs to each thread, so a worker has to store its own for the caller to see it.
      errors[i] = status[i] < 0 ? errno : 0;
      // A stream with a short piece fails whatever its checksum says.
      shares_[slices[i].link].Update(bytes + slices[i].offset, got[i]);
    };
    const bool parallel = crew_ && slices.size() > 1;
    if (parallel) {
      crew_->Start(slices.size(), read);
    }
    bool interrupted = !slices.empty() && (read(0), status[0] < 0 && errors[0] == EINTR);
    if (interrupted) {
      ShutDown();  // frees the others from their reads
    }
    if (parallel && !crew_->Wait(!interrupted)) {
      interrupted = true;  // stopped while the others were still reading
      ShutDown();
      crew_->Wait(false);
    }
    if (interrupted) {
      broken_ = true;
      errno = EINTR;
      return -1;
    }
    // Keep the whole pieces in order, and of the first incomplete one what arrived.
    std::size_t kept = 0;
    // Stops at the first short piece, because bytes behind a gap are not the stream's next ones.
    // If 100, 30 of 100 and 50 bytes arrive, 130 are returned; the last 50 lie in the buffer
    // uncounted, and the next call reports the cut.
    for (std::size_t i = 0; i < slices.size(); ++i) {
      Link& link = links_[slices[i].link];
      kept += got[i];
      link.left -= got[i];
      if (status[i] != 1) {
        failure_ = Failure::kCut;
        failureReason_ = status[i] < 0 ? link.transport->Failure() : "";
        break;
      }
      link.inRecord = link.left > 0;
      cursor_ = link.inRecord ? slices[i].link : (slices[i].link + 1) % n;
    }
    received_ += kept;
    if (kept > 0) {
      return static_cast<ssize_t>(kept);
    }
  }
}

}  // namespace pipetool
