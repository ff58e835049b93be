// A reference model of CBufferManager, written from its documented behaviour alone (positions,
// fill, the lent chunk, the spare area, the result codes), and a harness that applies one
// operation to a real buffer and to the model and compares everything the caller can observe:
// the result, the pointer and the bytes behind it, the run length and the fill level.
//
// Shared by BufferModelTest (seeded random sequences) and fuzz/ring_fuzzer (sequences decoded
// from the fuzzer's bytes); both pick operations through ChooseOp, so they explore one space.
#ifndef PELORA_TESTS_RINGMODEL_H_
#define PELORA_TESTS_RINGMODEL_H_

#include <pelora/BufferManager.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace ringmodel {

using testsupport::FillStream;

struct Config {
  unsigned long block;
  unsigned long requested;
};

// Rings of several shapes: a one-byte block (every chunk over two bytes that wraps is refused),
// a request that is not a multiple of the block, a large block, and sizes that fail.
inline const std::vector<Config>& Configs() {
  static const std::vector<Config> configs = {
      {1, 3},    {1, 40},    {2, 12},     {3, 20},       {4, 16},  {7, 50},
      {16, 100}, {64, 4096}, {500, 1600}, {4096, 65536}, {0, 100}, {4, 11},
  };
  return configs;
}

// What the header says a CBufferManager holds, kept as simply as possible: the buffered
// bytes oldest first, the ring offset of the oldest, how many of them are lent, the event.
class Model {
 public:
  Model(unsigned long blockSize, unsigned long requestedSize) {
    const std::uint64_t b = blockSize;
    const std::uint64_t r = requestedSize == 0 ? CBufferManager::kDefaultSize : requestedSize;
    // The storage, ring plus spare area, is (r / b + 1) blocks and must fit in 32 bits.
    failed = b == 0 || r < 3 * b || (r / b + 1) * b > UINT32_MAX;
    if (!failed) {
      block = b;
      capacity = (r / b - 1) * b;
    }
  }

  bool failed = false;
  std::uint64_t block = 0;
  std::uint64_t capacity = 0;
  std::vector<unsigned char> bytes;  // buffered, oldest first; the first `lent` are lent
  std::uint64_t readPos = 0;
  std::uint64_t lent = 0;
  bool eventSet = false;

  std::uint64_t Fill() const { return bytes.size(); }
  std::uint64_t Spare() const { return 2 * block; }
  std::uint64_t WritePos() const { return capacity == 0 ? 0 : (readPos + Fill()) % capacity; }
  std::uint64_t ToEnd() const { return capacity - readPos; }
  unsigned int Percent() const { return static_cast<unsigned int>(Fill() * 100 / capacity); }

  // The producer's loan: the borrowed run and what has been written at its start.
  enum class Loan : std::uint8_t { kNone, kBorrowed, kCancelled };
  Loan loan = Loan::kNone;
  std::uint64_t run = 0;
  std::vector<unsigned char> written;
  bool spaceCancelled = false;  // a CancelSpaceWait not yet taken by a wait

  std::uint64_t Free() const { return capacity - Fill(); }
  std::uint64_t RunAtWrite() const {
    return std::min<std::uint64_t>({Free(), capacity - WritePos(), INT_MAX});
  }
  void CancelLoan() {
    if (loan == Loan::kBorrowed) {
      loan = Loan::kCancelled;
    }
  }

  void Clear() {
    bytes.clear();
    readPos = 0;
    lent = 0;
    CancelLoan();
  }
  void Release() {
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(lent));
    readPos = (readPos + lent) % capacity;
    lent = 0;
  }
};

struct Op {
  enum Kind : std::uint8_t {
    kPut,
    kGet,
    kFlush,
    kRelease,
    kReset,
    kCancel,
    kWait,
    kBorrow,       // GetSpace
    kWrite,        // the producer writes putLength bytes at the start of the borrowed run
    kCommit,       // CommitData(putLength)
    kWaitSpace,    // WaitForSpace(putLength, milliseconds)
    kCancelSpace,  // CancelSpaceWait
  };
  // How another thread takes part in a WaitForSpace.
  enum Helper : std::uint8_t { kAlone, kReleases, kCancels };
  Kind kind = kPut;
  std::uint64_t putLength = 0;  // PutData's, CommitData's and WaitForSpace's unsigned long
  int getLength = 0;            // GetData's int
  bool nullFirst = false;       // data (PutData) or out (GetData, FlushBuffer, GetSpace) null
  bool nullSecond = false;      // fillPercent (PutData, CommitData) or outLength null
  int milliseconds = 0;         // WaitForSpace's timeout
  Helper helper = kAlone;
  // Another thread holds the buffer (GetMutex) when the call starts and lets go a moment later,
  // so that a lock-free path finds it frozen and takes its locked way instead.
  bool held = false;
};

inline std::string Describe(const Op& op) {
  std::ostringstream s;
  const char* first = op.nullFirst ? "null" : "p";
  switch (op.kind) {
    case Op::kPut:
      s << "PutData(" << (op.nullFirst ? "null" : "data") << ", " << op.putLength << ", "
        << (op.nullSecond ? "null" : "&fill") << ")";
      break;
    case Op::kGet:
      s << "GetData(" << first << ", " << op.getLength << ")";
      break;
    case Op::kFlush:
      s << "FlushBuffer(" << first << ", " << (op.nullSecond ? "null" : "&n") << ")";
      break;
    case Op::kRelease:
      s << "ReleaseData()";
      break;
    case Op::kReset:
      s << "Reset()";
      break;
    case Op::kCancel:
      s << "CancelWait()";
      break;
    case Op::kWait:
      s << "WaitForData()";
      break;
    case Op::kBorrow:
      s << "GetSpace(" << first << ", " << (op.nullSecond ? "null" : "&n") << ")";
      break;
    case Op::kWrite:
      s << "write " << op.putLength << " bytes into the borrowed run";
      break;
    case Op::kCommit:
      s << "CommitData(" << op.putLength << ", " << (op.nullSecond ? "null" : "&fill") << ")";
      break;
    case Op::kWaitSpace:
      s << "WaitForSpace(" << op.putLength << ", " << op.milliseconds << ")"
        << (op.helper == Op::kReleases  ? " while another thread calls ReleaseData()"
            : op.helper == Op::kCancels ? " while another thread calls CancelSpaceWait()"
                                        : "");
      break;
    case Op::kCancelSpace:
      s << "CancelSpaceWait()";
      break;
  }
  if (op.held) {
    s << " while another thread holds the buffer";
  }
  return s.str();
}

// The index of the entry of `weights` that `word` lands on, each entry taking its weight's
// share of the words.
template <std::size_t N>
std::size_t Pick(const int (&weights)[N], std::uint32_t word) {
  int total = 0;
  for (const int w : weights) {
    total += w;
  }
  int x = static_cast<int>(word % static_cast<std::uint32_t>(total));
  std::size_t i = 0;
  while (x >= weights[i]) {
    x -= weights[i++];
  }
  return i;
}

// Maps three random words to an operation. Lengths are chosen relative to the model's state,
// so that the edges (exactly full, one byte over, exactly to the end of the ring, the largest
// wrapped tail the spare area holds and one more) come up often. Whatever empties the buffer
// is rare, so that the positions travel round large rings too.
inline Op ChooseOp(const Model& m, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  // In the order of Op::Kind.
  static const int kindWeights[] = {24, 16, 10, 9, 1, 2, 2, 8, 8, 10, 3, 1};
  Op op;
  op.kind = static_cast<Op::Kind>(Pick(kindWeights, a));
  op.nullFirst = (a >> 16) % 64 == 0;
  // The operations with a lock-free path; a wait may sleep and a write into the run has no call.
  const bool lockFree = op.kind == Op::kPut || op.kind == Op::kGet || op.kind == Op::kFlush ||
                        op.kind == Op::kRelease || op.kind == Op::kBorrow || op.kind == Op::kCommit;
  op.held = lockFree && (a >> 16) % 64 == 1 && (b >> 4) % 4 == 0;
  const std::uint64_t cap = m.capacity;
  const std::uint64_t spare = std::max<std::uint64_t>(m.Spare(), 1);
  const std::uint64_t fill = m.Fill();
  if (op.kind == Op::kPut) {
    op.nullSecond = (a >> 22) % 2 == 0;
    const std::uint64_t free = cap - fill;
    const std::uint64_t toEnd = cap - m.WritePos();
    static const int weights[] = {20, 12, 8, 4, 3, 2, 2, 1, 1, 1};
    switch (Pick(weights, b)) {
      case 0:
        op.putLength = 1 + c % spare;
        break;
      case 1:
        op.putLength = 1 + c % std::max<std::uint64_t>(free, 1);
        break;
      case 2:
        op.putLength = toEnd + 1 + c % spare;
        break;  // crosses the end of the ring
      case 3:
        op.putLength = toEnd;
        break;  // ends exactly at the end
      case 4:
        op.putLength = free;
        break;  // fills exactly
      case 5:
        op.putLength = 0;
        break;
      case 6:
        op.putLength = free + 1;
        break;  // one byte over
      case 7:
        op.putLength = cap;
        break;
      case 8:
        op.putLength = cap + 1 + c % spare;
        break;
      default: {  // above INT_MAX
        const std::uint64_t big[] = {std::uint64_t{INT_MAX} + 1, ULONG_MAX,
                                     std::uint64_t{UINT32_MAX} + 1 + c % 16};
        op.putLength = big[c % (sizeof(unsigned long) > 4 ? 3 : 2)];
      }
    }
  } else if (op.kind == Op::kGet) {
    const std::uint64_t toEnd = m.ToEnd();
    static const int weights[] = {12, 8, 4, 3, 3, 4, 2, 2, 2, 1, 1};
    std::uint64_t n = 0;
    switch (Pick(weights, b)) {
      case 0:
        n = 1 + c % spare;
        break;
      case 1:
        n = 1 + c % std::max<std::uint64_t>(fill, 1);
        break;
      case 2:
        n = fill;
        break;
      case 3:
        n = fill + 1;
        break;
      case 4:
        n = toEnd;
        break;  // to the end of the ring
      case 5:
        n = toEnd + 1 + c % spare;
        break;
      case 6:
        n = toEnd + spare;
        break;  // the largest wrapped tail
      case 7:
        n = toEnd + spare + 1;
        break;  // a tail one byte too long
      case 8:
        n = 0;
        break;
      case 9:
        n = INT_MAX;
        break;
      default:
        op.getLength = c % 2 == 0 ? INT_MIN : -static_cast<int>(1 + c % 1000);
        return op;
    }
    op.getLength = static_cast<int>(std::min<std::uint64_t>(n, INT_MAX));
  } else if (op.kind == Op::kFlush || op.kind == Op::kBorrow) {
    op.nullSecond = (a >> 22) % 64 == 0;
  } else if (op.kind == Op::kWrite) {
    const std::uint64_t run = m.loan != Model::Loan::kNone ? m.run : 0;
    static const int weights[] = {6, 4, 1};
    const std::uint64_t choices[] = {run, c % (run + 1), 0};
    op.putLength = choices[Pick(weights, b)];
  } else if (op.kind == Op::kCommit) {
    op.nullSecond = (a >> 22) % 2 == 0;
    // Lengths the model can predict: what was written (or part of it), or more than the run.
    const std::uint64_t done = m.written.size();
    const std::uint64_t run = m.loan == Model::Loan::kBorrowed ? m.run : done;
    static const int weights[] = {12, 4, 2, 2, 1};
    const std::uint64_t choices[] = {done, c % (done + 1), 0, run + 1 + c % spare, ULONG_MAX};
    op.putLength = choices[Pick(weights, b)];
  } else if (op.kind == Op::kWaitSpace) {
    const std::uint64_t free = m.Free();
    static const int weights[] = {6, 6, 4, 2, 1};
    const int timeouts[] = {0, -1, 1, INT_MIN};
    op.milliseconds = timeouts[c % 4];
    switch (Pick(weights, b)) {
      case 0:
        op.putLength = c % (free + 1);  // the room is there
        break;
      case 1:
        op.putLength = free + 1 + c % spare;  // it is not, and nobody frees any
        break;
      case 2:
        // Only the release of the lent chunk makes the room; unless a cancel is pending, which
        // could end the wait before or after the release.
        if (m.lent != 0 && !m.spaceCancelled) {
          op.putLength = free + 1 + c % m.lent;
          op.helper = Op::kReleases;
          op.milliseconds = 20000;
        } else {
          op.putLength = free + 1;
        }
        break;
      case 3:
        // A cancel that merges with a pending one, or one for a wait that cannot start, would
        // leave it open whether a cancel stays pending.
        op.putLength = free + 1;
        if (!m.spaceCancelled && free < cap) {
          op.helper = Op::kCancels;
          op.milliseconds = 20000;
        }
        break;
      default:
        op.putLength = (c % 2 == 0) ? cap + 1 : ULONG_MAX;  // more than the ring holds
    }
  }
  return op;
}

// Runs operations on a real buffer and on the model side by side. Apply returns an empty string
// when every observable agrees, otherwise what differed.
class Harness {
 public:
  explicit Harness(const Config& config)
      : model(config.block, config.requested), real(config.block, config.requested) {
    if (real.GetError() != model.failed) {
      initial = std::string("GetError() is ") + (real.GetError() ? "true" : "false");
      return;
    }
    if (!model.failed) {
      source.resize(static_cast<std::size_t>(model.capacity + 2 * model.Spare()));
      // A fresh buffer lends nothing at offset 0 for a zero length: that locates the ring.
      unsigned char* p = nullptr;
      const int r = real.GetData(&p, 0);
      if (r != 0 || p == nullptr) {
        initial = "GetData(p, 0) on a new buffer returned " + std::to_string(r);
      }
      base = p;
    }
  }

  // Set when construction already disagreed with the model.
  const std::string& InitialError() const { return initial; }

  std::string Apply(const Op& op) {
    if (!op.held || model.failed) {
      return ApplyNow(op);
    }
    std::promise<void> held;
    std::thread holder([this, &held] {
      real.GetMutex();
      held.set_value();
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      real.UngetMutex();
    });
    held.get_future().wait();
    std::string error = ApplyNow(op);
    holder.join();
    return error;
  }

  const Model& State() const { return model; }

 private:
  std::string ApplyNow(const Op& op) {
    switch (op.kind) {
      case Op::kPut:
        return Put(op);
      case Op::kGet:
        return Get(op);
      case Op::kFlush:
        return Flush(op);
      case Op::kRelease:
        real.ReleaseData();
        if (!model.failed) {
          model.Release();
          lentAt = nullptr;
        }
        return {};
      case Op::kReset:
        real.Reset();
        if (!model.failed) {
          model.Clear();
          lentAt = nullptr;
        }
        return {};
      case Op::kCancel:
        real.CancelWait();
        model.eventSet = true;
        return {};
      case Op::kBorrow:
        return Borrow(op);
      case Op::kWrite:
        return Write(op);
      case Op::kCommit:
        return Commit(op);
      case Op::kWaitSpace:
        return WaitSpace(op);
      case Op::kCancelSpace:
        real.CancelSpaceWait();
        model.spaceCancelled = !model.failed;
        return {};
      case Op::kWait:
        // Only a set event (or none at all) lets the wait return; a wrong model state blocks
        // here, which the caller's watchdog reports.
        if (!model.failed && !model.eventSet) {
          real.CancelWait();
        }
        real.WaitForData();
        model.eventSet = false;
        return {};
    }
    return "unknown operation";
  }

  static constexpr unsigned int kUntouched = 0xDEADU;

  std::string Put(const Op& op) {
    int expected = 0;
    const std::uint64_t n = op.putLength;
    if (model.failed || op.nullFirst || n > INT_MAX) {
      expected = -1;
    } else if (n == 0) {
      expected = 0;
    } else if (model.Fill() + n > model.capacity) {
      expected = -3;
    } else if (model.loan != Model::Loan::kNone) {
      expected = -5;  // a run is on loan, cancelled or not: only its borrower writes there
    } else {
      expected = static_cast<int>(n);
    }
    // The bytes of every attempt are fresh stream positions, so a refused write's bytes can
    // never be mistaken for accepted ones.
    const bool real_data = !op.nullFirst && n <= source.size();
    if (real_data) {
      FillStream(source.data(), streamPos, static_cast<std::size_t>(n));
    }
    const unsigned char dummy = 0;
    const unsigned char* data = op.nullFirst ? nullptr : real_data ? source.data() : &dummy;
    unsigned int percent = kUntouched;
    const int r =
        real.PutData(data, static_cast<unsigned long>(n), op.nullSecond ? nullptr : &percent);

    if (expected == -3) {
      model.Clear();
      lentAt = nullptr;
      model.eventSet = true;
    } else if (expected > 0) {
      model.bytes.insert(model.bytes.end(), source.begin(),
                         source.begin() + static_cast<std::ptrdiff_t>(n));
      model.eventSet = true;
    }
    if (real_data) {
      streamPos += n;
    }
    if (r != expected) {
      return "returned " + std::to_string(r) + ", expected " + std::to_string(expected);
    }
    const unsigned int wantPercent = expected > 0 ? model.Percent() : kUntouched;
    if (!op.nullSecond && percent != wantPercent) {
      return "fill percent " + std::to_string(percent) + ", expected " +
             std::to_string(wantPercent);
    }
    // Writing around a lent chunk must leave its bytes alone.
    return CheckBytes(lentAt, model.lent, "the lent chunk after a write");
  }

  std::string Get(const Op& op) {
    const int n = op.getLength;
    int expected = 0;
    bool points = false;
    const auto wanted = static_cast<std::uint64_t>(n);
    const bool tailTooLong = wanted > model.ToEnd() && wanted - model.ToEnd() > model.Spare();
    if (model.failed || op.nullFirst) {
      expected = -1;
    } else if (n < 0 || wanted > model.Fill() || model.lent != 0 || tailTooLong) {
      expected = 0;
    } else {
      expected = n;
      points = true;
    }
    unsigned char marker = 0;
    unsigned char* out = &marker;
    const int r = real.GetData(op.nullFirst ? nullptr : &out, n);
    if (r != expected) {
      return "returned " + std::to_string(r) + ", expected " + std::to_string(expected);
    }
    if (!points) {
      return out == &marker ? std::string() : "a refused call changed *out";
    }
    if (out != base + model.readPos) {
      return "*out at ring offset " + Offset(out) + ", expected " + std::to_string(model.readPos);
    }
    model.lent = static_cast<std::uint64_t>(n);
    lentAt = n > 0 ? out : nullptr;
    return CheckBytes(lentAt, model.lent, "the chunk");
  }

  std::string Flush(const Op& op) {
    int expected = 0;
    bool points = false;
    if (model.failed || op.nullFirst || op.nullSecond) {
      expected = -1;
    } else if (model.Fill() != 0) {
      model.Release();
      lentAt = nullptr;
      const std::uint64_t first = std::min(model.Fill(), model.ToEnd());
      expected = static_cast<int>(model.Fill() - first);
      model.lent = first;
      points = true;
    }
    unsigned char marker = 0;
    unsigned char* out = &marker;
    int length = -7;
    const int r =
        real.FlushBuffer(op.nullFirst ? nullptr : &out, op.nullSecond ? nullptr : &length);
    if (r != expected) {
      return "returned " + std::to_string(r) + ", expected " + std::to_string(expected);
    }
    if (!points) {
      return out == &marker && length == -7 ? std::string() : "a call that lent nothing wrote";
    }
    if (length != static_cast<int>(model.lent)) {
      return "run of " + std::to_string(length) + " bytes, expected " + std::to_string(model.lent);
    }
    if (out != base + model.readPos) {
      return "run at ring offset " + Offset(out) + ", expected " + std::to_string(model.readPos);
    }
    lentAt = model.lent > 0 ? out : nullptr;
    return CheckBytes(lentAt, model.lent, "the run");
  }

  std::string Borrow(const Op& op) {
    const bool refused = model.failed || op.nullFirst || op.nullSecond;
    const int expected = refused ? -1 : static_cast<int>(model.RunAtWrite());
    unsigned char marker = 0;
    unsigned char* out = &marker;
    int length = -7;
    const int r = real.GetSpace(op.nullFirst ? nullptr : &out, op.nullSecond ? nullptr : &length);
    if (r != expected) {
      return "returned " + std::to_string(r) + ", expected " + std::to_string(expected);
    }
    if (refused) {
      return out == &marker && length == -7 ? std::string() : "a refused call wrote";
    }
    if (length != expected || out != base + model.WritePos()) {
      return "run of " + std::to_string(length) + " bytes at ring offset " + Offset(out) +
             ", expected " + std::to_string(expected) + " at " + std::to_string(model.WritePos());
    }
    if (model.loan != Model::Loan::kBorrowed) {
      model.written.clear();  // a fresh run: what lies in it is not the model's business
    }
    // After a cancel the run lies at the new write position, and the loan stays cancelled
    // until CommitData reports it.
    if (model.loan == Model::Loan::kNone) {
      model.loan = Model::Loan::kBorrowed;
    }
    model.run = static_cast<std::uint64_t>(length);
    runAt = out;
    return {};
  }

  std::string Write(const Op& op) {
    if (model.loan == Model::Loan::kNone) {
      return {};  // nothing borrowed: a producer has nowhere to write
    }
    const auto n = static_cast<std::size_t>(op.putLength);
    FillStream(runAt, streamPos, n);
    streamPos += n;
    if (model.written.size() < n) {
      model.written.resize(n);
    }
    std::copy(runAt, runAt + n, model.written.begin());
    // The run lies in free space: it must not reach into the lent chunk.
    return CheckBytes(lentAt, model.lent, "the lent chunk after a write into the borrowed run");
  }

  std::string Commit(const Op& op) {
    const std::uint64_t n = op.putLength;
    int expected = 0;
    if (model.failed) {
      expected = -1;
    } else if (model.loan == Model::Loan::kCancelled) {
      expected = -4;
      model.loan = Model::Loan::kNone;
    } else if (model.loan == Model::Loan::kNone || n > model.run) {
      expected = -1;
    } else {
      expected = static_cast<int>(n);
      model.loan = Model::Loan::kNone;
      model.bytes.insert(model.bytes.end(), model.written.begin(),
                         model.written.begin() + static_cast<std::ptrdiff_t>(n));
      model.eventSet = model.eventSet || n > 0;
    }
    unsigned int percent = kUntouched;
    const int r =
        real.CommitData(static_cast<unsigned long>(n), op.nullSecond ? nullptr : &percent);
    if (r != expected) {
      return "returned " + std::to_string(r) + ", expected " + std::to_string(expected);
    }
    const unsigned int wantPercent = expected > 0 ? model.Percent() : kUntouched;
    if (!op.nullSecond && percent != wantPercent) {
      return "fill percent " + std::to_string(percent) + ", expected " +
             std::to_string(wantPercent);
    }
    return {};
  }

  std::string WaitSpace(const Op& op) {
    const std::uint64_t n = op.putLength;
    bool expected = false;
    if (model.failed) {
      expected = false;
    } else if (n > model.capacity) {
      expected = false;  // refused at once: a pending cancel stays pending
      model.spaceCancelled = model.spaceCancelled || op.helper == Op::kCancels;
    } else if (op.helper == Op::kReleases) {
      model.Release();
      lentAt = nullptr;
      expected = n <= model.Free();
    } else {
      expected = n <= model.Free();
      // A wait that finds too little room takes a pending cancel; one that finds its room
      // leaves it, and the helper's too.
      model.spaceCancelled = expected && (model.spaceCancelled || op.helper == Op::kCancels);
    }
    // The helper starts before the wait, so it may act before the wait begins or while it
    // sleeps; the result must be the same either way. A lost wake-up shows as a false after
    // the long timeout.
    std::thread helper;
    if (op.helper == Op::kReleases) {
      helper = std::thread([this] { real.ReleaseData(); });
    } else if (op.helper == Op::kCancels) {
      helper = std::thread([this] { real.CancelSpaceWait(); });
    }
    const bool r = real.WaitForSpace(static_cast<unsigned long>(n), op.milliseconds);
    if (helper.joinable()) {
      helper.join();
    }
    if (r != expected) {
      return std::string("returned ") + (r ? "true" : "false");
    }
    return {};
  }

  std::string CheckBytes(const unsigned char* p, std::uint64_t n, const char* what) const {
    const auto size = static_cast<std::size_t>(n);
    if (size == 0 || std::memcmp(p, model.bytes.data(), size) == 0) {
      return {};
    }
    const auto differs = std::mismatch(p, p + size, model.bytes.data()).first - p;
    return std::string(what) + ": byte " + std::to_string(differs) + " of " + std::to_string(n) +
           " differs";
  }

  std::string Offset(const unsigned char* p) const {
    return std::to_string(static_cast<long long>(reinterpret_cast<std::uintptr_t>(p) -
                                                 reinterpret_cast<std::uintptr_t>(base)));
  }

  Model model;
  CBufferManager real;
  std::vector<unsigned char> source;
  std::uint64_t streamPos = 0;
  unsigned char* base = nullptr;          // the ring's offset 0
  const unsigned char* lentAt = nullptr;  // where the lent chunk lies in the real buffer
  unsigned char* runAt = nullptr;         // where the borrowed run lies
  std::string initial;
};

}  // namespace ringmodel

#endif  // PELORA_TESTS_RINGMODEL_H_
