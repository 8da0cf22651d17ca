/*
 * Checks when a sphere of a given centre and radius touches an interactive point or box, which
 * flags and callbacks the objects carry, and how a transform is split into position, rotation and
 * scale and put together again. The hit tests run through tables whose rows hold a query and its
 * expected answer. The last test replaces the process-wide message box handler and log hook, so it
 * puts them back before it examines what they recorded.
 */
#include "interactiveobject/interactiveobject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "platform/messagebox.h"
#include "support/logcapture.h"

namespace {

// A point counts as a sphere of its own radius, hit when its centre is strictly nearer than both
// radii together: 0.2 < 0.1 + 0.15 hits, 0.3 does not.
TEST(InteractivePoint, HitTestCases) {
  // `radius` belongs to the point; `p` and `r` are the centre and radius of the query. The
  // boundary row uses 0.25, 0.5 and 0.75 because binary floats hold them exactly, so the
  // comparison meets true equality instead of a rounding error.
  struct Case {
    float radius;
    glm::vec3 p;
    float r;
    bool enabled;
    bool hit;
  } cases[] = {
      {0.1f, {0.3f, 0, 0}, 0.15f, true, false},
      {0.1f, {0.2f, 0, 0}, 0.15f, true, true},
      {0.1f, {0, -0.2f, 0}, 0.15f, true, true},
      {0.1f, {0.2f, 0, 0}, 0.15f, false, false},   // disabled: never
      {0.1f, {0, 0, 0}, 0.15f, false, false},
      {0.25f, {0.75f, 0, 0}, 0.5f, true, false},   // exactly r + radius away: a miss
      {0.25f, {0.7499f, 0, 0}, 0.5f, true, true},
  };
  for (const Case& c : cases) {
    InteractivePoint point;
    // Each row starts from a fresh point, so the default radius is seen before SetRadius replaces
    // it.
    EXPECT_EQ(point.radius, 0.1f);
    point.SetRadius(c.radius);
    point.enabled = c.enabled;
    EXPECT_EQ(point.HitTest(c.p, c.r), c.hit) << c.p.x << "," << c.p.y << " r " << c.r << " enabled " << c.enabled;
  }
  // The position moves the sphere.
  InteractivePoint point;
  point.position = {1, 2, 3};
  // The query is 0.2 from the moved centre, inside 0.25; the next one, a hit for a point at the
  // origin, is now about 3.7 away.
  EXPECT_TRUE(point.HitTest({1.2f, 2, 3}, 0.15f));
  EXPECT_FALSE(point.HitTest({0.2f, 0, 0}, 0.15f));
}

TEST(InteractiveBox, HitTestCases) {
  InteractiveBox box;
  // The box grows from its position along the positive axes, so this one covers 0..2 on each axis
  // and (1, 1, 1) is its centre.
  box.SetSize({2, 2, 2});
  struct Case {
    glm::vec3 p;
    // Compared with the signed distance to the surface after adding 0.05, so a negative value asks
    // for depth: -1.0 gives -0.95, which the centre at -1 satisfies, while -1.1 gives -1.05, which
    // it does not.
    float r;
    bool hit;
  } axisAligned[] = {
      {{1, 1, 3}, 1.0f, true},     // distance 1
      {{1, 1, 3}, 0.9f, false},
      {{1, 1, 3}, 0.96f, true},    // within the 0.05 tolerance
      {{1, 1, 1}, 0.0f, true},     // inside: distance -1
      {{1, 1, 1}, -1.0f, true},
      {{1, 1, 1}, -1.1f, false},
      {{3, 3, 1}, 1.36f, false},   // off an edge: sqrt(2) = 1.414
      {{3, 3, 1}, 1.37f, true},
      {{-0.5f, 1, 1}, 0.46f, true},
      {{-0.5f, 1, 1}, 0.44f, false},
  };
  for (const Case& c : axisAligned) {
    EXPECT_EQ(box.HitTest(c.p, c.r), c.hit) << c.p.x << "," << c.p.y << "," << c.p.z << " r " << c.r;
  }
  box.enabled = false;
  EXPECT_TRUE(box.HitTest({1, 1, 1}, 0.0f)) << "the box leaves `enabled` to the scene";

  // Turned a quarter about z, scaled by 2 and moved to (5, 0, 0): the unit
  // box then covers x 3..5, y 0..2, z 0..2, one box unit being two world units.
  InteractiveBox turned;
  turned.SetSize({1, 1, 1});
  // Read from right to left: scaling makes the box 0..2, the quarter turn sends x to y and y to
  // -x, giving x -2..0, and the move adds 5. Another order would put the box elsewhere.
  turned.SetTransform(glm::translate(glm::mat4(1.0f), {5, 0, 0}) *
                      glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), {0, 0, 1}) *
                      glm::scale(glm::mat4(1.0f), glm::vec3(2.0f)));
  EXPECT_NEAR(turned.GetScale(), 2.0f, 1e-6f);
  // Radius and tolerance both count in box units. A point 0.5 world units above the top is 0.25
  // box units away, so 0.21 + 0.05 reaches it and 0.19 + 0.05 falls short.
  const Case turnedCases[] = {
      {{4, 1, 1}, -0.5f, true},    // the centre: -0.5 box units
      {{4, 1, 1}, -0.6f, false},
      {{4, 1, 2.5f}, 0.21f, true}, // 0.5 world units above: 0.25 box units
      {{4, 1, 2.5f}, 0.19f, false},
      {{5.5f, 1, 1}, 0.21f, true},
      {{2.5f, 1, 1}, 0.19f, false},
      {{6.5f, 1, 1}, 0.5f, false}, // where the box would be without the turn
  };
  for (const Case& c : turnedCases) {
    EXPECT_EQ(turned.HitTest(c.p, c.r), c.hit) << c.p.x << "," << c.p.y << "," << c.p.z << " r " << c.r;
  }
  // A collapsed box answers nothing rather than something arbitrary.
  InteractiveBox flat;
  flat.SetSize({1, 1, 1});
  // The query lies on the box's corner and would hit at scale 1; with scale 0 there is no way back
  // from world to box units.
  flat.scale = 0.0f;
  EXPECT_FALSE(flat.HitTest({0, 0, 0}, 1.0f));
}

TEST(InteractiveObject, GrabAndTwoHandedFlags) {
  InteractivePoint point;
  FixedInteractivePoint button;
  InteractiveBox box;
  EXPECT_TRUE(point.IsGrabbable());
  EXPECT_FALSE(point.AllowsTwoHandedGrab());
  EXPECT_FALSE(button.IsGrabbable());
  EXPECT_FALSE(button.AllowsTwoHandedGrab());
  EXPECT_TRUE(box.IsGrabbable());
  EXPECT_TRUE(box.AllowsTwoHandedGrab());
  // Going through base pointers shows that the three kinds share one set of starting values.
  for (InteractiveObject* object : std::vector<InteractiveObject*>{&point, &button, &box}) {
    EXPECT_TRUE(object->enabled);
    EXPECT_FALSE(object->grabbed);
    EXPECT_FALSE(object->hoveredFirst);
    EXPECT_FALSE(object->hoveredSecond);
    EXPECT_TRUE(object->hapticOnHover);
    EXPECT_EQ(object->priority, 0);
    EXPECT_EQ(object->GetTransform(), glm::mat4(1.0f));
  }
  // A new box has no extent, so it needs SetSize before it takes up any volume.
  EXPECT_EQ(box.size, glm::vec3(0.0f));
  EXPECT_EQ(box.GetScale(), 1.0f);
}

TEST(InteractiveObject, CallbacksAreStoredAndCalled) {
  InteractiveBox box;
  std::vector<std::string> calls;
  box.SetOnGrab([&] { calls.push_back("grab"); });
  box.SetOnRelease([&] { calls.push_back("release"); });
  box.SetOnDeselect([&] { calls.push_back("deselect"); });
  box.SetOnHoverBegin([&](bool hand) { calls.push_back(hand ? "begin first" : "begin second"); });
  box.SetOnHoverEnd([&](bool hand) { calls.push_back(hand ? "end first" : "end second"); });
  // The members are called directly, without a scene or a hand. The second hand's hover ends
  // without having begun, which works because the object only stores the callbacks and does not
  // pair them.
  box.onHoverBegin(true);
  box.onGrab();
  box.onRelease();
  box.onHoverEnd(false);
  box.onDeselect();
  EXPECT_EQ(calls, (std::vector<std::string>{"begin first", "grab", "release", "end second", "deselect"}));
}

TEST(InteractivePoint, SetTransformKeepsScaleInTheRotation) {
  InteractivePoint point;
  glm::mat4 m = glm::translate(glm::mat4(1.0f), {1, 2, 3}) *
                glm::rotate(glm::mat4(1.0f), glm::radians(30.0f), {0, 1, 0}) *
                glm::scale(glm::mat4(1.0f), {2, 2, 2});
  m[0][3] = 0.5f;  // a stray w in column 0 stays; column 3 becomes (0, 0, 0, 1)
  m[3][3] = 5.0f;
  point.SetTransform(m);
  EXPECT_EQ(point.position, glm::vec3(1, 2, 3));
  // Exact equality is right here: the columns are copied, not normalised, so the factor 2 stays in
  // them.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(point.m_rotation[c], m[c]);
  EXPECT_EQ(point.m_rotation[3], glm::vec4(0, 0, 0, 1));
  // Translating a column adds its w times the position, so the stray 0.5 adds (0.5, 1, 1.5) to
  // column 0. That is why the result is compared with this product and not with `m`.
  glm::mat4 expected = m;
  expected[3] = glm::vec4(0, 0, 0, 1);
  EXPECT_EQ(point.GetTransform(), glm::translate(glm::mat4(1.0f), {1, 2, 3}) * expected);
}

// Unlike the point, the box pulls one uniform scale out of the matrix: (2 + 3 + 4) / 3 = 3. What
// is uneven stays in the rotation columns, with lengths 2/3, 1 and 4/3.
TEST(InteractiveBox, SetTransformTakesTheMeanScale) {
  InteractiveBox box;
  const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), glm::radians(40.0f), glm::normalize(glm::vec3(1, 2, 3)));
  // The tilted pass shows that whole column lengths are measured; reading the diagonal would give
  // the right scales for the identity only.
  for (const glm::mat4& rotation : {glm::mat4(1.0f), turn}) {
    const glm::mat4 m = glm::translate(glm::mat4(1.0f), {-4, 5, 6}) * rotation * glm::scale(glm::mat4(1.0f), {2, 3, 4});
    box.SetTransform(m);
    EXPECT_NEAR(box.GetScale(), 3.0f, 1e-6f);
    EXPECT_EQ(box.position, glm::vec3(-4, 5, 6));
    EXPECT_NEAR(glm::length(glm::vec3(box.m_rotation[0])), 2.0f / 3.0f, 1e-6f);
    EXPECT_NEAR(glm::length(glm::vec3(box.m_rotation[1])), 1.0f, 1e-6f);
    EXPECT_NEAR(glm::length(glm::vec3(box.m_rotation[2])), 4.0f / 3.0f, 1e-6f);
    EXPECT_EQ(box.m_rotation[3], glm::vec4(0, 0, 0, 1));
    // GetTransform puts the scale back: the same matrix again.
    const glm::mat4 back = box.GetTransform();
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) EXPECT_NEAR(back[c][r], m[c][r], 1e-5f) << c << "," << r;
  }
}

// Records the reports of failing assertions: the message box and the log.
struct AssertReports {
  // Static, so it keeps its entries until cleared; the test empties it before use.
  static std::vector<Platform::MessageBoxRequest> shown;
  static int Answer(const Platform::MessageBoxRequest& request) {
    shown.push_back(request);
    return Platform::IDCANCEL;  // continue
  }
};
std::vector<Platform::MessageBoxRequest> AssertReports::shown;
// Counts the calls of the DumpLog hook, one for each failed assertion.
int s_assertCallbacks = 0;

TEST(InteractiveObject, RotationInvariantIsReported) {
  AssertReports::shown.clear();
  s_assertCallbacks = 0;
  const Platform::MessageBoxHandler previous = Platform::SetMessageBoxHandler(&AssertReports::Answer);
  DumpLog = [] { ++s_assertCallbacks; };
  vxtest::LogCapture log;

  InteractivePoint point;
  glm::mat4 rotation = glm::rotate(glm::mat4(1.0f), glm::radians(20.0f), {1, 0, 0});
  point.SetPositionAndRotation({1, 2, 3}, rotation);
  EXPECT_EQ(s_assertCallbacks, 0);
  EXPECT_TRUE(AssertReports::shown.empty());

  // Breaks the one rule checked on this path: the last element of the rotation matrix must be 1.
  // The assertion reports it but execution goes on, so the values can be inspected afterwards.
  rotation[3][3] = 2.0f;
  InteractiveBox box;
  box.SetPositionAndRotation({4, 5, 6}, rotation);
  EXPECT_EQ(box.position, glm::vec3(4, 5, 6)) << "the values stay as stored";
  EXPECT_EQ(box.m_rotation, rotation);
  point.SetPositionAndRotation({7, 8, 9}, rotation);
  EXPECT_EQ(point.m_rotation[3][3], 2.0f);

  // The hooks go back before the ASSERT below, which leaves the function when it fails and would
  // skip anything after it.
  DumpLog = nullptr;
  Platform::SetMessageBoxHandler(previous);
  EXPECT_EQ(s_assertCallbacks, 2) << "reported every time";
  // Stops the test here if a report is missing, since the next checks index the first entry.
  ASSERT_EQ(AssertReports::shown.size(), 2u);
  EXPECT_NE(AssertReports::shown[0].caption.find("VXASSERT failed at: "), std::string::npos);
  EXPECT_NE(AssertReports::shown[0].caption.find("interactiveobject"), std::string::npos);
  EXPECT_NE(AssertReports::shown[0].text.find("RotationMatrix[3].w is not equal to 1.0"), std::string::npos);
  EXPECT_NE(AssertReports::shown[0].text.find("m_rotation[3][3] == 1.0f"), std::string::npos);
  EXPECT_TRUE(log.Contains("m_rotation[3][3] == 1.0f")) << log.Text();
  EXPECT_TRUE(log.Contains("W: RotationMatrix[3].w is not equal to 1.0")) << log.Text();
}

}  // namespace
