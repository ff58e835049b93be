// `CLinkedList` is a doubly linked list of `CListElement` objects that any number of threads
// may change at once. Elements are appended at the end and removed from anywhere.
//
// Ownership: the list links elements that its callers own. It never allocates, copies or
// destroys an element, and destroying the list leaves the elements and their links alone.
// An element may be on at most one list at a time, and only once.
//
// Invariants, whenever no `add()` or `remove()` is in progress: `getHead()` and `getTail()` are
// both null, and `size()` is 0, or neither is null; following `getNext()` from the head visits
// every element once and ends at the tail, whose next link is null; following `getPrev()` from
// the tail visits them in reverse and ends at the head, whose previous link is null.
//
// Threads: any thread may call any operation. `add()`, `remove()` and `size()` hold the
// list's lock, so they are serialised. `getHead()` and `getTail()` do not lock, and their result
// may be out of date by the time the caller uses it. Walking the list from outside (with
// `getHead()` and `getNext()`) takes no lock either: a caller that walks while other threads
// add or remove must provide its own exclusion.
//
// Lock order: the list's lock, then an element's lock, taken inside the list's for each link
// change. No other lock is taken while either is held.
//
// Memory ordering: the lock orders `add()`, `remove()` and `size()` among themselves. For the
// lock-free reads, `add()` counts an element and sets its own links before it stores the first
// pointer to it (a release store), and the getters are acquire loads: a thread that reaches an
// element through `getHead()`, `getTail()` or a link sees its links as they were set for that
// place, or later, and a `remove()` of it is not turned away by an out-of-date count.
//
// The getters `getHead()`, `getTail()` and `size()` are `const`: they change nothing a caller
// can see, so they may be called through a const list, and calls through a non-const one are
// unaffected.
//
// Cost: `add()` and `size()` are constant time. `remove()` is constant time for the head and
// the tail; any other element costs a walk from the head, linear in the list's length, which is
// also how `remove()` tells whether the element is on this list at all. `getHead()` and
// `getTail()` are one atomic load. Construction allocates the lock.
#ifndef PELORA_LINKEDLIST_H_
#define PELORA_LINKEDLIST_H_

#include <atomic>

#include "pelora/Export.h"
#include "pelora/ListElement.h"

class CriticalSection;

class PELORA_API CLinkedList {
 public:
  // CLinkedList::CLinkedList()
  //
  // The owner, before any other thread uses the list. An empty list. Allocates the lock and
  // throws `std::bad_alloc` if that fails.
  CLinkedList();
  CLinkedList(const CLinkedList&) = delete;
  CLinkedList& operator=(const CLinkedList&) = delete;

  // CLinkedList::~CLinkedList()
  //
  // The owner, with no other thread inside an operation of the list. Destroys the list's lock.
  // Elements still linked are not touched.
  virtual ~CLinkedList();

  // CLinkedList::add()
  //
  // Any thread. Appends `element` at the end: its previous link becomes the old tail (null if the
  // list was empty) and its next link null. A null `element` is ignored. Adding an element that
  // is already on this or another list is undefined; it is not checked. Throws nothing; it is
  // not declared noexcept so that an override written without noexcept compiles.
  virtual void add(CListElement* element);

  // CLinkedList::remove()
  //
  // Any thread. Unlinks `element` and returns it if it is on this list; otherwise changes nothing
  // and returns null, as for a null `element` or an empty list. The removed element's own links
  // keep their old values until it is added again. Throws nothing; not declared noexcept, for
  // the same reason as `add()`.
  virtual CListElement* remove(CListElement* element);

  // CLinkedList::getHead()
  //
  // Any thread. Returns the first element, or null if the list is empty, without locking.
  CListElement* getHead() const noexcept;

  // CLinkedList::getTail()
  //
  // Any thread. Returns the last element, or null if the list is empty, without locking.
  CListElement* getTail() const noexcept;

  // CLinkedList::size()
  //
  // Any thread. Returns the number of elements, read under the list's lock, so it waits for an
  // `add()` or `remove()` in progress.
  int size() const noexcept;

 private:
  CriticalSection* guard;  // Owned; held by add(), remove() and size().
  // Atomic so that the lock-free reads are not data races; stored only under `guard`.
  std::atomic<CListElement*> head;
  std::atomic<CListElement*> tail;
  std::atomic<int> count;
};

#endif  // PELORA_LINKEDLIST_H_
