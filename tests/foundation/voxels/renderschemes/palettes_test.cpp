/*
 * Checks how picture files become palettes and how a project selects, cycles, binds and adds them.
 * The scheme file used here holds no renders, so opening it serves to fill the shared tables
 * behind GetPalettes, GetOldPalettes and GetPaletteRaster. A RenderSchemes object made afterwards
 * sees those textures but keeps its own current palette and its own added one, so opening must
 * come before the project is made. Expected ids come from the fixture or the colormaps.py script,
 * not from the code under test.
 */
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "foundation/voxels/renderschemes/renderschemes.h"
#include "foundation/voxels/renderschemes/schemefixture.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "support/logcapture.h"

namespace {

namespace fs = std::filesystem;

class PaletteTest : public vxtest::SchemeTest {
 protected:
  // GoogleTest's skip and fatal assertions only return from the function they stand in, so the
  // base SetUp can give up and still come back here. The check keeps the rest from running on a
  // half-made fixture.
  void SetUp() override {
    SchemeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteResource("shaders/Palettes.xml", "<schemes/>");
    // Only the path is worked out here. MissingUserFolderIsCreated depends on that, as it asserts
    // that the folder does not exist yet.
    m_userFolder = QX::FileSystem::GetAbsolutePath(RenderSchemes::kUserColorMapFolder, QX::Location::UserPictures);
  }

  // Reads level 0 back through unit 0. The size must cover the whole image in the given format,
  // because glGetTexImage is not told how long the buffer is.
  std::vector<unsigned char> TextureBytes(const std::shared_ptr<QX::Texture>& texture, GLenum format, size_t size) {
    std::vector<unsigned char> bytes(size);
    texture->Bind(0);
    // With GL's default alignment of 4, each 3-byte row of a 1 x 3 RGB image would start on a
    // multiple of 4, so the third row would end at byte 11 of a 9-byte buffer. The default is put
    // back after the read.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_BYTE, bytes.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    texture->Unbind();
    return bytes;
  }

  fs::path m_userFolder;
};

TEST_F(PaletteTest, BuiltInAndUserColourMapsGetTheirPixelDigests) {
  // The script writes the test pictures into the user folder, so it has to run before the scheme
  // file is opened. Its output maps each file name to the expected id, or to "skip" or "ignored".
  const vxtest::ProcessResult written = vxtest::RunOracle("colormaps.py", {"user", m_userFolder.string()});
  ASSERT_ORACLE_OK(written);
  const std::map<std::string, std::string> user = ReadIds(written.output);

  vxtest::LogCapture log;
  RenderSchemes::OpenSchemeFile("shaders/Palettes.xml");
  EXPECT_TRUE(RenderSchemes::GetRenders().empty());

  // Built-in maps: numbers 0 to 15 in file order, ids the digests of their RGBA8 pixels.
  ASSERT_EQ(GetOldPalettes().size(), 16u);
  for (int i = 0; i < 16; ++i) {
    // Palette numbers count from 0 and file names from 1, so number 3 is ColorMap_4.pvr.
    EXPECT_EQ(GetOldPalettes().at(i), m_builtInIds.at("ColorMap_" + std::to_string(i + 1) + ".pvr")) << i;
    EXPECT_TRUE(GetPalettes().count(GetOldPalettes().at(i)));
    EXPECT_FALSE(GetPaletteRaster().count(GetOldPalettes().at(i)));  // no raster for built-in maps
  }

  // User maps: usable files only, each with a 1 x 255 raster.
  size_t loaded = 0;
  for (const auto& [name, id] : user) {
    // A "skip" file must be named in the log as skipped, while an "ignored" one must leave no
    // trace there.
    if (id == "skip" || id == "ignored") {
      if (id == "skip") {
        EXPECT_TRUE(log.Contains(name + " skipped")) << name << "\n" << log.Text();
      } else {
        EXPECT_FALSE(log.Contains(name)) << name;
      }
      continue;
    }
    ++loaded;
    ASSERT_TRUE(GetPalettes().count(id)) << name;
    ASSERT_TRUE(GetPaletteRaster().count(id)) << name;
    EXPECT_EQ(GetPaletteRaster().at(id).GetSize(), glm::ivec3(1, 255, 1)) << name;
  }
  EXPECT_EQ(loaded, 4u);
  // The exact totals also show that no refused file slipped in under an unexpected id.
  EXPECT_EQ(GetPalettes().size(), 16u + loaded);
  EXPECT_EQ(GetPaletteRaster().size(), loaded);

  const Raster deep = GetPaletteRaster().at(user.at("deep.png"));
  EXPECT_EQ(deep.GetDataType(), Raster::RGB16);
  EXPECT_EQ(GetPaletteRaster().at(user.at("alpha.png")).GetDataType(), Raster::RGBA8);

  // The 2 x 1 RGB map uploads its six bytes unpadded, and the ramp keeps its rows.
  const std::shared_ptr<QX::Texture> tiny = GetPalettes().at(user.at("tiny.PNG"));
  tiny->Bind(0);
  GLint width = 0, height = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  tiny->Unbind();
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  EXPECT_EQ(TextureBytes(tiny, GL_RGB, 6), (std::vector<unsigned char>{10, 20, 30, 40, 50, 60}));
  const Raster ramp = GetPaletteRaster().at(user.at("ramp.png"));
  EXPECT_EQ(ramp.GetDataType(), Raster::RGB8);
  // Row 200 holds red 200 and green 55, which is 255 - 200, so a raster stored upside down would
  // fail here.
  EXPECT_EQ(ramp.GetScanLinePtr(200, 0)[0], 200);
  EXPECT_EQ(ramp.GetScanLinePtr(200, 0)[1], 55);
}

TEST_F(PaletteTest, MissingUserFolderIsCreated) {
  ASSERT_FALSE(fs::exists(m_userFolder));
  RenderSchemes::OpenSchemeFile("shaders/Palettes.xml");
  EXPECT_TRUE(fs::is_directory(m_userFolder));
  EXPECT_TRUE(GetPaletteRaster().empty());
  EXPECT_EQ(GetPalettes().size(), 16u);
}

TEST_F(PaletteTest, SelectionCyclingAndApplying) {
  RenderSchemes::OpenSchemeFile("shaders/Palettes.xml");
  RenderSchemes project;
  EXPECT_EQ(project.GetCurrentPaletteID(), "");
  EXPECT_EQ(project.GetCurrentPalette(), nullptr);
  project.NextPalette();  // no current palette: nothing to cycle from
  EXPECT_EQ(project.GetCurrentPaletteID(), "");

  project.SetCurrentPalette(3);
  EXPECT_EQ(project.GetCurrentPaletteID(), m_builtInIds.at("ColorMap_4.pvr"));
  EXPECT_EQ(project.GetCurrentPaletteIDint(), 3);
  // These are the nearest invalid numbers on either side of 0 to 15. Both calls must leave palette
  // 3 selected.
  project.SetCurrentPalette(-1);
  project.SetCurrentPalette(16);
  EXPECT_EQ(project.GetCurrentPaletteIDint(), 3);

  // Cycling follows the order of the ids, wrapping at both ends.
  std::vector<std::string> order;
  for (const auto& [id, texture] : project.GetPaletteTextures()) order.push_back(id);
  project.SetCurrentPalette(order.front());
  // One full lap: with 16 palettes, i = 15 expects the last id and i = 16 expects order[0] again.
  // The lap ends on the first id, so the next step back has to wrap to the last.
  for (size_t i = 1; i <= order.size(); ++i) {
    project.NextPalette();
    EXPECT_EQ(project.GetCurrentPaletteID(), order[i % order.size()]);
  }
  project.PreviousePalette();
  EXPECT_EQ(project.GetCurrentPaletteID(), order.back());
  project.PreviousePalette();
  EXPECT_EQ(project.GetCurrentPaletteID(), order[order.size() - 2]);

  // Applying binds the palette on unit 5 and leaves unit 0 active.
  project.ApplyCurrentPalette();
  // The binding query answers for the active unit only, so unit 5 is made active first.
  glActiveTexture(GL_TEXTURE5);
  GLint bound = 0, wrap = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap);
  EXPECT_EQ(static_cast<GLuint>(bound), project.GetCurrentPalette()->GetName());
  EXPECT_EQ(wrap, GL_CLAMP_TO_EDGE);
  // Unit 5 is emptied so that the later read of the transfer table cannot succeed on a binding
  // left over from here.
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);

  // "transfer" binds the transfer function's table, never a map entry.
  project.GetTransferFunction()->SetControlPoints({{0.0f, glm::vec3(0, 1, 0)}}, {{0.0f, 0.5f}});
  project.SetCurrentPalette(RenderSchemes::k_transferFunctionPaletteID);
  EXPECT_FALSE(project.HasPalette("transfer"));
  project.ApplyCurrentPalette();
  glActiveTexture(GL_TEXTURE5);
  // The table is 255 RGBA texels of four bytes each.
  std::vector<unsigned char> table(255 * 4);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, table.data());
  EXPECT_EQ(0, std::memcmp(table.data(), project.GetTransferFunction()->GetRaster().GetScanLinePtr(0, 0), table.size()));
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glDisable(GL_BLEND);

  // An id without a texture binds nothing.
  project.SetCurrentPalette(std::string("nothing"));
  EXPECT_EQ(project.GetRaster().GetDataSize(), 0u);
  project.ApplyCurrentPalette();
}

TEST_F(PaletteTest, AddPaletteReplacesTheEarlierAddedPalette) {
  RenderSchemes::OpenSchemeFile("shaders/Palettes.xml");
  RenderSchemes project;
  Raster first = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(1, 3, 1));
  // The rows are filled with 10, 90 and 170, so a swapped or padded row shows up in the bytes read
  // back.
  for (int y = 0; y < 3; ++y) std::memset(first.GetScanLinePtr(y, 0), 80 * y + 10, 3);
  std::string a = "a";
  project.AddPalette(a, first);
  EXPECT_EQ(project.GetCurrentPaletteID(), "a");
  // This compares addresses, not pixels: the project's raster shares the caller's buffer.
  EXPECT_EQ(project.GetRaster().GetScanLinePtr(0, 0), first.GetScanLinePtr(0, 0));
  ASSERT_TRUE(project.HasPalette("a"));
  EXPECT_EQ(TextureBytes(project.GetCurrentPalette(), GL_RGB, 9),
            (std::vector<unsigned char>{10, 10, 10, 90, 90, 90, 170, 170, 170}));

  Raster second = Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(2, 1, 1));
  std::memset(second.GetScanLinePtr(0, 0), 200, 8);
  std::string b = "b";
  // Holding the pointer keeps the first texture alive, so the equality below cannot come from a
  // new object at a reused address.
  const std::shared_ptr<QX::Texture> texture = project.GetCurrentPalette();
  project.AddPalette(b, second);
  EXPECT_FALSE(project.HasPalette("a"));
  EXPECT_TRUE(project.HasPalette("b"));
  EXPECT_EQ(project.GetCurrentPaletteID(), "b");
  EXPECT_EQ(project.GetCurrentPalette(), texture);  // one texture object per project
  EXPECT_EQ(TextureBytes(texture, GL_RGBA, 8), std::vector<unsigned char>(8, 200));
  // The 16 built-in maps plus "b"; "a" has left the table.
  EXPECT_EQ(project.GetPaletteTextures().size(), 17u);

  // Another project and the catalogue are untouched.
  RenderSchemes other;
  EXPECT_FALSE(other.HasPalette("b"));
  EXPECT_FALSE(GetPalettes().count("b"));

  // An id that names a loaded colour map keeps that map's texture, also after
  // the next added palette.
  std::string builtIn = m_builtInIds.at("ColorMap_2.pvr");
  // Adding under a loaded map's id must not write the raster into that shared texture, which other
  // projects use too.
  project.AddPalette(builtIn, first);
  EXPECT_EQ(project.GetCurrentPaletteID(), builtIn);
  EXPECT_EQ(project.GetCurrentPalette(), GetPalettes().at(builtIn));
  std::string c = "c";
  project.AddPalette(c, first);
  EXPECT_EQ(project.GetPaletteTextures().at(builtIn), GetPalettes().at(builtIn));

  // Rasters it cannot upload as they are are refused.
  vxtest::LogCapture log;
  Raster grey = Raster::ConstructEmpty(Raster::R8, glm::ivec3(1, 255, 1));
  std::string d = "d";
  project.AddPalette(d, grey);
  EXPECT_FALSE(project.HasPalette("d"));
  EXPECT_EQ(project.GetCurrentPaletteID(), "c");
  EXPECT_TRUE(log.Contains("Palette d not added")) << log.Text();
}

}  // namespace
