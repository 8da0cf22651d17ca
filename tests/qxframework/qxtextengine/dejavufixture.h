// A text engine set up with DejaVu Sans (all four faces) from the system's
// font folder, at 72 DPI, on the shared headless GL context, optionally with
// the text shader so that text is drawn.
#pragma once

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxtextengine/textengine.h"
#include "support/glcontext.h"
#include "support/resources.h"

namespace vxtest {

class DejaVuTextTest : public ResourceTest {
 protected:
  static constexpr const char* kFontDir = "/usr/share/fonts/truetype/dejavu";
  static constexpr const char* kRegular = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

  void SetUp() override {
    ResourceTest::SetUp();
    std::string why;
    if (!MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    while (glGetError() != GL_NO_ERROR) {
    }
    static const char* const kFaces[4] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf",
                                          "DejaVuSans-BoldOblique.ttf"};
    TextEngine::Typeface sans;
    std::filesystem::create_directories(Resources() + "/fonts");
    for (size_t style = 0; style < 4; ++style) {
      std::filesystem::copy_file(std::string(kFontDir) + "/" + kFaces[style], Resources() + "/fonts/" + kFaces[style]);
      sans.paths[style] = std::string("fonts/") + kFaces[style];
    }
    TextEngine& engine = TextEngine::GetInstance();
    engine.Init({sans});
    engine.SetDPI(72, 72);
  }
  void TearDown() override {
    if (!IsSkipped()) {
      TextEngine& engine = TextEngine::GetInstance();
      engine.SetShader(nullptr);
      engine.Free();
      glDisable(GL_BLEND);
      QX::FBO::BindDefault();
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    ResourceTest::TearDown();
  }

  // Builds the text shader from the data folder and hands it to the engine.
  void UseTextShader() {
    const std::string shaders = std::string(VOXENTA_DATA_DIR) + "/shaders/";
    const std::string vs = Read(shaders + "textShader.vs");
    const std::string fs = Read(shaders + "textShader.fs");
    ASSERT_EQ(m_shader.Load("", "text", QX::FileHandle(new QX::MemoryFile(vs.data(), vs.size()), "vs"),
                            QX::FileHandle(new QX::MemoryFile(fs.data(), fs.size()), "fs"), QX::FileHandle()),
              0);
    TextEngine::GetInstance().SetShader(&m_shader);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  QX::Shader m_shader;
};

}  // namespace vxtest
