/*
 * Feeds hand-made key, mouse button and scroll events to an input manager and checks which
 * registered callbacks run. A binding sits under a code and carries a mask: 1 is press, 2 release
 * and 4 repeat, while the wheel code uses 8 for up and 16 for down. Most tests call
 * EventReceiver_OnEvent directly on a fresh manager and read the outcome from a list of names or a
 * call counter. The last one sends its events through a Core's event manager with real projects
 * open, so it needs an OpenGL context.
 */
#include "core/inputmanager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/core.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxtextengine/textengine.h"
#include "support/glcontext.h"
#include "support/resources.h"

namespace {

using QX::BasicEvents::OnKeyEvent;
using QX::BasicEvents::OnMouseButtonEvent;
using QX::BasicEvents::OnScrollEvent;
using Bound = InputManager::BoundInputCallback;

// Appends its name to a shared list when fired.
Bound* Recorder(int mask, std::vector<std::string>& fired, const std::string& name, const void* owner = nullptr) {
  // The lambda keeps a reference to the list but its own copy of the name, so the list must still
  // exist whenever the binding can fire. The tests pass the raw pointer to RegisterCallback and
  // don't delete it.
  return new Bound(mask, [&fired, name] { fired.push_back(name); }, owner);
}

OnKeyEvent Key(int key, int action) {
  OnKeyEvent event;
  event.key = key;
  event.action = action;
  return event;
}

OnScrollEvent Wheel(float delta) {
  OnScrollEvent event;
  event.delta = delta;
  return event;
}

TEST(InputManager, MasksSelectTheActionsThatFire) {
  struct Case {
    int mask;
    bool press, release, repeat;
  };
  const Case cases[] = {{3, true, true, false}, {2, false, true, false}, {4, false, false, true},
                        {1, true, false, false}, {7, true, true, true},  {8, false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mask " + std::to_string(c.mask));
    InputManager input;
    std::vector<std::string> fired;
    // The mask is given twice, to the registration and to the binding itself, and the two agree
    // throughout these tests.
    input.RegisterCallback(5, c.mask, Recorder(c.mask, fired, "S"));
    const bool expected[] = {c.press, c.release, c.repeat};
    // Runs parallel to the expected array: for mask 3, actions 1 and 2 each fire once and action 4
    // shares no bit with it.
    const int actions[] = {1, 2, 4};
    for (int i = 0; i < 3; ++i) {
      fired.clear();
      input.EventReceiver_OnEvent(Key(5, actions[i]));
      EXPECT_EQ(fired.size(), expected[i] ? 1u : 0u) << "action " << actions[i];
    }
    // An action the window layer could not name, and a key nobody bound.
    fired.clear();
    // In two's complement -1 has every bit set, so a bare bit test such as -1 & 3 would match; the
    // event must still fire nothing.
    input.EventReceiver_OnEvent(Key(5, -1));
    input.EventReceiver_OnEvent(Key(6, 2));
    input.EventReceiver_OnEvent(Key(1000, 2));
    EXPECT_TRUE(fired.empty());
  }
}

TEST(InputManager, ButtonsShareTheKeysCodesAndOrderIsKept) {
  InputManager input;
  std::vector<std::string> fired;
  input.RegisterCallback(1, 2, Recorder(2, fired, "first"));
  input.RegisterCallback(1, 3, Recorder(3, fired, "second"));
  input.RegisterCallback(0, 2, Recorder(2, fired, "left"));
  OnMouseButtonEvent right;
  right.button = 1;
  right.action = 2;
  input.EventReceiver_OnEvent(right);
  // Both bindings include the release bit and run in registration order; the one under code 0
  // stays silent.
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "second"}));
  right.action = -1;  // "anything else" from the window layer
  right.button = -1;
  input.EventReceiver_OnEvent(right);
  // The list was not cleared, so a size of 2 means the second event added nothing.
  EXPECT_EQ(fired.size(), 2u);
}

TEST(InputManager, TheWheelFiresOncePerWholeNotchAndSkipsWhatIsNotANumber) {
  InputManager input;
  std::vector<std::string> fired;
  input.RegisterCallback(InputManager::kWheelCode, 8, Recorder(8, fired, "up"));
  input.RegisterCallback(InputManager::kWheelCode, 16, Recorder(16, fired, "down"));
  input.RegisterCallback(InputManager::kWheelCode, 24, Recorder(24, fired, "both"));
  // Codes 24 and 3 are there to stay silent: no expected list below contains "both" or "buttons",
  // so a binding covering both directions doesn't fire for either one.
  input.RegisterCallback(InputManager::kWheelCode, 3, Recorder(3, fired, "buttons"));

  input.EventReceiver_OnEvent(Wheel(0.6f));
  EXPECT_TRUE(fired.empty());
  input.EventReceiver_OnEvent(Wheel(0.6f));
  EXPECT_EQ(fired, (std::vector<std::string>{"up"}));
  // 0.6 + 0.6 = 1.2 passes one notch, and the remaining 0.2 is dropped rather than carried over.
  EXPECT_EQ(input.GetWheelAccumulator(), 0.0f);

  fired.clear();
  input.EventReceiver_OnEvent(Wheel(-2.5f));
  // A single event fires a binding at most once, however large: -2.5 gives one "down" and also
  // resets the accumulator.
  EXPECT_EQ(fired, (std::vector<std::string>{"down"}));
  EXPECT_EQ(input.GetWheelAccumulator(), 0.0f);

  fired.clear();
  input.EventReceiver_OnEvent(Wheel(0.5f));
  input.EventReceiver_OnEvent(Wheel(std::numeric_limits<float>::quiet_NaN()));
  input.EventReceiver_OnEvent(Wheel(std::numeric_limits<float>::infinity()));
  EXPECT_TRUE(fired.empty());
  // NaN and infinity must leave the stored 0.5 untouched; once added, either would spoil every
  // later sum.
  EXPECT_EQ(input.GetWheelAccumulator(), 0.5f);
  input.EventReceiver_OnEvent(Wheel(1e30f));
  EXPECT_EQ(fired, (std::vector<std::string>{"up"}));
  EXPECT_EQ(input.GetWheelAccumulator(), 0.0f);
}

struct Counter {
  int calls = 0;
  void Step() { ++calls; }
};

TEST(InputManager, BindingsGoWithTheirOwnerAndAreNeverDoubled) {
  InputManager input;
  Counter a, b;
  std::vector<std::string> fired;
  // An owner that registers the same key again (each opening of a project)
  // still steps once per press.
  for (int opening = 0; opening < 3; ++opening) input.RegisterCallback(40, 2, Bound::Make(2, &a, &Counter::Step));
  input.RegisterCallback(40, 2, Bound::Make(2, &b, &Counter::Step));
  input.RegisterCallback(40, 2, Recorder(2, fired, "ownerless"));
  input.RegisterCallback(40, 2, Recorder(2, fired, "ownerless"));
  // Three registrations for a collapse into one, b adds one, and the two ownerless ones both count
  // because there is no owner to match them by: 1 + 1 + 2 = 4.
  EXPECT_EQ(input.GetCallbackCount(40), 4u);
  input.EventReceiver_OnEvent(Key(40, 2));
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(fired.size(), 2u);

  // Pausing works by owner and keeps the binding registered, so a stays at 1 while b goes to 2,
  // and a resumes once unpaused.
  input.SetCallbacksPaused(&a, true);
  input.EventReceiver_OnEvent(Key(40, 2));
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 2);
  input.SetCallbacksPaused(&a, false);

  input.RemoveCallbacks(&b);
  input.EventReceiver_OnEvent(Key(40, 2));
  EXPECT_EQ(a.calls, 2);
  EXPECT_EQ(b.calls, 2);
  // Only b's binding went: 4 - 1 = 3.
  EXPECT_EQ(input.GetCallbackCount(40), 3u);
}

TEST(InputManager, ACallbackMayRemoveBindingsOfTheSameRound) {
  InputManager input;
  Counter later;
  int firstCalls = 0;
  // Registered first and without an owner, so it runs before the binding it removes and survives
  // that removal itself. A dispatch loop must therefore cope with its list changing under it and
  // must not call an entry removed during the round.
  input.RegisterCallback(7, 1, new Bound(1, [&] {
                           ++firstCalls;
                           input.RemoveCallbacks(&later);
                         }));
  input.RegisterCallback(7, 1, Bound::Make(1, &later, &Counter::Step));
  input.EventReceiver_OnEvent(Key(7, 1));
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(later.calls, 0);
  EXPECT_EQ(input.GetCallbackCount(7), 1u);
}

TEST(InputManager, ABindingWithNothingToCallThrows) {
  InputManager input;
  auto* empty = new Bound();
  // Mask and enabled flag are set by hand so that the binding qualifies for the event and the call
  // reaches its empty std::function, whose exception must pass out of the receiver.
  empty->m_mask = 2;
  empty->m_enabled = true;
  input.RegisterCallback(9, 2, empty);
  EXPECT_THROW(input.EventReceiver_OnEvent(Key(9, 2)), std::bad_function_call);
}

class InputBindingsTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    std::string why;
    // GTEST_SKIP returns from SetUp, so the data folder is not switched and the test body doesn't
    // run, but TearDown still does.
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    vxtest::UseShippedDataFolder();
  }
  void TearDown() override {
    // The text engine is a singleton that outlives each test, so it is freed here, before the base
    // fixture tears down.
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }
};

// However many projects were opened one after another, M toggles the live
// project once, and the bindings of closed projects are gone.
TEST_F(InputBindingsTest, OneKeyPressActsOnceOnTheOpenProject) {
  Core core(glm::ivec2(72, 72));
  InputManager* input = core.GetInputManager();
  ASSERT_NE(input, nullptr);
  VoxelProject* project = nullptr;
  for (int opening = 0; opening < 3; ++opening) {
    project = new VoxelProject(&core);
    project->Init();
    core.SetProject(project);
  }
  // Each new project runs Init before it replaces the previous one, so the count returns to 1 only
  // if replacing a project also removes its bindings.
  EXPECT_EQ(input->GetCallbackCount(28), 1u);  // M
  EXPECT_EQ(input->GetCallbackCount(48), 1u);  // F5
  const bool before = project->GetDVR().lock()->GetFoveated();
  core.GetEventManager()->SendEvent(Key(28, 2));
  // The flip alone proves little, as three toggles end where one does; together with the count of
  // 1 above it shows a single toggle.
  EXPECT_EQ(project->GetDVR().lock()->GetFoveated(), !before);
  core.SetProject(nullptr);
  EXPECT_EQ(input->GetCallbackCount(28), 0u);
  // No assertion follows: the step passes if sending the event with no project open does no harm.
  core.GetEventManager()->SendEvent(Key(28, 2));  // nobody left to call
}

}  // namespace
