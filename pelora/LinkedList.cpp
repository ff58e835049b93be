#include "pelora/LinkedList.h"

#include "pelora/CriticalSection.h"

// remove() reads the count without the lock; it must be a plain load on every target.
static_assert(std::atomic<int>::is_always_lock_free);

// Inside the lock, `head`, `tail` and `count` are read relaxed: the lock already orders them.
// Pointers that make an element reachable are stored with release, after the element's own
// links and the count, so that lock-free readers see a fully linked element (see the header).

CLinkedList::CLinkedList() : guard(new CriticalSection), head(nullptr), tail(nullptr), count(0) {}

CLinkedList::~CLinkedList() { delete guard; }

void CLinkedList::add(CListElement* element) {
  if (element == nullptr) {
    return;
  }
  guard->lock();
  count.fetch_add(1, std::memory_order_relaxed);
  CListElement* const last = tail.load(std::memory_order_relaxed);
  element->setPrev(last);
  element->setNext(nullptr);
  if (last == nullptr) {
    head.store(element, std::memory_order_release);
  } else {
    last->setNext(element);
  }
  tail.store(element, std::memory_order_release);
  guard->unlock();
}

CListElement* CLinkedList::remove(CListElement* element) {
  // Relaxed is enough: whoever can name an element on this list has seen the count that
  // included it, whether it added the element itself or learnt of it through a link.
  if (element == nullptr || count.load(std::memory_order_relaxed) == 0) {
    return nullptr;
  }
  guard->lock();
  CListElement* const first = head.load(std::memory_order_relaxed);
  CListElement* const last = tail.load(std::memory_order_relaxed);
  CListElement* result = nullptr;
  if (first == nullptr) {
    // Emptied by another thread since the look at the count.
  } else if (element == first) {
    if (first == last) {
      head.store(nullptr, std::memory_order_release);
      tail.store(nullptr, std::memory_order_release);
    } else {
      CListElement* const second = first->getNext();
      second->setPrev(nullptr);
      head.store(second, std::memory_order_release);
    }
    result = element;
  } else if (element == last) {
    CListElement* const before = last->getPrev();
    before->setNext(nullptr);
    tail.store(before, std::memory_order_release);
    result = element;
  } else {
    CListElement* found = first->getNext();
    while (found != nullptr && found != element) {
      found = found->getNext();
    }
    if (found != nullptr) {
      // Neither the head nor the tail, so both neighbours exist.
      CListElement* const before = element->getPrev();
      CListElement* const after = element->getNext();
      before->setNext(after);
      after->setPrev(before);
      result = element;
    }
  }
  if (result != nullptr) {
    count.fetch_sub(1, std::memory_order_relaxed);
  }
  guard->unlock();
  return result;
}

CListElement* CLinkedList::getHead() const noexcept { return head.load(std::memory_order_acquire); }

CListElement* CLinkedList::getTail() const noexcept { return tail.load(std::memory_order_acquire); }

int CLinkedList::size() const noexcept {
  guard->lock();
  const int result = count.load(std::memory_order_relaxed);
  guard->unlock();
  return result;
}
