// Drives two CLinkedLists with add and remove sequences decoded from the fuzzer's bytes and
// checks both, after every step, against std::list: the walks in both directions, head, tail,
// size, the result of remove and the links it leaves on the removed element.
//
// Input: two bytes per operation: what to do and on which list, then which element (8: null).
#include <pelora/LinkedList.h>
#include <pelora/ListElement.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <vector>

namespace {

constexpr std::size_t kElements = 8;

[[noreturn]] void Fail(std::size_t step, const char* what) {
  (void)std::fprintf(stderr, "step %zu: %s\n", step, what);
  std::abort();
}

bool Holds(const CLinkedList& list, const std::list<CListElement*>& model) {
  std::vector<CListElement*> forward;
  for (CListElement* e = list.getHead(); e != nullptr && forward.size() <= kElements;
       e = e->getNext()) {
    forward.push_back(e);
  }
  std::vector<CListElement*> backward;
  for (CListElement* e = list.getTail(); e != nullptr && backward.size() <= kElements;
       e = e->getPrev()) {
    backward.push_back(e);
  }
  std::reverse(backward.begin(), backward.end());
  const std::vector<CListElement*> want(model.begin(), model.end());
  return forward == want && backward == want && list.size() == static_cast<int>(want.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<CListElement, kElements> elements;
  std::array<CLinkedList, 2> lists;
  std::array<std::list<CListElement*>, 2> models;
  const auto on = [&](std::size_t which, CListElement* e) {
    return std::find(models[which].begin(), models[which].end(), e) != models[which].end();
  };
  for (std::size_t i = 0, step = 0; i + 2 <= size; i += 2, ++step) {
    const std::size_t which = data[i] & 1U;
    const std::size_t pick = data[i + 1] % (kElements + 1);
    CListElement* const e = pick < kElements ? &elements[pick] : nullptr;
    const bool linked = e != nullptr && (on(0, e) || on(1, e));
    // Adding an element that is already on a list is undefined, so that becomes a remove.
    if ((data[i] & 2U) != 0 && !linked) {
      CListElement* const tail = lists[which].getTail();
      lists[which].add(e);
      if (e != nullptr) {
        models[which].push_back(e);
        if (e->getPrev() != tail || e->getNext() != nullptr) {
          Fail(step, "an added element is not linked after the old tail");
        }
      }
    } else {
      CListElement* const prev = e != nullptr ? e->getPrev() : nullptr;
      CListElement* const next = e != nullptr ? e->getNext() : nullptr;
      const bool found = on(which, e);
      CListElement* const removed = lists[which].remove(e);
      if (removed != (found ? e : nullptr)) {
        Fail(step, found ? "remove did not find an element on the list"
                         : "remove returned an element that is not on the list");
      }
      if (found) {
        models[which].remove(e);
      }
      if (e != nullptr && (e->getPrev() != prev || e->getNext() != next)) {
        Fail(step, "remove changed the links of the element it was given");
      }
    }
    for (std::size_t l = 0; l < 2; ++l) {
      if (!Holds(lists[l], models[l])) {
        Fail(step, "a list differs from its model");
      }
    }
  }
  // Elements must leave their lists before they are destroyed.
  for (std::size_t l = 0; l < 2; ++l) {
    for (CListElement* e : models[l]) {
      lists[l].remove(e);
    }
  }
  return 0;
}
