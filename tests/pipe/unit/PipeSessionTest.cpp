// The session and outputs that retain what they wrote: which of them are offered the ring, and a
// whole run over one that confirms its bytes late, checking that they stayed where they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/Session.h"
#include "io/Ends.h"

namespace {

using pipetool::FdInput;
using pipetool::Output;
using pipetool::Session;
using pipetool::Settings;
using pipetool::StreamEnd;

constexpr std::uint64_t kBlock = 4096;
constexpr std::size_t kStream = 64 * kBlock;

// What an output saw, for the test to look at once the session is gone.
struct Record {
  int offers = 0;
  std::uint64_t capacity = 0;
  std::string received;
  std::uint64_t damaged = 0;  // bytes held that changed before they were confirmed
  bool closed = false;
};

// Takes up the offer when `takeUp` says so, and then keeps the last few writes, checking on every
// write that they are unchanged, a little slowly so that a reader let loose would run ahead.
class HoldingOutput final : public Output {
 public:
  HoldingOutput(bool takeUp, const std::string& stream, Record& record)
      : takeUp_(takeUp), stream_(stream), record_(record) {}
  const std::string& Name() const noexcept override { return name_; }
  bool Retain(std::uint64_t capacity, std::function<void(std::uint64_t)> release) override {
    ++record_.offers;
    record_.capacity = capacity;
    release_ = std::move(release);
    return takeUp_;
  }
  ssize_t Write(const unsigned char* data, std::size_t length) override {
    if (takeUp_ && release_) {
      Check();
      held_.push_back({data, record_.received.size(), length});
      while (held_.size() > 3) {
        release_(held_.front().position + held_.front().length);
        held_.pop_front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    record_.received.append(reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }
  bool EndStream(const StreamEnd& how) override {
    (void)how;
    if (takeUp_ && release_) {
      Check();
      release_(record_.received.size());
      held_.clear();
    }
    return true;
  }
  int PollFd() const noexcept override { return -1; }
  int Close() override {
    record_.closed = true;
    return 0;
  }

 private:
  struct Held {
    const unsigned char* data;
    std::size_t position;
    std::size_t length;
  };
  void Check() {
    for (const Held& run : held_) {
      if (std::memcmp(run.data, stream_.data() + run.position, run.length) != 0) {
        record_.damaged += run.length;
      }
    }
  }

  const bool takeUp_;
  const std::string& stream_;
  Record& record_;
  const std::string name_ = "holding output";
  std::function<void(std::uint64_t)> release_;
  std::deque<Held> held_;
};

TEST(PipeSessionRetain, LosslessOutputsAreOfferedTheRingAndKeepWhatTheyHold) {
  struct Case {
    const char* what;
    bool drop;
    std::vector<bool> takeUp;
    int offers;  // to each output
  };
  const Case cases[] = {
      {"one output that takes it up", false, {true}, 1},
      {"one that takes it up beside one that does not", false, {false, true}, 1},
      {"drop mode offers nothing", true, {true}, 0},
  };
  const testsupport::ScratchDir dir;
  const std::string path = dir.File("stream");
  std::string stream(kStream, '\0');
  testsupport::FillStream(reinterpret_cast<unsigned char*>(&stream[0]), 0, kStream);
  std::ofstream(path, std::ios::binary) << stream;
  const testsupport::Watchdog watchdog("a session over holding outputs", std::chrono::seconds(60));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings settings;
    settings.ringSize = 4 * kBlock;
    settings.blockSize = kBlock;
    settings.drop = c.drop;
    settings.quiet = true;
    std::vector<Record> records(c.takeUp.size());
    std::vector<std::unique_ptr<Output>> outputs;
    for (std::size_t k = 0; k < c.takeUp.size(); ++k) {
      outputs.push_back(std::make_unique<HoldingOutput>(c.takeUp[k], stream, records[k]));
    }
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
      Session session(settings, std::make_unique<FdInput>(fd, path), std::move(outputs), nullptr);
      EXPECT_EQ(session.Run(), 0);
    }
    for (const Record& record : records) {
      EXPECT_EQ(record.offers, c.offers);
      if (record.offers != 0) {
        EXPECT_EQ(record.capacity, 4 * kBlock);
      }
      EXPECT_EQ(record.damaged, 0U);
      EXPECT_TRUE(record.closed);
      if (!c.drop) {
        EXPECT_TRUE(record.received == stream) << record.received.size() << " bytes";
      }
    }
  }
}

}  // namespace
