// Makes the POSIX calls under the library fail on demand, by defining them in this program: the
// library's calls bind to these definitions first, which pass through to the C library unless
// the calling thread has asked for a failure.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pelora/BufferManager.h>
#include <pelora/CriticalSection.h>
#include <pelora/PlrEvent.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace {

using testsupport::Watchdog;

thread_local bool failMutexInit = false;
thread_local bool failCondInit = false;
thread_local bool failMutexAttrInit = false;
// Attribute objects whose initialisation failed, and how often one was used all the same.
thread_local const pthread_mutexattr_t* failedAttr = nullptr;
thread_local int failedAttrUses = 0;
thread_local int failingLocks = 0;  // the calling thread's next locks that fail

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Sets a failure flag of the calling thread for the lifetime of the object.
class Failing {
 public:
  explicit Failing(bool& flag) : flag_(flag) { flag_ = true; }
  ~Failing() { flag_ = false; }
  Failing(const Failing&) = delete;
  Failing& operator=(const Failing&) = delete;

 private:
  bool& flag_;
};

std::string StdoutOf(void (*action)()) {
  testing::internal::CaptureStdout();
  action();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

extern "C" {

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) {
  using Fn = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);
  static const Fn next = Next<Fn>("pthread_mutex_init");
  if (attr != nullptr && attr == failedAttr) {
    ++failedAttrUses;
  }
  return failMutexInit ? EAGAIN : next(mutex, attr);
}

int pthread_mutexattr_init(pthread_mutexattr_t* attr) {
  using Fn = int (*)(pthread_mutexattr_t*);
  static const Fn next = Next<Fn>("pthread_mutexattr_init");
  if (failMutexAttrInit) {
    failedAttr = attr;
    return ENOMEM;
  }
  return next(attr);
}

int pthread_mutexattr_settype(pthread_mutexattr_t* attr, int type) {
  using Fn = int (*)(pthread_mutexattr_t*, int);
  static const Fn next = Next<Fn>("pthread_mutexattr_settype");
  if (attr == failedAttr) {
    ++failedAttrUses;
    return EINVAL;
  }
  return next(attr, type);
}

int pthread_mutexattr_destroy(pthread_mutexattr_t* attr) {
  using Fn = int (*)(pthread_mutexattr_t*);
  static const Fn next = Next<Fn>("pthread_mutexattr_destroy");
  if (attr == failedAttr) {
    ++failedAttrUses;
    return EINVAL;
  }
  return next(attr);
}

int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
  using Fn = int (*)(pthread_cond_t*, const pthread_condattr_t*);
  static const Fn next = Next<Fn>("pthread_cond_init");
  return failCondInit ? EAGAIN : next(cond, attr);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using Fn = int (*)(pthread_mutex_t*);
  static const Fn next = Next<Fn>("pthread_mutex_lock");
  if (failingLocks > 0) {
    --failingLocks;
    return EINVAL;
  }
  return next(mutex);
}

// A failing lock fails its try first (without using up the failure), as a broken mutex would.
int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  using Fn = int (*)(pthread_mutex_t*);
  static const Fn next = Next<Fn>("pthread_mutex_trylock");
  return failingLocks > 0 ? EINVAL : next(mutex);
}

}  // extern "C"

namespace {

TEST(PlrEventFaults, EventReportsFailedCreationWithItsOwnLines) {
  EXPECT_EQ(StdoutOf([] {
              Failing fail(failCondInit);
              CPlrEvent event;
            }),
            "Failed to create cond\n");
  EXPECT_EQ(StdoutOf([] {
              Failing fail(failMutexInit);
              CPlrEvent event(true, false);
            }),
            "Failed to create mutex\n");
}

TEST(PlrEventFaults, AWaitThatCannotLockSaysSoAndFails) {
  static CPlrEvent event(true, true);
  static bool result = true;
  EXPECT_EQ(StdoutOf([] {
              failingLocks = 1;
              result = event.wait();
            }),
            "Failed to get lock\n");
  EXPECT_FALSE(result) << "a wait that could not lock must not report the event as set";

  // The other operations fail silently and change nothing.
  EXPECT_EQ(StdoutOf([] {
              failingLocks = 2;
              result = event.wait(10);
              event.reset();
            }),
            "");
  EXPECT_FALSE(result);
  EXPECT_EQ(failingLocks, 0);
  EXPECT_TRUE(event.wait(0)) << "a reset that could not lock must leave the event set";
}

// Writes across the end of the ring and chunks that wrap are decided under the mutex; writes
// that fit before the end, drains and releases take no lock at all, so a broken mutex cannot
// stop them.
TEST(BufferManagerFaults, BufferReportsALockFailureAndWakesTheConsumer) {
  const Watchdog watchdog("the woken consumer", std::chrono::seconds(60));
  CBufferManager bm(4, 16);
  ASSERT_FALSE(bm.GetError());
  unsigned char* out = nullptr;
  int outLength = 0;
  const unsigned char ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_EQ(bm.PutData(ten, 10, nullptr), 10);
  ASSERT_EQ(bm.GetData(&out, 8), 8);
  bm.ReleaseData();  // bytes 8 and 9 remain, two before the end of the ring
  bm.WaitForData();  // clears the event
  const unsigned char bytes[4] = {1, 2, 3, 4};
  failingLocks = 1;  // the buffer's mutex; the event's lock that follows succeeds
  EXPECT_EQ(bm.PutData(bytes, 4, nullptr), -2) << "a write across the end takes the lock";
  EXPECT_EQ(failingLocks, 0);
  auto woken = std::async(std::launch::async, [&] { bm.WaitForData(); });
  ASSERT_EQ(woken.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  failingLocks = 1;
  EXPECT_EQ(bm.PutData(bytes, 2, nullptr), 2) << "a write up to the end takes no lock";
  EXPECT_EQ(bm.PutData(bytes + 2, 2, nullptr), 2);
  EXPECT_EQ(failingLocks, 1);
  EXPECT_EQ(bm.GetData(&out, 6), -2) << "a chunk that wraps is copied under the lock";
  EXPECT_EQ(failingLocks, 0);
  failingLocks = 1;
  ASSERT_EQ(bm.FlushBuffer(&out, &outLength), 2) << "a drain takes no lock";
  ASSERT_EQ(outLength, 4);
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(out[3], 2);
  EXPECT_FALSE(bm.GetMutex());
  failingLocks = 1;
  bm.Reset();
  EXPECT_EQ(failingLocks, 0);
  bm.ReleaseData();
  ASSERT_EQ(bm.GetData(&out, 2), 2) << "the failed reset must keep the data";
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 4);
  failingLocks = 1;
  bm.ReleaseData();
  EXPECT_EQ(bm.GetData(&out, 1), 0) << "the release needs no lock";
  failingLocks = 0;
}

// In-place writes take no lock unless another thread holds the buffer (GetMutex) or decides
// for both sides; then a lock that fails is reported and the loan kept.
TEST(BufferManagerFaults, InPlaceWritesReportALockFailureAndKeepTheLoan) {
  const Watchdog watchdog("the consumer woken by a failed commit", std::chrono::seconds(60));
  CBufferManager bm(4, 16);
  ASSERT_FALSE(bm.GetError());
  std::promise<void> held;
  std::promise<void> done;
  auto holder = std::async(std::launch::async, [&] {
    EXPECT_TRUE(bm.GetMutex());
    held.set_value();
    done.get_future().wait();
    bm.UngetMutex();
  });
  held.get_future().wait();
  unsigned char marker = 0;
  unsigned char* run = &marker;
  int length = -7;
  failingLocks = 1;
  EXPECT_EQ(bm.GetSpace(&run, &length), -2);
  EXPECT_TRUE(run == &marker && length == -7) << "a failed GetSpace wrote its outputs";
  done.set_value();
  holder.get();

  failingLocks = 1;
  ASSERT_EQ(bm.GetSpace(&run, &length), 12) << "borrowing takes no lock";
  EXPECT_EQ(failingLocks, 1);
  failingLocks = 0;
  const unsigned char bytes[4] = {5, 6, 7, 8};
  std::memcpy(run, bytes, 4);
  std::promise<void> heldAgain;
  std::promise<void> doneAgain;
  holder = std::async(std::launch::async, [&] {
    EXPECT_TRUE(bm.GetMutex());
    heldAgain.set_value();
    doneAgain.get_future().wait();
    bm.UngetMutex();
  });
  heldAgain.get_future().wait();
  failingLocks = 1;
  EXPECT_EQ(bm.CommitData(4, nullptr), -2);
  EXPECT_EQ(failingLocks, 0);
  doneAgain.set_value();
  holder.get();
  auto woken = std::async(std::launch::async, [&] { bm.WaitForData(); });
  ASSERT_EQ(woken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(bm.CommitData(4, nullptr), 4) << "the failed commit must keep the loan";
  failingLocks = 1;
  EXPECT_TRUE(bm.WaitForSpace(1, 0)) << "room that is there is seen without the lock";
  EXPECT_FALSE(bm.WaitForSpace(9, 1000)) << "a wait that could not lock cannot sleep";
  EXPECT_EQ(failingLocks, 0);
  unsigned char* out = nullptr;
  ASSERT_EQ(bm.GetData(&out, 4), 4);
  EXPECT_EQ(std::memcmp(out, bytes, 4), 0);
}

// A cancel whose lock fails must still end the wait it is meant for, not leave it asleep for
// its whole timeout.
TEST(BufferManagerFaults, ACancelThatCannotLockStillEndsTheWait) {
  const Watchdog watchdog("the wait for room after a cancel", std::chrono::seconds(90));
  CBufferManager bm(4, 16);
  ASSERT_FALSE(bm.GetError());
  const unsigned char bytes[12] = {};
  ASSERT_EQ(bm.PutData(bytes, 12, nullptr), 12);  // full
  auto waiter = std::async(std::launch::async, [&] { return bm.WaitForSpace(1, 30000); });
  ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  failingLocks = 1;
  bm.CancelSpaceWait();
  failingLocks = 0;
  const bool ended = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the cancel was dropped: the wait sleeps on";
  if (!ended) {
    bm.CancelSpaceWait();  // frees the waiter, so the test ends
  }
  EXPECT_FALSE(waiter.get());
}

TEST(BufferManagerFaults, AFailedConditionVariableFailsConstruction) {
  Failing fail(failCondInit);
  testing::internal::CaptureStdout();
  CBufferManager bm(4, 16);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to create cond\n");
  EXPECT_TRUE(bm.GetError());
  EXPECT_FALSE(bm.WaitForSpace(0, 0));
  bm.CancelSpaceWait();
}

TEST(BufferManagerFaults, AFailedMutexFailsConstruction) {
  Failing fail(failMutexInit);
  testing::internal::CaptureStdout();
  CBufferManager bm(4, 16);
  std::fflush(stdout);
  // The event's own mutex fails too and says so; the buffer itself prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to create mutex\n");
  EXPECT_TRUE(bm.GetError());
}

// Without an attribute object the lock must still be a lock, and recursive where the platform
// can make one without it; the failed object itself must not reach POSIX.
TEST(CriticalSectionFaults, AFailedAttributeObjectIsNotUsed) {
  const Watchdog watchdog("the lock built without attributes", std::chrono::seconds(60));
  std::unique_ptr<CriticalSection> lock;
  {
    Failing fail(failMutexAttrInit);
    lock = std::make_unique<CriticalSection>();
  }
  failedAttr = nullptr;
  EXPECT_EQ(failedAttrUses, 0) << "the uninitialised attribute object was passed on";

  lock->lock();
#if defined(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP)
  lock->lock();  // a lock that does not recurse hangs here, into the watchdog
  lock->unlock();
#endif
  auto other = std::async(std::launch::async, [&] {
    lock->lock();
    lock->unlock();
  });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "another thread got in while the lock was held";
  lock->unlock();
  EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
