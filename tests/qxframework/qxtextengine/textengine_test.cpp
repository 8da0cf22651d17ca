#include "qxframework/qxtextengine/textengine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/resources.h"

namespace {

const char* const kDejaVu = "/usr/share/fonts/truetype/dejavu/";

class TextEngineTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    std::filesystem::create_directories(Resources() + "/fonts");
    for (const char* font : {"DejaVuSans.ttf", "DejaVuSansMono.ttf"}) {
      std::filesystem::copy_file(std::string(kDejaVu) + font, Resources() + "/fonts/" + font);
    }
    vxtest::WriteFile(Resources() + "/fonts/broken.ttf", "not a font");
  }
  void TearDown() override {
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }

  static TextEngine::Typeface Typeface(std::array<std::string, 4> paths) {
    TextEngine::Typeface typeface;
    typeface.paths = std::move(paths);
    return typeface;
  }
};

TEST_F(TextEngineTest, FacesOpenFromTheResourcesAndMissingOnesFallBack) {
  TextEngine& engine = TextEngine::GetInstance();
  engine.Init({Typeface({"fonts/DejaVuSans.ttf", "", "", ""}),
               Typeface({"fonts/missing.ttf", "fonts/DejaVuSansMono.ttf", "fonts/broken.ttf", "fonts/"}),
               Typeface({"", "", "", ""})});
  ASSERT_EQ(engine.GetTypefaceCount(), 3);
  FT_FaceRec_* sans = engine.GetFace(0);
  ASSERT_NE(sans, nullptr);
  // Absent variants fall back to the face the typeface has.
  for (int slot = 1; slot < 4; ++slot) EXPECT_EQ(engine.GetFace(slot), sans) << slot;
  // Only the bold face of the second typeface opens.
  FT_FaceRec_* mono = engine.GetFace(4 + TextEngine::Bold);
  ASSERT_NE(mono, nullptr);
  EXPECT_NE(mono, sans);
  for (int style = 0; style < 4; ++style) EXPECT_EQ(engine.GetFace(4 + style), mono) << style;
  // A typeface without faces, and slots past the list.
  for (int slot : {8, 9, 11, 12, -1}) EXPECT_EQ(engine.GetFace(slot), nullptr) << slot;
}

TEST_F(TextEngineTest, StylesAreNumberedInOrderAndFoundByExactName) {
  TextEngine& engine = TextEngine::GetInstance();
  engine.Init({});
  EXPECT_EQ(engine.AddStyle("Regular", 12, 0, 0), 0);
  EXPECT_EQ(engine.AddStyle("Large", 26, 1, 2), 1);
  EXPECT_EQ(engine.AddStyle("Large", 40, 0, 0), 2);
  EXPECT_EQ(engine.GetStyleIndex("Large"), 1);  // the first of two
  EXPECT_EQ(engine.GetStyleIndex("large"), 0);
  EXPECT_EQ(engine.GetStyleIndex("Unknown"), 0);
  const TextEngine::FontStyle& large = engine.GetStyles()[1];
  EXPECT_EQ(large.height, 26);
  EXPECT_EQ(large.stroke, 1);
  EXPECT_EQ(large.shadow, 2);
}

TEST_F(TextEngineTest, InitAgainReplacesTypefacesAndStyles) {
  TextEngine& engine = TextEngine::GetInstance();
  for (int round = 0; round < 3; ++round) {
    engine.Init({Typeface({"fonts/DejaVuSans.ttf", "", "", ""}), Typeface({"fonts/DejaVuSansMono.ttf", "", "", ""})});
    engine.AddStyle("Regular", 12, 0, 0);
    engine.AddStyle("Large", 26, 0, 0);
    EXPECT_EQ(engine.GetTypefaceCount(), 2);
    EXPECT_EQ(engine.GetStyles().size(), 2u);
    EXPECT_NE(engine.GetFace(4), nullptr);
  }
  engine.Free();
  EXPECT_EQ(engine.GetTypefaceCount(), 0);
  EXPECT_TRUE(engine.GetStyles().empty());
  EXPECT_EQ(engine.GetFace(0), nullptr);
  engine.Init({Typeface({"fonts/DejaVuSans.ttf", "", "", ""})});
  EXPECT_NE(engine.GetFace(0), nullptr);
}

}  // namespace
