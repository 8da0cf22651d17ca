/*
 * Checks where a tool component places the tip of a controller, in world space and in project
 * space. The first test runs without a session and compares against hand-computed points. The
 * fixture-based test builds a core, a tool and a component on a GL context, places a project, and
 * then sends the same pose, world transform and project matrix to a numpy script that computes
 * both tips independently. Values travel to the script as text arguments and return as "world" and
 * "local" lines.
 */
#include "toolchain/toolcomponent.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "core/core.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/glcontext.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "toolchain/tool.h"

namespace {

void ExpectNear(const glm::vec3& actual, const glm::vec3& expected, const std::string& what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5f) << what << " [" << i << "]";
}

std::string Numbers(const float* values, int count) {
  std::ostringstream text;
  // Nine significant digits are enough to restore a float exactly, so numpy starts from the same
  // inputs as the C++ side.
  text.precision(9);
  for (int i = 0; i < count; ++i) text << (i ? " " : "") << values[i];
  return text.str();
}

glm::vec3 ParseVec3(const std::string& text) {
  // Components that the text does not reach stay NaN, and EXPECT_NEAR fails on NaN. "1 2" leaves z
  // as NaN instead of passing as a plausible 0.
  glm::vec3 v(NAN);
  std::istringstream(text) >> v.x >> v.y >> v.z;
  return v;
}

TEST(ToolComponentTip, LiesAlongTheControllersNegativeZAxis) {
  struct Case {
    const char* what;
    glm::vec3 position;
    glm::mat4 orientation;
    glm::vec3 expected;
  };
  // A quarter turn about x takes the z axis to (0, -1, 0), so 0.07 along negative z ends up at (0,
  // 0.07, 0).
  const glm::mat4 turnedX = glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), glm::vec3(1, 0, 0));
  glm::mat4 moved(1.0f);
  moved[3] = glm::vec4(0.5f, 0.0f, 0.0f, 1.0f);
  const Case cases[] = {
      {"identity at (1, 2, 3)", {1, 2, 3}, glm::mat4(1.0f), {1, 2, 2.93f}},
      {"turned 90 degrees about x", {0, 0, 0}, turnedX, {0, 0.07f, 0}},
      {"the orientation's fourth column adds", {1, 0, 0}, moved, {1.5f, 0, -0.07f}},
  };
  Tool tool(nullptr, "Probe");  // no session: no world mapping
  ToolComponent component(&tool);
  for (const Case& c : cases) {
    auto controller = std::make_shared<vxtest::ScriptedController>();
    controller->SetPose(c.position, c.orientation);
    ExpectNear(component.GetControllerTipPosition(controller), c.expected, c.what);
    // An exact comparison is fine here, because without a session the result is the plain zero
    // vector and not a rounded product.
    EXPECT_EQ(component.GetControllerTipPositionInProject(controller), glm::vec3(0.0f)) << c.what;
  }
  EXPECT_EQ(component.GetControllerTipPosition(nullptr), glm::vec3(0.0f));
}

// Holds a chain of objects in which the tool is given a bare pointer to the core and the component
// a bare pointer to the tool. They are therefore built in that order and released in reverse.
class ToolComponentSessionTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    std::string why;
    // A skip leaves SetUp before anything is built. TearDown still runs then, and resetting the
    // empty pointers does nothing.
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    vxtest::UseShippedDataFolder();
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    tool = std::make_unique<Tool>(core.get(), "Probe");
    component = std::make_unique<ToolComponent>(tool.get());
  }
  void TearDown() override {
    component.reset();
    tool.reset();
    core.reset();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }

  std::unique_ptr<Core> core;
  std::unique_ptr<Tool> tool;
  std::unique_ptr<ToolComponent> component;
};

// numpy's answer: the tip of the pose (position, orientation column-major),
// turned about z by the angle and moved, then through the inverse of the
// project matrix (column-major).
const char* const kTipOracle = R"(
import sys
import numpy as np
p = np.array([float(v) for v in sys.argv[1].split()])
m = np.array([float(v) for v in sys.argv[2].split()]).reshape(4, 4).T
angle = float(sys.argv[3])
t = np.array([float(v) for v in sys.argv[4].split()])
project = np.array([float(v) for v in sys.argv[5].split()]).reshape(4, 4).T
tip = p + m[:3, 3] - 0.07 * m[:3, 2]
c, s = np.cos(angle), np.sin(angle)
r = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
world = r @ tip + t
local = np.linalg.inv(project) @ np.append(world, 1.0)
print("world=%.9g %.9g %.9g" % tuple(world))
print("local=%.9g %.9g %.9g" % tuple(local[:3] / local[3]))
)";

TEST_F(ToolComponentSessionTest, TipsAgreeWithNumpyInTurnedAndMovedWorlds) {
  // Has to come before SetProject below, since it covers a core that has no project yet.
  EXPECT_EQ(component->GetControllerTipPositionInProject(std::make_shared<vxtest::ScriptedController>()),
            glm::vec3(0.0f))
      << "no project";
  auto* project = new VoxelProject(core.get());
  project->Init();
  core->SetProject(project);
  ITransformation& placement = *project->GetTransformation();
  // The slanted rotation, the scale and the uneven axis correction are combined so that a step
  // left out of the project mapping shows up in the local tip.
  placement.SetPosition(glm::vec3(0.3f, -0.2f, 1.1f));
  placement.SetRotation(glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1, 2, 3))));
  placement.SetScale(2.5f);
  placement.SetAxisCorrection(glm::vec3(1.0f, 1.0f, 0.5f));

  struct Case {
    float angle;
    glm::vec3 worldPosition;
    glm::vec3 position;
    glm::mat4 orientation;
  };
  // In the second case the tip (1, 2, 2.93) turned by 1.2 about z is about (-1.502, 1.657, 2.93),
  // and moving it by (4, -1, 0.5) gives (2.498, 0.657, 3.43).
  const Case cases[] = {
      {0.0f, {0, 0, 0}, {1, 2, 3}, glm::mat4(1.0f)},
      {1.2f, {4, -1, 0.5f}, {1, 2, 3}, glm::mat4(1.0f)},
      {-2.5f, {0, 3, 0}, {-0.4f, 0.2f, 1.6f}, glm::rotate(glm::mat4(1.0f), 0.9f, glm::normalize(glm::vec3(0, 1, 1)))},
  };
  auto controller = std::make_shared<vxtest::ScriptedController>();
  for (const Case& c : cases) {
    core->GetVRWorldTransform()->SetRotation(c.angle);
    core->GetVRWorldTransform()->SetPosition(c.worldPosition);
    controller->SetPose(c.position, c.orientation);
    const glm::mat4 matrix = placement.GetCorrectedTransform();
    // glm lists a matrix column by column while numpy's reshape fills rows, which is why the
    // script transposes both matrices after reading them.
    const vxtest::ProcessResult result = vxtest::RunPython(
        kTipOracle, {Numbers(glm::value_ptr(c.position), 3), Numbers(glm::value_ptr(c.orientation), 16),
                     Numbers(&c.angle, 1), Numbers(glm::value_ptr(c.worldPosition), 3),
                     Numbers(glm::value_ptr(matrix), 16)});
    ASSERT_ORACLE_OK(result);
    const auto values = vxtest::KeyValueLines(result.output);
    const std::string what = "angle " + std::to_string(c.angle);
    ExpectNear(component->GetControllerTipPosition(controller), ParseVec3(values.at("world")), what);
    ExpectNear(component->GetControllerTipPositionInProject(controller), ParseVec3(values.at("local")), what);
  }
}

}  // namespace
