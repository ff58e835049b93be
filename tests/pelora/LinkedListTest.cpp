#include <gtest/gtest.h>
#include <pelora/LinkedList.h>
#include <pelora/ListElement.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace {

using testsupport::Watchdog;

using std::chrono::seconds;

using Elements = std::list<const CListElement*>;

// Every element in these tests is a Node, so that failures can name them.
struct Node : CListElement {
  explicit Node(std::string label) : name(std::move(label)) {}
  std::string name;
};

std::string Name(const CListElement* element) {
  return element == nullptr ? "null" : static_cast<const Node*>(element)->name;
}

std::string Names(const std::vector<const CListElement*>& elements) {
  std::string names = "[";
  for (const CListElement* element : elements) {
    names += (names.size() > 1 ? " " : "") + Name(element);
  }
  return names + "]";
}

// Checks every view of `list` against `expected`: size(), and the walks from getHead() along
// getNext() and from getTail() along getPrev(), which must both end in null. A walk stops one
// step past the expected length, so that a cycle fails instead of looping for ever.
::testing::AssertionResult ListIs(const CLinkedList& list, const Elements& expected) {
  const std::vector<const CListElement*> want(expected.begin(), expected.end());
  const std::size_t bound = want.size() + 1;
  std::vector<const CListElement*> forward;
  for (const CListElement* e = list.getHead(); e != nullptr && forward.size() < bound;
       e = e->getNext()) {
    forward.push_back(e);
  }
  std::vector<const CListElement*> backward;
  for (const CListElement* e = list.getTail(); e != nullptr && backward.size() < bound;
       e = e->getPrev()) {
    backward.push_back(e);
  }
  std::reverse(backward.begin(), backward.end());
  const int size = list.size();
  if (forward == want && backward == want && size == static_cast<int>(want.size())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "expected " << Names(want) << ", walked forward " << Names(forward)
         << ", backward (reversed) " << Names(backward) << ", size() " << size;
}

static_assert(std::has_virtual_destructor_v<CListElement>);
static_assert(std::has_virtual_destructor_v<CLinkedList>);
static_assert(!std::is_copy_constructible_v<CListElement>);
static_assert(!std::is_copy_assignable_v<CListElement>);
static_assert(!std::is_copy_constructible_v<CLinkedList>);
static_assert(!std::is_copy_assignable_v<CLinkedList>);

TEST(ListElement, NewElementHasNoLinks) {
  const Node element("E");
  EXPECT_EQ(element.getPrev(), nullptr);
  EXPECT_EQ(element.getNext(), nullptr);
}

TEST(ListElement, EachSetterChangesOnlyItsOwnLinkAndNullClearsIt) {
  using Setter = void (CListElement::*)(CListElement*);
  using Getter = CListElement* (CListElement::*)() const;
  const struct {
    const char* link;
    Setter set;
    Getter get;
    Getter other;
  } links[] = {
      {"prev", &CListElement::setPrev, &CListElement::getPrev, &CListElement::getNext},
      {"next", &CListElement::setNext, &CListElement::getNext, &CListElement::getPrev},
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link.link);
    Node element("E");
    Node a("A");
    Node b("B");
    (element.*link.set)(&a);
    EXPECT_EQ((element.*link.get)(), &a);
    (element.*link.set)(&b);
    EXPECT_EQ((element.*link.get)(), &b);
    EXPECT_EQ((element.*link.other)(), nullptr);
    (element.*link.set)(nullptr);
    EXPECT_EQ((element.*link.get)(), nullptr);
  }
}

// Steps are "+A" (add A), "-A" (remove A, which must come back) and "~A" (remove A, which must
// give null); "0" names a null pointer. `left` is what the list must hold afterwards.
struct StepsCase {
  const char* name;
  const char* steps;
  const char* left;
};

// Printed as its name, which CTest then uses in place of the case's index.
void PrintTo(const StepsCase& c, std::ostream* os) { *os << c.name; }

// The list under test starts empty. D sits in the middle of another list, X D Y, so its links
// lead somewhere else; that list must never change.
class LinkedListSteps : public ::testing::TestWithParam<StepsCase> {
 protected:
  void SetUp() override {
    other.add(&x);
    other.add(&d);
    other.add(&y);
  }

  Node* Named(char name) {
    switch (name) {
      case 'A':
        return &a;
      case 'B':
        return &b;
      case 'C':
        return &c;
      case 'D':
        return &d;
      default:
        return nullptr;
    }
  }

  Elements Listed(const char* names) {
    Elements elements;
    for (; *names != '\0'; ++names) {
      elements.push_back(Named(*names));
    }
    return elements;
  }

  Node a{"A"}, b{"B"}, c{"C"}, d{"D"}, x{"X"}, y{"Y"};
  CLinkedList list;
  CLinkedList other;
};

TEST_P(LinkedListSteps, HoldsWhatTheStepsLeave) {
  Elements model;
  const std::string steps = GetParam().steps;
  for (std::size_t at = 0; at < steps.size(); at += 3) {
    const char op = steps[at];
    Node* const element = Named(steps[at + 1]);
    const std::string step = steps.substr(at, 2);
    if (op == '+') {
      list.add(element);
      if (element != nullptr) {
        model.push_back(element);
      }
    } else {
      const CListElement* const expected = op == '-' ? element : nullptr;
      ASSERT_EQ(list.remove(element), expected) << "at " << step;
      model.remove(element);
    }
    ASSERT_TRUE(ListIs(list, model)) << "after " << step;
    ASSERT_TRUE(ListIs(other, {&x, &d, &y})) << "after " << step;
  }
  EXPECT_TRUE(ListIs(list, Listed(GetParam().left)));
}

const StepsCase kStepsCases[] = {
    {"AddToEmpty", "+A", "A"},
    {"AddAppendsAtTail", "+A +B +C", "ABC"},
    {"AddOfNullIsIgnored", "+0 +A +0", "A"},
    {"RemoveOfNullGivesNull", "+A ~0", "A"},
    {"RemoveFromEmptyGivesNull", "~A ~0", ""},
    {"RemoveOfOnlyElementEmptiesList", "+A -A", ""},
    {"RemoveOfTailThenHead", "+A +B +C -C -A", "B"},
    {"RemoveOfMiddleJoinsNeighbours", "+A +B +C -B", "AC"},
    {"RemoveOfHeadOfTwo", "+A +B -A", "B"},
    {"RemoveOfTailOfTwo", "+A +B -B", "A"},
    {"RemoveOfElementOnAnotherListGivesNull", "+A +B +C ~D", "ABC"},
    {"RemoveOfElementNeverAddedGivesNull", "+A +B ~C", "AB"},
    {"SecondRemoveOfMiddleGivesNull", "+A +B +C -B ~B", "AC"},
    {"SecondRemoveOfHeadGivesNull", "+A +B -A ~A", "B"},
    {"ReAddToEmptyClearsStaleLinks", "+A +B +C -B -A -C +B", "B"},
    {"ReAddGoesToTail", "+A +B +C -A +A", "BCA"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinkedListSteps, ::testing::ValuesIn(kStepsCases));

TEST_F(LinkedListSteps, ElementMovedFromAnotherListHasNoStaleLinks) {
  ASSERT_EQ(other.remove(&d), &d);
  list.add(&d);
  EXPECT_TRUE(ListIs(list, {&d}));
  EXPECT_TRUE(ListIs(other, {&x, &y}));
}

TEST(LinkedList, DestroyingListLeavesElementsAndTheirLinks) {
  Node a("A");
  Node b("B");
  {
    CLinkedList list;
    list.add(&a);
    list.add(&b);
  }
  EXPECT_EQ(a.getPrev(), nullptr);
  EXPECT_EQ(a.getNext(), &b);
  EXPECT_EQ(b.getPrev(), &a);
  EXPECT_EQ(b.getNext(), nullptr);
}

// Random adds and removes on two lists, checked against std::list after every step. Removes
// also name null, elements on the other list and elements on neither, whose stale links still
// lead into a list. Elements already on a list are never added, since that is undefined.
TEST(LinkedListModel, RandomAddsAndRemovesMatchStdList) {
  constexpr std::size_t kElements = 8;
  constexpr int kSteps = 2000;
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    std::vector<std::unique_ptr<Node>> nodes;
    for (std::size_t i = 0; i < kElements; ++i) {
      nodes.push_back(std::make_unique<Node>(std::string(1, static_cast<char>('a' + i))));
    }
    CLinkedList lists[2];
    Elements models[2];
    std::mt19937 random(seed);
    for (int step = 0; step < kSteps; ++step) {
      const std::size_t pick = random() % (kElements + 1);  // kElements stands for null
      Node* const node = pick < kElements ? nodes[pick].get() : nullptr;
      const std::size_t which = random() % 2;
      const auto on = [node](const Elements& model) {
        return std::find(model.begin(), model.end(), node) != model.end();
      };
      const bool linked = node != nullptr && (on(models[0]) || on(models[1]));
      const bool adding = !linked && random() % 3 != 0;
      if (adding) {
        lists[which].add(node);
        if (node != nullptr) {
          models[which].push_back(node);
        }
      } else {
        const CListElement* const expected = on(models[which]) ? node : nullptr;
        models[which].remove(node);
        ASSERT_EQ(lists[which].remove(node), expected)
            << "seed " << seed << " step " << step << ": remove " << Name(node) << " from list "
            << which;
      }
      for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(ListIs(lists[i], models[i]))
            << "list " << i << ", seed " << seed << " step " << step << ": "
            << (adding ? "add " : "remove ") << Name(node) << " on list " << which;
      }
    }
  }
}

// Each worker adds and removes only its own elements, so every remove of an element it has
// added must succeed and every second remove must fail. A reader meanwhile uses the lock-free
// getters, which a ThreadSanitizer build checks for races. In the last round each worker leaves
// its even-numbered elements on the list, which must then hold them in the order added.
TEST(LinkedListThreads, WorkersOnOwnElementsLeaveAConsistentList) {
  const Watchdog watchdog("the list workers", seconds(120));
  constexpr std::size_t kWorkers = 4;
  constexpr std::size_t kPerWorker = 32;
  constexpr int kRounds = 100;

  std::vector<std::vector<std::unique_ptr<Node>>> owned(kWorkers);
  std::unordered_map<const CListElement*, std::size_t> owner;
  for (std::size_t w = 0; w < kWorkers; ++w) {
    for (std::size_t i = 0; i < kPerWorker; ++i) {
      owned[w].push_back(std::make_unique<Node>(std::to_string(w) + "." + std::to_string(i)));
      owner[owned[w].back().get()] = w;
    }
  }
  CLinkedList list;

  std::promise<void> go;
  const std::shared_future<void> start = go.get_future().share();
  std::vector<std::string> errors(kWorkers);
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const std::vector<std::unique_ptr<Node>>& mine = owned[w];
      std::string& error = errors[w];
      std::mt19937 random(static_cast<std::uint32_t>(w + 1));
      std::vector<std::size_t> order(kPerWorker);
      std::iota(order.begin(), order.end(), std::size_t{0});
      start.wait();
      for (int round = 0; round < kRounds && error.empty(); ++round) {
        const bool last = round + 1 == kRounds;
        for (const auto& node : mine) {
          list.add(node.get());
        }
        std::shuffle(order.begin(), order.end(), random);
        for (const std::size_t i : order) {
          Node* const node = mine[i].get();
          if (last && i % 2 == 0) {
            continue;
          }
          if (list.remove(node) != node) {
            error = "remove of own " + node->name + " failed";
          } else if (list.remove(node) != nullptr) {
            error = "second remove of " + node->name + " succeeded";
          }
        }
      }
    });
  }
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    start.wait();
    while (!stop.load()) {
      for (const CListElement* end : {list.getHead(), list.getTail()}) {
        if (end != nullptr) {
          (void)end->getPrev();
          (void)end->getNext();
        }
      }
      std::this_thread::yield();  // spinning would starve the workers under valgrind
    }
  });
  go.set_value();
  for (std::thread& worker : workers) {
    worker.join();
  }
  stop.store(true);
  reader.join();
  for (const std::string& error : errors) {
    EXPECT_EQ(error, "");
  }

  Elements walked;
  for (const CListElement* e = list.getHead(); e != nullptr && walked.size() <= owner.size();
       e = e->getNext()) {
    walked.push_back(e);
  }
  ASSERT_TRUE(ListIs(list, walked));  // the backward walk and size() agree with the forward walk
  for (std::size_t w = 0; w < kWorkers; ++w) {
    std::vector<const CListElement*> expected;
    for (std::size_t i = 0; i < kPerWorker; i += 2) {
      expected.push_back(owned[w][i].get());
    }
    std::vector<const CListElement*> found;
    for (const CListElement* e : walked) {
      const auto it = owner.find(e);
      ASSERT_NE(it, owner.end()) << "the list holds an element no worker owns";
      if (it->second == w) {
        found.push_back(e);
      }
    }
    EXPECT_EQ(Names(found), Names(expected)) << "worker " << w;
  }

  // The list still works after the storm.
  for (std::size_t w = 0; w < kWorkers; ++w) {
    for (std::size_t i = 0; i < kPerWorker; i += 2) {
      ASSERT_EQ(list.remove(owned[w][i].get()), owned[w][i].get());
    }
  }
  EXPECT_TRUE(ListIs(list, {}));
}

}  // namespace
