#include "core/core.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include "configsettings/configmanager.h"
#include "interactiveobject/objectscene.h"
#include "support/glcontext.h"
#include "support/temphome.h"

namespace {

class CoreMemoryTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ConfigManager::Init();
    ConfigManager::SetVariable("freeVideoMemoryKiB", 12345);
  }
  void TearDown() override {
    ConfigManager::Init();
    TempHomeTest::TearDown();
  }
};

TEST_F(CoreMemoryTest, NoQueryNameUsesTheSetting) {
  Core core;
  EXPECT_EQ(core.QueryFreeVideoMemoryKiB(), 12345);
}

TEST_F(CoreMemoryTest, AQueryTheDriverRejectsFallsBackToTheSetting) {
  std::string why;
  if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
  Core core;
  core.SetVRamSizeGLint(0x9049);  // the NVX free-memory query; software GL rejects it
  const int32_t kib = core.QueryFreeVideoMemoryKiB();
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "the failed query left an error behind";
  if (!epoxy_has_gl_extension("GL_NVX_gpu_memory_info")) EXPECT_EQ(kib, 12345);
  else EXPECT_GT(kib, 0);
}

TEST(Core, OwnsOneObjectSceneForTheSession) {
  Core core;
  ObjectScene* scene = core.GetObjectScene();
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(core.GetObjectScene(), scene);
  auto point = std::make_shared<InteractivePoint>();
  scene->AddObject(point, "Default");
  EXPECT_EQ(core.GetObjectScene()->FindClosestObject({0, 0, 0}, 0.0f), point);
}

}  // namespace
