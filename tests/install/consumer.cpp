// A program built against an installed copy of the library: it must compile with the installed
// headers, link against the installed libpelora and run.
#include <pelora/BufferManager.h>
#include <pelora/CriticalSection.h>
#include <pelora/LinkedList.h>
#include <pelora/ListElement.h>
#include <pelora/PeloraTime.h>
#include <pelora/PlrEvent.h>

#include <cstdio>
#include <cstring>

namespace {

// A caller's list that counts its changes: the overrides are written as the library declares
// its virtual operations, without noexcept: had the library declared them noexcept, these
// overrides would not build.
class CountingList : public CLinkedList {
 public:
  void add(CListElement* element) override {
    ++adds;
    CLinkedList::add(element);
  }
  CListElement* remove(CListElement* element) override {
    ++removes;
    return CLinkedList::remove(element);
  }
  int adds = 0;
  int removes = 0;
};

}  // namespace

int main() {
  CBufferManager ring(64, 4096);
  if (ring.GetError()) {
    std::puts("construction failed");
    return 1;
  }
  const unsigned char message[] = "through the ring";
  if (ring.PutData(message, sizeof message, nullptr) != static_cast<int>(sizeof message)) {
    return 1;
  }
  ring.WaitForData();
  unsigned char* chunk = nullptr;
  if (ring.GetData(&chunk, sizeof message) != static_cast<int>(sizeof message) ||
      std::memcmp(chunk, message, sizeof message) != 0) {
    return 1;
  }
  ring.ReleaseData();

  CPlrEvent event(false, true);
  if (!event.isSet() || event.isSet()) {
    return 1;
  }

  CriticalSection lock;
  lock.lock();
  lock.lock();
  lock.unlock();
  lock.unlock();

  CLinkedList list;
  CListElement a;
  CListElement b;
  list.add(&a);
  list.add(&b);
  if (list.size() != 2 || list.getHead() != &a || list.remove(&a) != &a || list.getTail() != &b) {
    return 1;
  }
  list.remove(&b);

  CountingList counting;
  CLinkedList* const base = &counting;
  base->add(&a);
  if (base->remove(&a) != &a || counting.adds != 1 || counting.removes != 1 || base->size() != 0) {
    std::puts("the overrides of add and remove were not called");
    return 1;
  }

  const long now = CPeloraTime::CurrentTime();
  (void)CPeloraTime::UnPeloraTime(now);
  std::puts("ok");
  return 0;
}
