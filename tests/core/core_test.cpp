#include "core/core.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include "configsettings/configmanager.h"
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
  bool fromSetting = false;
  EXPECT_EQ(core.QueryFreeVideoMemoryKiB(&fromSetting), 12345);
  EXPECT_TRUE(fromSetting);
}

TEST_F(CoreMemoryTest, AQueryTheDriverRejectsFallsBackToTheSetting) {
  std::string why;
  if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
  Core core;
  core.SetVRamSizeGLint(0x9049);  // the NVX free-memory query; software GL rejects it
  bool fromSetting = false;
  const int32_t kib = core.QueryFreeVideoMemoryKiB(&fromSetting);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "the failed query left an error behind";
  const bool reported = epoxy_has_gl_extension("GL_NVX_gpu_memory_info");
  if (!reported) EXPECT_EQ(kib, 12345);
  else EXPECT_GT(kib, 0);
  EXPECT_EQ(fromSetting, !reported);
}

}  // namespace
