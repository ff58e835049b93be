// CLinkedList against std::list under a std::mutex and boost::intrusive::list under a mutex.
// One iteration removes an element and appends it again, so the length stays put:
//   * head / tail: remove the first / last element, with 1, 2 and 4 threads;
//   * middle: remove an element at least half way down (exactly there with one thread), for
//     several lengths. CLinkedList and std::list walk from the head to find it;
//     boost::intrusive erases through the element itself, without a walk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/intrusive/list.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "pelora/LinkedList.h"
#include "pelora/ListElement.h"

namespace {

// Rotates caller-owned elements through CLinkedList with no lock of its own. The nodes live in
// `items_`, which is sized once and never resized, so the pointers handed to the list stay valid.
class PeloraList {
 public:
  explicit PeloraList(int length) : items_(static_cast<std::size_t>(length)) {
    for (auto& item : items_) {
      list_.add(&item);
    }
  }
  // Reading the head and removing it are two separate calls, so another thread may take that
  // element in between. A null from either call starts over with a fresh head, and only the thread
  // whose remove() succeeded appends the element.
  void RotateHead() {
    for (;;) {
      CListElement* first = list_.getHead();
      if (first != nullptr && list_.remove(first) != nullptr) {
        list_.add(first);
        return;
      }
    }
  }
  void RotateTail() {
    for (;;) {
      CListElement* last = list_.getTail();
      if (last != nullptr && list_.remove(last) != nullptr) {
        list_.add(last);
        return;
      }
    }
  }
  // `id` indexes `items_`, not the current list position. The element is added back only if this
  // call removed it.
  void Rotate(int id) {
    CListElement* item = &items_[static_cast<std::size_t>(id)];
    if (list_.remove(item) != nullptr) {
      list_.add(item);
    }
  }
  // `items_` is declared after `list_` and so is destroyed first; the elements have to be unlinked
  // here, while both still exist.
  ~PeloraList() {
    for (auto& item : items_) {
      list_.remove(&item);
    }
  }
  PeloraList(const PeloraList&) = delete;
  PeloraList& operator=(const PeloraList&) = delete;

 private:
  CLinkedList list_;
  std::vector<CListElement> items_;
};

// Stores plain ids, so each rotation frees one node and allocates another.
class StdList {
 public:
  explicit StdList(int length) {
    for (int id = 0; id < length; ++id) {
      list_.push_back(id);
    }
  }
  void RotateHead() {
    int id = 0;
    {
      // Removal and append are two critical sections, like the two list calls in PeloraList, so
      // other threads can run while the id is in neither place. front() needs a non-empty list:
      // with 256 elements and at most 4 threads each holding one out, that is met.
      const std::lock_guard<std::mutex> lock(mutex_);
      id = list_.front();
      list_.pop_front();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back(id);
  }
  void RotateTail() {
    int id = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      id = list_.back();
      list_.pop_back();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back(id);
  }
  void Rotate(int id) {
    bool found = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Linear search by value under the lock: with one thread and length 4096 it steps over 2048
      // nodes before the match.
      const auto at = std::find(list_.begin(), list_.end(), id);
      if (at != list_.end()) {
        list_.erase(at);
        found = true;
      }
    }
    if (found) {
      const std::lock_guard<std::mutex> lock(mutex_);
      list_.push_back(id);
    }
  }

 private:
  std::mutex mutex_;
  std::list<int> list_;
};

class BoostIntrusive {
 public:
  explicit BoostIntrusive(int length) : items_(static_cast<std::size_t>(length)) {
    for (auto& item : items_) {
      list_.push_back(item);
    }
  }
  // Unlinks the items before the vector destroys them, since the default hook expects to be
  // unlinked by then.
  ~BoostIntrusive() { list_.clear(); }
  BoostIntrusive(const BoostIntrusive&) = delete;
  BoostIntrusive& operator=(const BoostIntrusive&) = delete;
  void RotateHead() {
    Item* item = nullptr;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      item = &list_.front();
      list_.pop_front();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back(*item);
  }
  void RotateTail() {
    Item* item = nullptr;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      item = &list_.back();
      list_.pop_back();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back(*item);
  }
  void Rotate(int id) {
    Item& item = items_[static_cast<std::size_t>(id)];
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // iterator_to() requires a linked item. That holds because threads in the middle figure work
      // on disjoint ids and each relinks its item before moving on.
      list_.erase(list_.iterator_to(item));
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back(item);
  }

 private:
  struct Item : boost::intrusive::list_base_hook<> {};
  std::mutex mutex_;
  std::vector<Item> items_;
  boost::intrusive::list<Item> list_;
};

enum class Where { kHead, kTail, kMiddle };

template <class List>
void Rotate(benchmark::State& state, Where where) {
  // Shared by all threads of a run, one per List type. Thread 0 builds it before the timing loop
  // and drops it after; the library's barriers at the loop's start and end keep the others from
  // using it outside that span.
  static std::unique_ptr<List> list;
  const int length = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) {
    list = std::make_unique<List>(length);
  }
  bench::PinToCore(static_cast<std::size_t>(state.thread_index()));
  // The first half is never moved, so an element of the second half sits at least half way
  // down; each thread cycles through its own share of the second half.
  const int threads = state.threads();
  const int half = length / 2;
  // At least 1, because the wrap test below could never match a share of 0.
  const int share = std::max(1, (length - half) / threads);
  int step = 0;
  for (auto _ : state) {
    switch (where) {
      case Where::kHead:
        list->RotateHead();
        break;
      case Where::kTail:
        list->RotateTail();
        break;
      case Where::kMiddle:
        // Thread ids interleave, so no two threads pick the same element. For length 256 and 4
        // threads, half is 128 and share is 32: thread 1 visits 129, 133, ... 253, then 129 again.
        // With one thread, each removal moves the next id up to index `half`, which keeps the
        // depth constant.
        list->Rotate(half + state.thread_index() + threads * step);
        step = step + 1 == share ? 0 : step + 1;
        break;
    }
  }
  if (state.thread_index() == 0) {
    list.reset();
  }
  bench::Unpin();
}

// Uses wall-clock time, since a thread blocked on a mutex burns no CPU time. The length reaches
// Rotate as state.range(0).
template <class List>
void Register(const std::string& figure, const char* name, Where where, int length, int threads) {
  benchmark::RegisterBenchmark((figure + "/" + name).c_str(), Rotate<List>, where)
      ->Arg(length)
      ->Threads(threads)
      ->UseRealTime();
}

void RegisterFigure(const char* what, Where where, int length, int threads) {
  const std::string figure = std::string("list/") + what + "/length:" + std::to_string(length) +
                             "/threads:" + std::to_string(threads);
  Register<PeloraList>(figure, "pelora", where, length, threads);
  Register<StdList>(figure, "std-list-mutex", where, length, threads);
  Register<BoostIntrusive>(figure, "boost-intrusive-mutex", where, length, threads);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int threads : {1, 2, 4}) {
    RegisterFigure("head", Where::kHead, 256, threads);
    RegisterFigure("tail", Where::kTail, 256, threads);
    RegisterFigure("middle", Where::kMiddle, 256, threads);
  }
  // Length 256 with one thread is already registered above, which completes the series 16, 256,
  // 4096.
  for (int length : {16, 4096}) {
    RegisterFigure("middle", Where::kMiddle, length, 1);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
