// What every project does each frame: the bounding-box fade, the placement
// reset beside the main project, and the background geometry task that may
// outlive its project.
#include "projects/baseproject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "projects/usercoordinateframetransformation.h"
#include "support/glcontext.h"
#include "support/resources.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"

namespace {

class PlacedProject : public BaseProject {
 public:
  PlacedProject(Core* core, bool attached) : BaseProject(core, attached) {
    m_placement.SetBoundingBox({glm::vec3(-1, -2, -4), glm::vec3(1, 2, 4)});
    SetTransformation(&m_placement);
  }
  ~PlacedProject() override { LockBackgroundTasks(); }
  Type GetType() override { return Type(0); }
  void OnNonUIRender(int, bool, QX::Camera*) override {}

 private:
  UserCoordinateFrameTransformation m_placement;
};

using BaseProjectTest = vxtest::SettingsHomeTest;

TEST_F(BaseProjectTest, BoundingBoxFadesOutOverFiveSeconds) {
  ConfigManager::SetVariable("showBoundingBox", true);
  PlacedProject project(nullptr, false);
  EXPECT_EQ(project.GetROIManager(), nullptr);  // no Core, no managers
  EXPECT_EQ(project.GetGrFront(), nullptr);
  project.FadeBoundingBox();
  for (int i = 0; i < 5; ++i) project.Update(0.5f);
  EXPECT_EQ(project.GetBoundingBoxColor().a, 127);  // 255 - 2500 * 0.051, truncated

  // A steady request during the fade is ignored only when it switches off.
  project.SetBoundingBoxEnabled(false, glm::ivec4(1, 2, 3, 4));
  EXPECT_TRUE(project.GetIsBoundingBoxFading());
  EXPECT_EQ(project.GetBoundingBoxColor().r, BaseProject::kDefaultBoundingBoxColor.r);

  project.Update(2.5f);
  EXPECT_TRUE(project.GetIsBoundingBoxEnabled());  // 5000 ms: alpha 0, not yet below
  project.Update(0.001f);
  EXPECT_FALSE(project.GetIsBoundingBoxEnabled());
  EXPECT_FALSE(project.GetIsBoundingBoxFading());
  EXPECT_EQ(project.GetBoundingBoxColor().a, 0);

  project.FadeBoundingBox();
  project.SetBoundingBoxEnabled(true, glm::ivec4(1, 2, 3, 4));
  EXPECT_FALSE(project.GetIsBoundingBoxFading());
  EXPECT_EQ(project.GetBoundingBoxColor(), glm::ivec4(1, 2, 3, 4));
}

TEST_F(BaseProjectTest, AttachedProjectResetsBesideTheMainOne) {
  PlacedProject main(nullptr, false);
  PlacedProject attached(nullptr, true);
  main.ResetPositionInRoom();
  attached.ResetPositionInRoom();
  const glm::vec3 offset = attached.GetTransformation()->GetPosition() - main.GetTransformation()->GetPosition();
  EXPECT_NEAR(offset.x, 1.42f, 1e-6f);
  EXPECT_NEAR(offset.y, 0.0f, 1e-6f);
  EXPECT_NEAR(offset.z, 0.0f, 1e-6f);
  EXPECT_TRUE(attached.GetIsTransformationDirty());

  // Given defaults win over the fitted placement.
  main.SetProjectDefaultPosition(glm::vec3(1, 2, 3));
  main.SetProjectDefaultScale(0.5f);
  main.ResetPositionInRoom();
  EXPECT_EQ(main.GetTransformation()->GetPosition(), glm::vec3(1, 2, 3));
  EXPECT_FLOAT_EQ(main.GetTransformation()->GetScale(), 0.5f);
}

// The project goes while its geometry task waits behind busy workers: the
// task runs later on what it holds and touches nothing of the project.
TEST_F(BaseProjectTest, ConcurrentTaskOfADeletedProjectRunsSafely) {
  std::string why;
  if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
  vxtest::UseShippedDataFolder();

  TaskManager* pool = TaskManager::GetInstance();
  const size_t workers = pool->GetWorkerThreadIds().size();
  std::mutex mutex;
  std::condition_variable signal;
  bool open = false;
  std::atomic<size_t> busy{0};
  for (size_t i = 0; i < workers; ++i) {
    pool->AddTask(new TaskManager::Task([&](std::function<void()>&) {
      ++busy;
      std::unique_lock<std::mutex> lock(mutex);
      signal.wait(lock, [&] { return open; });
    }));
  }
  while (busy.load() < workers) std::this_thread::yield();

  Core core;
  {
    PlacedProject project(&core, false);
    ASSERT_NE(project.GetGrFront(), nullptr);
    project.Update(0.01f);  // queues the task behind the busy workers
    EXPECT_FALSE(project.GetIsGeometryReady());
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
  }
  signal.notify_all();
  pool->WaitUntilIdle();
}

}  // namespace
