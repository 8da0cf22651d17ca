// Fixture for render-scheme tests that need GL: a temporary home and resource
// folder (registered as a resource search folder), the built-in colour maps in
// its Textures folder, and an empty catalogue.
#pragma once

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "foundation/voxels/renderschemes/renderschemes.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "support/glcontext.h"
#include "support/python.h"
#include "support/temphome.h"

namespace vxtest {

class SchemeTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    std::string why;
    if (!MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    RenderSchemes::GetRenders().clear();
    GetPalettes().clear();
    GetPaletteRaster().clear();
    GetOldPalettes().clear();
    m_resources = Home() + "/resources";
    std::filesystem::create_directories(m_resources + "/shaders/DVR");
    QX::FileSystem::AddResourcesSearchPath(m_resources);
    QX::TextureManager::GetInstance().SetDirectory("Textures/");
    const ProcessResult maps = RunOracle("colormaps.py", {"builtin", m_resources + "/Textures"});
    ASSERT_ORACLE_OK(maps);
    m_builtInIds = ReadIds(maps.output);
  }

  void TearDown() override {
    if (MakeSharedGLContextCurrent()) {
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    RenderSchemes::GetRenders().clear();
    RenderSchemes::Free();
    GetPaletteRaster().clear();
    GetOldPalettes().clear();
    TempHomeTest::TearDown();
  }

  // "<name> <id>" lines of the colour-map oracle.
  static std::map<std::string, std::string> ReadIds(const std::string& output) {
    std::map<std::string, std::string> ids;
    std::istringstream lines(output);
    std::string name, id;
    while (lines >> name >> id) ids[name] = id;
    return ids;
  }

  void WriteResource(const std::string& path, const std::string& text) { WriteFile(m_resources + "/" + path, text); }

  std::string m_resources;
  std::map<std::string, std::string> m_builtInIds;
};

}  // namespace vxtest
