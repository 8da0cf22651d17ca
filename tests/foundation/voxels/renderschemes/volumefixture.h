// Fixture for the volume renderer tests: a temporary home with the shipped
// data folder as resources (shaders, textures, default settings), the shader
// and texture folders set as the application sets them, and the shared GL
// context. Helpers read back a framebuffer and write the PNG it compared.
#pragma once

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "support/glcontext.h"
#include "support/temphome.h"

namespace vxtest {

class VolumeRenderTest : public TempHomeTest {
 public:
  // RGBA8 pixels of the bound read framebuffer, bottom row first.
  static std::vector<unsigned char> ReadPixels(int width, int height) {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
  }

  // Where the pictures a person may want to look at go: beside the build,
  // not in the temporary home that goes with the test.
  static std::string PicturePath(const std::string& name) { return TestPicturePath(name); }

 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    std::string why;
    if (!MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    vxtest::AddProgramDataToResources();
    ConfigManager::Init();
    ConfigManager::LoadConfig();
    QX::ShaderManager::GetInstance().SetDirectory("shaders/");
    QX::TextureManager::GetInstance().SetDirectory("Textures/");
    while (glGetError() != GL_NO_ERROR) {
    }
  }

  void TearDown() override {
    if (MakeSharedGLContextCurrent()) {
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    ConfigManager::Init();
    TempHomeTest::TearDown();
  }
};

}  // namespace vxtest
