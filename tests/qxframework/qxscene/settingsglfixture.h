// Drawing tests that read settings and the program's own shaders: a temporary
// home with the default settings, a resource folder of the test's own ahead
// of the source tree's data folder, the shader and texture folders the
// application uses, and the shared GL context (skipped without one).
#pragma once

#include <epoxy/gl.h>

#include <gtest/gtest.h>

#include <string>

#include "configsettings/configmanager.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "support/glcontext.h"
#include "support/resources.h"

namespace vxtest {

class SettingsGLTest : public ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
    ConfigManager::Init();
    ConfigManager::LoadConfig();
    QX::ShaderManager::GetInstance().SetDirectory("shaders/");
    QX::TextureManager::GetInstance().SetDirectory("Textures/");
    std::string why;
    if (!MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    while (glGetError() != GL_NO_ERROR) {
    }
  }
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
      glUseProgram(0);
      QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
      glDepthMask(GL_TRUE);
      glDisable(GL_FRAMEBUFFER_SRGB);
      QX::FBO::BindDefault();
    }
    QX::ShaderManager::GetInstance().SetDirectory("");
    QX::TextureManager::GetInstance().SetDirectory("");
    ConfigManager::Init();
    ResourceTest::TearDown();
  }
};

}  // namespace vxtest
