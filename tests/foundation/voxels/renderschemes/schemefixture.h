// Fixture for render-scheme tests that need GL: a temporary home and resource
// folder (registered as a resource search folder), the built-in colour maps in
// its Textures folder, and an empty catalogue.
#pragma once

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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
    // Only this home's resources: folders earlier tests left (the shipped
    // data with its own colour maps) would be searched first.
    QX::FileSystem::ResetResources();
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
    QX::FileSystem::ResetResources();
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

  // Writes a scheme file, the vertex stage "shaders/DVR/<vshader>.vs" and one
  // fragment file per variant that the independent enumeration of the
  // allowed combinations lists: fshaders maps a render to its fragment-file
  // stem, fragment gives the source for (render, suffix). Returns the
  // enumeration's "render|suffix" lines in compile order.
  std::vector<std::string> WriteVariantShaders(
      const std::string& schemeFile, const std::string& xml, const std::string& vshader,
      const std::map<std::string, std::string>& fshaders,
      const std::function<std::string(const std::string& render, const std::string& suffix)>& fragment) {
    WriteResource(schemeFile, xml);
    WriteResource("shaders/DVR/" + vshader + ".vs",
                  "#version 450 compatibility\nin vec2 a_pos;\nvoid main() { gl_Position = vec4(a_pos, 0.0, 1.0); }\n");
    const ProcessResult listed = RunOracle("dvr_variants.py", {"list", m_resources + "/" + schemeFile});
    EXPECT_ORACLE_OK(listed);
    std::vector<std::string> lines;
    std::istringstream stream(listed.output);
    std::string line;
    while (std::getline(stream, line)) {
      lines.push_back(line);
      const std::string render = line.substr(0, line.find('|'));
      const std::string suffix = line.substr(line.find('|') + 1);
      WriteResource("shaders/DVR/" + fshaders.at(render) + suffix + ".fs", fragment(render, suffix));
    }
    return lines;
  }

  std::string m_resources;
  std::map<std::string, std::string> m_builtInIds;
};

}  // namespace vxtest
