/*
 * Checks how a Tool stores its components and passes calls on to them. Components sit in a table
 * indexed by family id, and a family draws its id once, on first use. SortComponents builds a
 * separate list from the table, which Dispatch follows, so the dispatch test sorts after filling
 * the table. That list shares ownership: a component replaced in the table lives on until the next
 * sort. The probes make this visible, one by logging the order of calls, the other by counting
 * live instances.
 */
#include "toolchain/tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// A component that logs its calls and answers as told.
struct Probe : ToolComponent {
  Probe(Tool* tool, std::string name, int32_t mode, int32_t priority, bool answer, std::vector<std::string>* log)
      : ToolComponent(tool), name(std::move(name)), answer(answer), log(log) {
    SetInputMode(mode);
    SetPriority(priority);
  }
  bool OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int) override {
    log->push_back(name);
    return answer;
  }
  std::string name;
  bool answer;
  std::vector<std::string>* log;
};

// Stands in for an input event when handed to Dispatch; Probe ignores all three arguments, so null
// controllers do no harm.
bool Press(const std::shared_ptr<ToolComponent>& component) { return component->OnPress(nullptr, nullptr, 4); }

TEST(ToolDispatch, FollowsInputModeAndPriority) {
  struct Member {
    const char* name;
    int32_t mode;
    int32_t priority;
    bool answer;
  };
  struct Case {
    const char* what;
    std::vector<Member> members;  // in table order
    std::vector<std::string> called;
    bool result;
  };
  const int32_t A = ToolComponent::Always;
  const int32_t Q = ToolComponent::Queue;
  // Priority orders only the queue: b with 7 is still called after a with 0 when both are Always,
  // and a with 0 comes before q9. In the first queue case p5 answers false, p3 answers true, and
  // p1 is never reached.
  const std::vector<Case> cases = {
      {"all always, each called, answers ORed",
       {{"a", A, 0, false}, {"b", A, 7, true}, {"c", A, 2, false}},
       {"a", "b", "c"},
       true},
      {"all always, none handles", {{"a", A, 0, false}, {"b", A, 0, false}}, {"a", "b"}, false},
      {"queue stops after the first true, by falling priority",
       {{"p1", Q, 1, true}, {"p5", Q, 5, false}, {"p3", Q, 3, true}},
       {"p5", "p3"},
       true},
      {"queue, nobody handles", {{"p1", Q, 1, false}, {"p2", Q, 2, false}}, {"p2", "p1"}, false},
      {"an always answering true silences the queue",
       {{"q9", Q, 9, false}, {"a", A, 0, true}, {"q1", Q, 1, false}},
       {"a"},
       true},
      {"an always answering false lets the queue run",
       {{"q9", Q, 9, false}, {"a", A, 0, false}, {"q1", Q, 1, true}},
       {"a", "q9", "q1"},
       true},
      {"input mode 2 is skipped", {{"x", 2, 9, true}, {"q", Q, 1, false}}, {"q"}, false},
  };
  for (const Case& c : cases) {
    // Declared before the tool because the probes keep a raw pointer to it and are destroyed with
    // the tool.
    std::vector<std::string> log;
    Tool tool(nullptr, "Probe");
    for (size_t i = 0; i < c.members.size(); ++i) {
      const Member& m = c.members[i];
      tool.SetComponent(i, std::make_shared<Probe>(&tool, m.name, m.mode, m.priority, m.answer, &log));
    }
    tool.SortComponents();
    EXPECT_EQ(tool.Dispatch(Press), c.result) << c.what;
    EXPECT_EQ(log, c.called) << c.what;
  }
}

TEST(ToolDispatch, AnAbsentToolGivesFalseAndCallsNothing) {
  bool called = false;
  // The lambda sets the flag and returns true in one expression, so a stray call would show in
  // both checks.
  EXPECT_FALSE(Tool::Dispatch(nullptr, [&](const std::shared_ptr<ToolComponent>&) { return called = true; }));
  EXPECT_FALSE(called);
}

// A family of its own per N; counts the live instances.
template <int N>
struct FamilyProbe : ToolComponent {
  explicit FamilyProbe(Tool* tool) : ToolComponent(tool) { ++alive; }
  ~FamilyProbe() override { --alive; }
  // The function's static is initialised once, even when several threads arrive together, and each
  // N has its own, so each N gets a family id of its own.
  static std::size_t GetFamilyId() {
    static const std::size_t id = ToolComponent::DrawFamilyId();
    return id;
  }
  // One counter per N, not atomic. The threaded test only draws ids and builds no probes, so it
  // leaves the counter alone.
  static inline int alive = 0;
};

// Shares FamilyProbe<3>'s family and never finishes its construction.
struct ThrowingProbe : FamilyProbe<3> {
  // The base is complete when this throws, so its destructor runs and takes back the count. The
  // inherited GetFamilyId aims the failed component at the slot of FamilyProbe<3>.
  explicit ThrowingProbe(Tool* tool) : FamilyProbe<3>(tool) { throw std::runtime_error("no component"); }
};

TEST(ToolFamilies, TheTableGrowsToTheFamilyIdPlusOne) {
  Tool tool(nullptr, "Probe");
  // First use of this family, also through a lookup: null, and the table stays empty.
  EXPECT_EQ(tool.GetComponent<FamilyProbe<10>>(), nullptr);
  EXPECT_EQ(tool.GetComponentTableSize(), 0u);
  FamilyProbe<11>* added = tool.AddComponent<FamilyProbe<11>>();
  const std::size_t id = FamilyProbe<11>::GetFamilyId();
  EXPECT_EQ(tool.GetComponentTableSize(), id + 1);
  EXPECT_EQ(tool.GetComponent<FamilyProbe<11>>(), added);
  EXPECT_EQ(added->GetTool(), &tool);
  // The entries below are empty and the earlier family finds nothing.
  EXPECT_EQ(tool.GetComponent<FamilyProbe<10>>(), nullptr);
  // An index past the end of the table answers null instead of reading beyond it.
  EXPECT_EQ(tool.GetComponent(id + 5), nullptr);
  // A family drawn earlier does not shrink the table.
  tool.AddComponent<FamilyProbe<10>>();
  EXPECT_EQ(tool.GetComponentTableSize(), id + 1);
}

TEST(ToolFamilies, ASecondComponentOfAFamilyReplacesTheFirst) {
  {
    Tool tool(nullptr, "Probe");
    FamilyProbe<2>* first = tool.AddComponent<FamilyProbe<2>>();
    FamilyProbe<2>* second = tool.AddComponent<FamilyProbe<2>>();
    // The addresses are sure to differ only if the second is built while the first still exists.
    EXPECT_NE(first, second);
    EXPECT_EQ(tool.GetComponent<FamilyProbe<2>>(), second);
    EXPECT_EQ(FamilyProbe<2>::alive, 1) << "the first one is destroyed";
  }
  EXPECT_EQ(FamilyProbe<2>::alive, 0);
  {
    Tool tool(nullptr, "Probe");
    tool.AddComponent<FamilyProbe<2>>();
    tool.SortComponents();
    FamilyProbe<2>* second = tool.AddComponent<FamilyProbe<2>>();
    EXPECT_EQ(FamilyProbe<2>::alive, 2) << "the dispatch list sorted earlier still holds the first";
    tool.SortComponents();
    EXPECT_EQ(FamilyProbe<2>::alive, 1);
    ASSERT_EQ(tool.GetDispatchList().size(), 1u);
    EXPECT_EQ(tool.GetDispatchList()[0].get(), second);
  }
  EXPECT_EQ(FamilyProbe<2>::alive, 0);
}

TEST(ToolFamilies, AThrowingConstructorLeavesTheSlotAsItWas) {
  Tool tool(nullptr, "Probe");
  FamilyProbe<3>* kept = tool.AddComponent<FamilyProbe<3>>();
  // The count goes from 1 to 2 and back. The kept component survives because the slot is changed
  // only after construction succeeds.
  EXPECT_THROW(tool.AddComponent<ThrowingProbe>(), std::runtime_error);
  EXPECT_EQ(tool.GetComponent<FamilyProbe<3>>(), kept);
  EXPECT_EQ(FamilyProbe<3>::alive, 1);
}

// Starts one thread per N, and the latch holds them until all have arrived, so the first draws
// collide as closely as possible. Numbers from 100 up are used nowhere else here, so none of these
// ids is drawn beforehand. Each thread writes its own element of a vector sized in advance, which
// needs no lock.
template <int... N>
std::vector<std::size_t> DrawIdsAtOnce(std::integer_sequence<int, N...>) {
  std::vector<std::size_t> ids(sizeof...(N));
  std::latch start(sizeof...(N));
  std::vector<std::thread> threads;
  (threads.emplace_back([&] {
     start.arrive_and_wait();
     ids[N] = FamilyProbe<100 + N>::GetFamilyId();
   }),
   ...);
  // The threads refer to locals of this function, so they must finish before it returns.
  for (std::thread& thread : threads) thread.join();
  return ids;
}

TEST(ToolFamilies, IdsDrawnFromEightThreadsAtOnceDiffer) {
  const std::vector<std::size_t> ids = DrawIdsAtOnce(std::make_integer_sequence<int, 8>());
  // A set drops duplicates, so eight entries remain only if all eight ids differ.
  EXPECT_EQ(std::set<std::size_t>(ids.begin(), ids.end()).size(), 8u);
  // Stable once drawn.
  EXPECT_EQ(FamilyProbe<100>::GetFamilyId(), ids[0]);
}

}  // namespace
