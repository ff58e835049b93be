// `CListElement` is the link part of an object that can be put on a `CLinkedList`: a pointer to
// the previous and to the next element, and a `CriticalSection` of its own taken around every
// change of either. Derive from it to make a class listable.
//
// Ownership: whoever creates an element owns it. A list links elements but never creates,
// copies or destroys them. The destructor is virtual, so a derived object may be deleted through
// a `CListElement` pointer. An element must be removed from its list before it is destroyed;
// it does not unlink itself, and a list that still links it is left pointing at freed memory.
//
// Links: both are null for a new element, `prev` is null for the first element of a list and
// `next` for the last. When an element is removed its links keep their old values, which point
// into the list it left, until it is added again; do not follow them.
//
// Threads: any thread may call any operation. Inside this library only `CLinkedList`
// changes links, and only while it holds the list's lock, so the changes to one list's
// elements never interleave. Setting the links of an element that is on a list from outside
// breaks that list.
//
// Lock order: the element's lock is taken last, after the list's lock, and nothing else is
// locked while it is held.
//
// Memory ordering: `getPrev()` and `getNext()` are acquire loads and the setters store with
// release, so a thread that reads a pointer from a link also sees what the writer did before
// storing it. `CLinkedList` sets an element's own links before it links the element in, so a
// reader that reaches an element sees its links as they were set for that place, or later.
//
// The getters `getPrev()` and `getNext()` are `const`: they change nothing, so they may be called
// through a const element, and calls through a non-const one are unaffected.
//
// Cost: a getter is one atomic load, lock-free; a setter is one lock, store and unlock.
// Construction allocates the lock.
#ifndef PELORA_LISTELEMENT_H_
#define PELORA_LISTELEMENT_H_

#include <atomic>

#include "pelora/Export.h"

class CriticalSection;

class PELORA_API CListElement {
 public:
  // CListElement::CListElement()
  //
  // The owner, before any other thread uses the element. Both links null. Allocates the lock and
  // throws `std::bad_alloc` if that fails.
  CListElement();
  CListElement(const CListElement&) = delete;
  CListElement& operator=(const CListElement&) = delete;

  // CListElement::~CListElement()
  //
  // The owner, once the element is on no list and no other thread uses it. Destroys the
  // element's lock; the links are not touched.
  virtual ~CListElement();

  // CListElement::setPrev()
  //
  // Any thread (inside this library, `CLinkedList` under the list's lock). Sets the previous link
  // to `element`, under the element's lock; null clears it.
  void setPrev(CListElement* element) noexcept;

  // CListElement::getPrev()
  //
  // Any thread. Returns the previous link, without locking. If another thread changes the list
  // meanwhile the result may be out of date by the time it is used.
  CListElement* getPrev() const noexcept;

  // CListElement::setNext()
  //
  // Any thread (inside this library, `CLinkedList` under the list's lock). Sets the next link to
  // `element`, under the element's lock; null clears it.
  void setNext(CListElement* element) noexcept;

  // CListElement::getNext()
  //
  // Any thread. Returns the next link, without locking; out of date as for `getPrev()`.
  CListElement* getNext() const noexcept;

 private:
  // Atomic so that the getters' lock-free loads are not data races; stored under `guard`.
  std::atomic<CListElement*> prev;
  std::atomic<CListElement*> next;
  CriticalSection* guard;  // Owned.
};

#endif  // PELORA_LISTELEMENT_H_
