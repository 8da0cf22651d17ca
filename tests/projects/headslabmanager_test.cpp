// The head slab: two planes in the project's local space that follow the
// viewer's head, set through the project's SetSlab.
#include "projects/headslabmanager.h"

#include <gtest/gtest.h>

#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "projects/baseproject.h"
#include "projects/usercoordinateframetransformation.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/temphome.h"

namespace {

// A project that keeps the slabs it is given.
class SlabProject : public BaseProject {
 public:
  SlabProject() : BaseProject(nullptr, false) {
    SetTransformation(&m_placement);
    // The identity placement makes local space equal world space, so the expected planes can be
    // written straight in world coordinates.
    m_placement.SetTransform(glm::mat4(1.0f));
  }
  // Runs while m_placement and slabs still exist, because members are destroyed after this body
  // but before the BaseProject destructor.
  ~SlabProject() override { LockBackgroundTasks(); }
  Type GetType() override { return kVoxelProject; }
  void OnNonUIRender(int, bool, QX::Camera*) override {}
  void SetSlab(const glm::vec4& first, const glm::vec4& second, bool share) override {
    slabs.push_back({first, second});
    shared = share;
  }

  UserCoordinateFrameTransformation m_placement;
  std::vector<std::pair<glm::vec4, glm::vec4>> slabs;
  bool shared = false;
};

// The tolerance is needed because a turn by glm::radians(-90) leaves tiny remainders where the
// exact result has zeros.
void ExpectNear(const glm::vec4& got, const glm::vec4& want) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << i;
}

using HeadSlabTest = vxtest::SettingsHomeTest;

TEST_F(HeadSlabTest, TheSlabHangsInFrontOfTheHeadInLocalSpace) {
  ConfigManager::SetVariable("slabWidthL", 0.2f);
  ConfigManager::SetVariable("slabWidthR", 0.5f);
  QX::VRWorldTransform world;
  SlabProject project;
  HeadSlabManager slab;

  slab.Update(&world, &project);
  EXPECT_TRUE(project.slabs.empty());  // disabled

  struct Case {
    bool right;
    glm::mat4 head;
    glm::vec3 position;
    glm::vec4 first, second;
  };
  // Looking along -z from the origin; then turned to look along +x from (1, 0, 0).
  const glm::mat4 turned = glm::rotate(glm::mat4(1.0f), glm::radians(-90.0f), glm::vec3(0, 1, 0));
  // A plane (n, w) keeps the points with dot(n, p) + w >= 0. The first case therefore keeps z from
  // -0.6 to -0.4: the near face is 0.4 ahead of the head and the left width 0.2 lies behind it.
  // The right width 0.5 moves only the far face, to 0.9. The turned head at x = 1 gives x from 1.4
  // to 1.6.
  for (const Case& c : {Case{false, glm::mat4(1.0f), glm::vec3(0.0f), {0, 0, -1, -0.4f}, {0, 0, 1, 0.6f}},
                        Case{true, glm::mat4(1.0f), glm::vec3(0.0f), {0, 0, -1, -0.4f}, {0, 0, 1, 0.9f}},
                        Case{false, turned, glm::vec3(1, 0, 0), {1, 0, 0, -1.4f}, {-1, 0, 0, 1.6f}}}) {
    slab.SetEnabled(true);
    slab.SetRightHand(c.right);
    world.SetPoseMatrix(c.head);
    world.SetPosePosition(c.position);
    // Emptied for each case, so the size check below proves that one Update makes exactly one
    // SetSlab call.
    project.slabs.clear();
    slab.Update(&world, &project);
    ASSERT_EQ(project.slabs.size(), 1u);
    ExpectNear(project.slabs[0].first, c.first);
    ExpectNear(project.slabs[0].second, c.second);
    EXPECT_TRUE(project.shared);
  }
}

}  // namespace
