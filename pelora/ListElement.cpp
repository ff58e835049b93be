/*
 * Holds two links that are stored one at a time, so a lock-free reader can catch a new `prev`
 * beside an old `next`.
 */
#include "pelora/ListElement.h"

#include "pelora/CriticalSection.h"

// The getters promise a plain load on every target, 32-bit x86 included.
static_assert(std::atomic<CListElement*>::is_always_lock_free);

// If the allocation throws, the destructor does not run, and no earlier member needs freeing.
CListElement::CListElement() : prev(nullptr), next(nullptr), guard(new CriticalSection) {}

CListElement::~CListElement() { delete guard; }

void CListElement::setPrev(CListElement* element) noexcept {
  guard->lock();
  prev.store(element, std::memory_order_release);
  guard->unlock();
}

CListElement* CListElement::getPrev() const noexcept {
  return prev.load(std::memory_order_acquire);
}

void CListElement::setNext(CListElement* element) noexcept {
  // Makes writers take turns; it does not hold back `getNext()`.
  guard->lock();
  next.store(element, std::memory_order_release);
  guard->unlock();
}

CListElement* CListElement::getNext() const noexcept {
  return next.load(std::memory_order_acquire);
}
