// A GL context, the text engine with DejaVu Sans and the styles "Small" (0)
// and "Menu" (1), the test's own resource folder before the source tree's
// data folder (shaders, textures, "Menus/"), and the GUI loader reading
// "Menus/" from there.
#pragma once

#include <string>

#include "../qxtextengine/dejavufixture.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"

class GuiLoaderTest : public vxtest::DejaVuTextTest {
 protected:
  static constexpr int kMenuStyle = 1;
  static constexpr int kMenuPixels = 14;

  void SetUp() override {
    DejaVuTextTest::SetUp();
    if (IsSkipped()) return;
    QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
    QX::ShaderManager::GetInstance().SetDirectory("shaders/");
    QX::TextureManager::GetInstance().SetDirectory("Textures/");
    TextEngine::GetInstance().AddStyle("Small", 10, 0, 0);
    TextEngine::GetInstance().AddStyle("Menu", kMenuPixels, 0, 0);
    GUILoader::GetInstance().SetDirectory("Menus/");
  }
  void TearDown() override {
    if (!IsSkipped()) {
      glUseProgram(0);
      QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    }
    DejaVuTextTest::TearDown();
  }
};
