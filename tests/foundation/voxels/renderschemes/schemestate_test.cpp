// The render-scheme state saved in a project's metadata and carried as JSON:
// round trips, the stored bytes as independent readers see them (plyvel,
// struct, jsonschema), legacy and damaged values, hostile documents, and the
// channel switch that shares one render's sliders.
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/core.h"
#include "foundation/voxels/renderschemes/schemefixture.h"
#include "foundation/voxels/renderschemes/testjson.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projectfileio/dbaccessor.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/voxelproject.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/jsontext.h"
#include "vrscene/tablet.h"

namespace {

using Render = RenderSchemes::Render;
namespace fs = std::filesystem;

const char* const kSchemes = R"(<?xml version="1.0"?>
<schemes>
  <global_option name="G" defines="G"/>
  <render name="Vol" vshader="st" fshader="st_vol">
    <parameter type="float" name="Alpha" uniform="u_alpha" default="0.5"/>
    <parameter type="float" name="Brightness" uniform="u_brightness" logScale="true" min="-4" max="4" default="1"/>
    <parameter type="float" name="Same" uniform="u_same" default="1"/>
    <parameter type="float" name="Brightness  Ch. 4" uniform="u_brightnessA" default="1"/>
    <parameter type="vec2" name="Threshold" uniform="u_threshold" default="0.1 0.9"/>
    <parameter type="vec2" name="Pair" uniform="u_same" default="5 5"/>
    <parameter type="vec3" name="Brightness" uniform="u_rgb" default="1 1 1"/>
    <parameter type="vec3" name="Same3" uniform="u_same" default="2 2 2"/>
    <parameter type="vec4" name="Low" uniform="u_low" default="0.1 0.2 0.3 0.4"/>
    <option name="COLORRGB" defines="COLORRGB"/>
    <option name="B" defines="B"/>
    <option_rule condition="COLORRGB"><inactive name="B"/></option_rule>
  </render>
  <render name="Other" vshader="st" fshader="st_other">
    <parameter type="float" name="Alpha" uniform="u_alpha" default="0.25"/>
    <option name="X" defines="X"/>
  </render>
</schemes>
)";

std::set<std::string> Options(const Render& render) {
  std::set<std::string> names;
  for (const auto& [name, option] : render.GetVariant(render.GetActiveVariant()).options) names.insert(name);
  return names;
}

// Every slider value of every render, in a fixed order.
std::vector<float> Sliders(RenderSchemes& schemes) {
  std::vector<float> values;
  for (int r = 0; r < schemes.GetRenderCount(); ++r) {
    Render& render = *schemes.GetRender(r);
    for (const auto& p : render.GetFloatVect()) values.push_back(p.value);
    for (const auto& p : render.GetVect2()) values.insert(values.end(), {p.value.x, p.value.y});
    for (const auto& p : render.GetVect3()) values.insert(values.end(), {p.value.x, p.value.y, p.value.z});
    for (const auto& p : render.GetVect4()) values.insert(values.end(), {p.value.x, p.value.y, p.value.z, p.value.w});
  }
  return values;
}

void ExpectNear(const std::vector<float>& actual, const std::vector<float>& expected, float (*tolerance)(float),
                const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance(expected[i])) << what << " slider value " << i;
  }
}

float FiveDecimals(float) { return 0.5e-5f + 1e-7f; }
float SixDigits(float v) { return std::max(std::fabs(v) * 5e-6f, 1e-12f); }

using vxtest::ParseJson;

class SchemeStateTest : public vxtest::SchemeTest {
 protected:
  void SetUp() override {
    SchemeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteVariantShaders("shaders/StateSchemes.xml", kSchemes, "st", {{"Vol", "st_vol"}, {"Other", "st_other"}},
                        [](const std::string&, const std::string&) {
                          return "#version 450 compatibility\nout vec4 o_color;\nvoid main() { o_color = vec4(1.0); }\n";
                        });
    ASSERT_FALSE(HasFailure());
    RenderSchemes::OpenSchemeFile("shaders/StateSchemes.xml");
    ASSERT_EQ(RenderSchemes::GetRenders().size(), 2u);
    ASSERT_EQ(GetOldPalettes().size(), 16u);
  }

  ProjectIO::Project NewProject(const std::string& name) {
    const fs::path root = fs::path(Home()) / "projects";
    fs::create_directories(root);
    ProjectIO::Project project = ProjectIO::CreateProject(root, name);
    EXPECT_TRUE(project.GetDBAccessor().IsOpen());
    return project;
  }

  static std::string Key(const std::string& body) { return "default::" + body; }
};

// One preset's state, set on a project's render schemes and compared after loading.
struct PresetState {
  int render;
  std::string palette;
  std::vector<TransferFunction::ColorPoint> colours;
  std::vector<TransferFunction::OpacityPoint> opacities;
  std::set<std::string> volOptions;
  float alpha;
};

TEST_F(SchemeStateTest, SaveThenLoadRestoresEachPresetAndIndependentReadersSeeTheBytes) {
  const std::vector<PresetState> presets = {
      {1, GetOldPalettes().at(4), {{0.7f, {1, 0, 0}}, {0.1f, {0, 1, 0}}}, {{0.9f, 0.2f}, {0.0f, 1.0f}}, {"B", "G"},
       0.123456789f},
      {0, "transfer", {}, {{0.5f, 0.5f}}, {"COLORRGB"}, 0.987654321f},
      {1, "", {{0.2f, {0.1f, 0.2f, 0.3f}}, {0.9f, {1, 1, 1}}, {0.4f, {0.5f, 0.5f, 0.5f}}}, {}, {}, 0.5f},
  };
  ProjectIO::Project project = NewProject("Saved");
  std::vector<std::vector<float>> saved;
  for (int preset = 0; preset < 3; ++preset) {
    const PresetState& state = presets[static_cast<size_t>(preset)];
    RenderSchemes schemes;
    schemes.ActivateRender(state.render, true);
    if (state.palette == "transfer") {
      schemes.SetCurrentPalette(state.palette);
    } else if (!state.palette.empty()) {
      schemes.SetCurrentPalette(state.palette);
    }
    schemes.GetTransferFunction()->SetControlPoints(state.colours, state.opacities);
    Render& vol = *schemes.GetRender(0);
    for (const std::string& option : state.volOptions) vol.EnableOption(option, true, true);
    ASSERT_EQ(Options(vol), state.volOptions);
    vol.FindFloatParameter("Alpha")->value = state.alpha;
    vol.FindVect3Parameter("Brightness")->value = glm::vec3(0.111111f * preset, 2.0f / 3.0f, -1.5f);
    vol.FindVect4Parameter("Low")->value = glm::vec4(1e-6f, 12345.678f, -0.000004f, 3.14159265f);
    schemes.GetRender(1)->FindFloatParameter("Alpha")->value = 0.333333333f + static_cast<float>(preset);
    EXPECT_TRUE(schemes.SaveShaderSettings(project, preset));
    saved.push_back(Sliders(schemes));
  }

  // Presets 0 and -1 share the keys without a suffix.
  for (int preset : {0, 1, 2, -1}) {
    const PresetState& state = presets[static_cast<size_t>(std::max(preset, 0))];
    RenderSchemes loaded;
    loaded.GetRender(1)->EnableOption("X", true, true);
    loaded.LoadShaderSettings(project, preset);
    EXPECT_EQ(loaded.GetCurrentRenderID(), state.render) << preset;
    EXPECT_EQ(loaded.GetCurrentPaletteID(), state.palette) << preset;
    EXPECT_EQ(loaded.GetTransferFunction()->GetColorPoints(), state.colours) << preset;
    EXPECT_EQ(loaded.GetTransferFunction()->GetOpacityPoints(), state.opacities) << preset;
    EXPECT_EQ(Options(*loaded.GetRender(0)), state.volOptions) << preset;
    EXPECT_TRUE(Options(*loaded.GetRender(1)).empty()) << preset;
    ExpectNear(Sliders(loaded), saved[static_cast<size_t>(std::max(preset, 0))], FiveDecimals,
               "preset " + std::to_string(preset));
  }
  // A palette read from the metadata is read back from its texture.
  RenderSchemes first;
  first.LoadShaderSettings(project, 0);
  EXPECT_EQ(first.GetRaster().GetDataType(), Raster::RGBA8);
  EXPECT_EQ(first.GetRaster().GetSize().z, 1);
  EXPECT_GT(first.GetRaster().GetSize().x * first.GetRaster().GetSize().y, 1);

  // Closed, the database is packed into the project's archive: unpacked by
  // Python's zipfile, plyvel reads it.
  project = ProjectIO::Project();
  std::string archive;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fs::path(Home()) / "projects" / "Saved")) {
    if (entry.path().extension() == ".vxm") archive = entry.path().string();
  }
  ASSERT_FALSE(archive.empty());
  const std::string folder = Home() + "/unpacked";
  ASSERT_ORACLE_OK(vxtest::RunPython("import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\n",
                                     {archive, folder}));
  const std::map<std::string, std::string> dump = vxtest::DumpLevelDBWithPlyvel(folder);
  ASSERT_TRUE(dump.count(vxtest::Hex(Key("renders2::Vol::u_alpha"))));
  EXPECT_EQ(dump.at(vxtest::Hex(Key("renders2::Vol::u_alpha"))), vxtest::Hex(std::string("\x07\0\0\0", 4) + "0.50000"));
  EXPECT_EQ(dump.at(vxtest::Hex(Key("renders1::Vol::enabledOptions"))),
            vxtest::Hex(std::string("\x09\0\0\0", 4) + "COLORRGB "));
  EXPECT_EQ(dump.at(vxtest::Hex(Key("activeRenderer"))), vxtest::Hex(std::string("\x05\0\0\0", 4) + "Other"));
  for (int preset = 0; preset < 3; ++preset) {
    const std::string suffix = preset ? std::to_string(preset) : "";
    const vxtest::ProcessResult decoded =
        vxtest::RunOracle("schemestate.py", {"points", folder, "default::", suffix});
    ASSERT_ORACLE_OK(decoded);
    const Json::Value lists = ParseJson(decoded.output);
    const PresetState& state = presets[static_cast<size_t>(preset)];
    ASSERT_EQ(lists["colors"].size(), state.colours.size());
    for (Json::ArrayIndex i = 0; i < lists["colors"].size(); ++i) {
      const auto& [position, colour] = state.colours[i];
      const Json::Value& c = lists["colors"][i];
      EXPECT_EQ(c[0].asFloat(), position);
      EXPECT_EQ(glm::vec3(c[1].asFloat(), c[2].asFloat(), c[3].asFloat()), colour);
    }
    ASSERT_EQ(lists["opacities"].size(), state.opacities.size());
    for (Json::ArrayIndex i = 0; i < lists["opacities"].size(); ++i) {
      EXPECT_EQ(lists["opacities"][i][0].asFloat(), state.opacities[i].first);
      EXPECT_EQ(lists["opacities"][i][1].asFloat(), state.opacities[i].second);
    }
  }
}

// Legacy, partial and damaged metadata, each on its own preset of one project.
TEST_F(SchemeStateTest, LegacyPartialAndDamagedMetadataLoadAsStored) {
  ProjectIO::Project project = NewProject("Cases");
  ProjectIO::DBAccessor db = project.GetDBAccessor();
  const auto putInt = [&](const std::string& body, int32_t v) {
    return db.Put(Key(body).c_str(), std::string(reinterpret_cast<const char*>(&v), 4));
  };
  const std::string builtIn3 = GetOldPalettes().at(3);
  const std::string builtIn5 = GetOldPalettes().at(5);
  struct Case {
    const char* name;
    std::function<void(const std::string& suffix)> store;
    std::function<void(RenderSchemes&)> before;  // on the schemes before loading
    std::function<void(RenderSchemes&)> check;
    const char* error = nullptr;  // expected exception text (start), nothing applied
    const char* log = nullptr;    // expected log text
  };
  const std::vector<Case> cases = {
      {"legacy transfer palette", [&](const std::string& s) { putInt("palette" + s, -2); }, nullptr,
       [](RenderSchemes& r) { EXPECT_EQ(r.GetCurrentPaletteID(), "transfer"); }},
      {"legacy palette number", [&](const std::string& s) { putInt("palette" + s, 3); }, nullptr,
       [&](RenderSchemes& r) { EXPECT_EQ(r.GetCurrentPaletteID(), builtIn3); }},
      {"paletteHash wins",
       [&](const std::string& s) {
         putInt("palette" + s, -2);
         db.PutString(Key("paletteHash" + s), builtIn5);
       },
       nullptr, [&](RenderSchemes& r) { EXPECT_EQ(r.GetCurrentPaletteID(), builtIn5); }},
      {"palettes naming nothing keep the current one",
       [&](const std::string& s) {
         putInt("palette" + s, 99);
         db.PutString(Key("paletteHash" + s), "nope");
       },
       [&](RenderSchemes& r) { r.SetCurrentPalette(builtIn3); },
       [&](RenderSchemes& r) { EXPECT_EQ(r.GetCurrentPaletteID(), builtIn3); }, nullptr, "Palette nope is not loaded"},
      {"a palette number cut short is ignored",
       [&](const std::string& s) { db.Put(Key("palette" + s).c_str(), std::string("\xfe\xff", 2)); },
       [&](RenderSchemes& r) { r.SetCurrentPalette(builtIn3); },
       [&](RenderSchemes& r) { EXPECT_EQ(r.GetCurrentPaletteID(), builtIn3); }, nullptr, "cut short"},
      {"no transfer-function keys give white rows", [](const std::string&) {},
       [](RenderSchemes& r) { r.GetTransferFunction()->SetControlPoints({{0.5f, {1, 0, 0}}}, {{0.5f, 0.1f}}); },
       [](RenderSchemes& r) {
         const Raster table = r.GetTransferFunction()->GetRaster();
         for (int row = 0; row < TransferFunction::kTableHeight; ++row) {
           const unsigned char* p = table.GetScanLinePtr(row, 0);
           ASSERT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{255, 255, 255, 255})) << row;
         }
       }},
      {"empty options only switch the render's own options off",
       [&](const std::string& s) { db.PutString(Key("renders" + s + "::Vol::enabledOptions"), ""); },
       [](RenderSchemes& r) {
         r.GetRender(0)->EnableOption("COLORRGB", true, true);
         r.GetRender(0)->EnableOption("G", true, true);
       },
       [](RenderSchemes& r) { EXPECT_EQ(Options(*r.GetRender(0)), (std::set<std::string>{"G"})); }},
      {"a three-piece slider sets only vec3 sliders",
       [&](const std::string& s) { db.PutString(Key("renders" + s + "::Vol::u_same"), "0.10000 0.20000 0.30000"); },
       nullptr,
       [](RenderSchemes& r) {
         EXPECT_EQ(r.GetRender(0)->FindVect3Parameter("Same3")->value, glm::vec3(0.1f, 0.2f, 0.3f));
         EXPECT_EQ(r.GetRender(0)->FindFloatParameter("Same")->value, 1.0f);
         EXPECT_EQ(r.GetRender(0)->FindVect2Parameter("Pair")->value, glm::vec2(5.0f));
       }},
      {"an unknown render activates render 0",
       [&](const std::string& s) { db.PutString(Key("activeRenderer" + s), "Gone"); },
       [](RenderSchemes& r) { r.ActivateRender(1, true); },
       [](RenderSchemes& r) { EXPECT_EQ(r.GetCurrentRenderID(), 0); }},
      {"a truncated colour list",
       [&](const std::string& s) {
         db.Put(Key("transferFunctionColors" + s).c_str(), std::string("\x02\0\0\0\0\0\0\0", 8));
         db.PutString(Key("activeRenderer" + s), "Vol");
       },
       nullptr, nullptr, "IO Error. Failed on ReadFloat in QXSerialisation.h line 239"},
      {"an opacity list without its count",
       [&](const std::string& s) { db.Put(Key("transferFunctionOpacity" + s).c_str(), std::string("\x01\0", 2)); },
       nullptr, nullptr, "IO Error. Failed on ReadInt in QXSerialisation.h line 191"},
      {"an activeRenderer string cut short",
       [&](const std::string& s) { db.Put(Key("activeRenderer" + s).c_str(), std::string("\x09\0\0\0Vo", 6)); },
       nullptr, nullptr, "IO Error. Failed on Read"},
      {"a slider holding no number",
       [&](const std::string& s) { db.PutString(Key("renders" + s + "::Vol::u_alpha"), "abc"); }, nullptr, nullptr,
       "stof"},
      {"a slider beyond the float range",
       [&](const std::string& s) { db.PutString(Key("renders" + s + "::Vol::u_alpha"), "1e99"); }, nullptr, nullptr,
       "stof"},
  };
  int preset = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(++preset);
    c.store(suffix);
    RenderSchemes schemes;
    schemes.ActivateRender(1, true);
    if (c.before) c.before(schemes);
    const Json::Value state = schemes.Serialize();
    vxtest::LogCapture log;
    if (c.error) {
      try {
        schemes.LoadShaderSettings(project, preset);
        ADD_FAILURE() << "no exception";
      } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
      }
      EXPECT_EQ(schemes.Serialize(), state) << "applied before the damaged value was found";
      continue;
    }
    schemes.LoadShaderSettings(project, preset);
    c.check(schemes);
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
}

// "nan" and "inf" read as numbers; stored as slider texts they are refused
// one by one (one line each) and the slider keeps the value it had, while
// the other stored values load.
TEST_F(SchemeStateTest, StoredNanAndInfSlidersAreRefusedAndKeepTheirValue) {
  ProjectIO::Project project = NewProject("NotANumber");
  ProjectIO::DBAccessor db = project.GetDBAccessor();
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"activeRenderer", "Vol"},
      {"renders::Vol::u_alpha", "nan"},
      {"renders::Vol::u_threshold", "0.20000 inf"},
      {"renders::Vol::u_rgb", "0.50000 -nan 0.50000"},
      {"renders::Vol::u_low", "0.50000 0.60000 0.70000 0.80000"},
      {"renders::Other::u_alpha", "-infinity"},
      {"renders1::Vol::u_alpha", "NaN"},
      {"renders1::Vol::u_brightness", "0.25000"},
  };
  for (const auto& [body, text] : stored) ASSERT_TRUE(db.PutString(Key(body), text)) << body;

  RenderSchemes schemes;
  Render& vol = *schemes.GetRender(0);
  {
    vxtest::LogCapture log;
    ASSERT_NO_THROW(schemes.LoadShaderSettings(project, 0));
    EXPECT_EQ(log.Count("is not a finite number"), 4) << log.Text();
    EXPECT_TRUE(log.Contains("The stored slider u_alpha of render Vol is not a finite number")) << log.Text();
    EXPECT_TRUE(log.Contains("The stored slider u_alpha of render Other is not a finite number"))
        << log.Text();
  }
  EXPECT_EQ(vol.FindFloatParameter("Alpha")->value, 0.5f);
  EXPECT_EQ(vol.FindVect2Parameter("Threshold")->value, glm::vec2(0.1f, 0.9f));
  EXPECT_EQ(vol.FindVect3Parameter("Brightness")->value, glm::vec3(1.0f));
  EXPECT_EQ(vol.FindVect4Parameter("Low")->value, glm::vec4(0.5f, 0.6f, 0.7f, 0.8f));
  EXPECT_EQ(schemes.GetRender(1)->FindFloatParameter("Alpha")->value, 0.25f);
  for (const float value : Sliders(schemes)) EXPECT_TRUE(std::isfinite(value));

  // One bad value: one line, and the value the slider had stays.
  schemes.GetRender(0)->FindFloatParameter("Alpha")->value = 0.75f;
  vxtest::LogCapture log;
  schemes.LoadShaderSettings(project, 1);
  EXPECT_EQ(log.Count("is not a finite number"), 1) << log.Text();
  EXPECT_EQ(vol.FindFloatParameter("Alpha")->value, 0.75f);
  EXPECT_NEAR(vol.FindFloatParameter("Brightness")->value, 0.25f, 1e-6f);
}

TEST_F(SchemeStateTest, KeysLongerThanAFormattingBufferRoundTrip) {
  ProjectIO::Project project = NewProject("Long");
  ProjectIO::DBAccessor db = project.GetDBAccessor();
  db.GetCurrentExperiment() = std::string(1100, 'e');
  RenderSchemes schemes;
  schemes.GetRender(0)->FindFloatParameter("Alpha")->value = 0.75f;
  schemes.ActivateRender(1, true);
  ASSERT_TRUE(schemes.SaveShaderSettings(project, 7));
  std::string stored;
  EXPECT_TRUE(db.Get((std::string(1100, 'e') + "::renders7::Vol::u_alpha").c_str(), stored));
  RenderSchemes loaded;
  loaded.LoadShaderSettings(project, 7);
  EXPECT_EQ(loaded.GetRender(0)->FindFloatParameter("Alpha")->value, 0.75f);
  EXPECT_EQ(loaded.GetCurrentRenderID(), 1);
  db.GetCurrentExperiment() = "default";
}

TEST_F(SchemeStateTest, SaveReportsARefusedWrite) {
  ProjectIO::Project project = NewProject("Refusing");
  project.GetDBAccessor().CloseDB();
  RenderSchemes schemes;
  vxtest::LogCapture log;
  EXPECT_FALSE(schemes.SaveShaderSettings(project, 0));
  EXPECT_TRUE(log.Contains("E: Render settings not saved: the project database refused activeRenderer.")) << log.Text();
}

TEST_F(SchemeStateTest, SerializeThenDeserializeKeepsTheStateAndMeetsTheSchema) {
  RenderSchemes schemes;
  Raster mine = Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(1, 4, 1));
  std::memset(mine.GetScanLinePtr(0, 0), 0x7f, mine.GetDataSize());
  std::string id = "mine";
  schemes.AddPalette(id, mine);
  ASSERT_EQ(schemes.GetCurrentPaletteID(), "mine");
  schemes.ActivateRender(1, true);
  schemes.GetRender(0)->EnableOption("B", true, true);
  schemes.GetRender(0)->EnableOption("G", true, true);
  schemes.GetRender(1)->EnableOption("X", true, true);
  schemes.GetRender(0)->FindVect4Parameter("Low")->value = glm::vec4(1e-7f, 1234567.8f, -0.000123456f, 2.0f / 3.0f);
  schemes.GetRender(0)->FindFloatParameter("Alpha")->value = 0.123456789f;
  schemes.GetRender(1)->FindFloatParameter("Alpha")->value = 98765.4321f;
  const std::vector<float> before = Sliders(schemes);
  const Json::Value document = schemes.Serialize();

  const std::string file = Home() + "/document.json";
  vxtest::WriteJson(file, document);
  EXPECT_ORACLE_OK(vxtest::RunOracle("schemestate.py", {"document", file}));

  for (const bool asText : {false, true}) {
    SCOPED_TRACE(asText ? "as text" : "as value");
    schemes.SetCurrentPalette(GetOldPalettes().at(2));
    schemes.GetRender(0)->EnableOption("B", false, true);
    schemes.GetRender(1)->EnableOption("X", false, true);
    // u_same is also a vec3 uniform, whose entry the document keeps.
    for (auto& p : schemes.GetRender(0)->GetFloatVect()) p.value = p.uniform == "u_same" ? p.value : 9.0f;
    schemes.GetRender(0)->FindVect4Parameter("Low")->value = glm::vec4(0.0f);
    schemes.GetRender(1)->FindFloatParameter("Alpha")->value = 0.0f;
    schemes.Deserialize(asText ? Json::Value(Json::writeString(Json::StreamWriterBuilder(), document)) : document);
    EXPECT_EQ(schemes.GetCurrentRenderID(), 1);
    EXPECT_EQ(schemes.GetCurrentPaletteID(), "mine");
    EXPECT_EQ(Options(*schemes.GetRender(0)), (std::set<std::string>{"B", "G"}));
    EXPECT_EQ(Options(*schemes.GetRender(1)), (std::set<std::string>{"X"}));
    ExpectNear(Sliders(schemes), before, SixDigits, "round trip");
  }
}

// A document restores its active render's own sliders and options, whatever
// render was active before: importing it after a document with another
// active render gives back the exported state in full.
TEST_F(SchemeStateTest, ADocumentRestoresItsActiveRendersOwnSlidersAndOptions) {
  RenderSchemes schemes;
  Render& vol = *schemes.GetRender(0);
  Render& other = *schemes.GetRender(1);
  vol.EnableOption("B", true, true);
  vol.FindFloatParameter("Alpha")->value = 0.75f;
  vol.FindVect3Parameter("Brightness")->value = glm::vec3(0.5f, 0.25f, 2.0f);
  other.EnableOption("X", true, true);
  other.FindFloatParameter("Alpha")->value = 0.125f;
  ASSERT_EQ(schemes.GetCurrentRenderID(), 0);
  const Json::Value look = schemes.Serialize();
  Json::Value elsewhere = look;
  elsewhere["ActiveRenderer"] = "Other";

  for (const bool asText : {false, true}) {
    SCOPED_TRACE(asText ? "as text" : "as value");
    schemes.Deserialize(elsewhere);
    ASSERT_EQ(schemes.GetCurrentRenderID(), 1);
    EXPECT_EQ(schemes.Serialize(), elsewhere);
    schemes.Deserialize(asText ? Json::Value(Json::writeString(Json::StreamWriterBuilder(), look)) : look);
    EXPECT_EQ(schemes.GetCurrentRenderID(), 0);
    EXPECT_EQ(schemes.Serialize(), look);
    EXPECT_EQ(vol.FindFloatParameter("Alpha")->value, 0.75f);
    EXPECT_EQ(Options(vol), (std::set<std::string>{"B"}));
    EXPECT_EQ(Options(other), (std::set<std::string>{"X"}));
  }

  // A document without the state of the render it activates switches to it
  // as the user does: the previous render's sliders and options come along.
  schemes.Deserialize(elsewhere);
  schemes.Deserialize(
      ParseJson(R"({"ActiveRenderer": "Vol", "Renders": {"Other": {"Sliders": {"u_alpha": "0.375"}}}})"));
  EXPECT_EQ(schemes.GetCurrentRenderID(), 0);
  EXPECT_EQ(vol.FindFloatParameter("Alpha")->value, 0.375f);
}

TEST_F(SchemeStateTest, NumbersAreFormattedAsStreamsAndToMapWriteThemWhateverTheLocale) {
  RenderSchemes schemes;
  Render& vol = *schemes.GetRender(0);
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous ? previous : "C";
  const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  struct Case {
    float value;
    const char* text;
    const char* map;
  };
  const Case cases[] = {
      {0.5f, "0.5", "0.50000"},           {100.0f, "100", "100.00000"}, {0.00001f, "1e-05", "0.00001"},
      {1234567.0f, "1.23457e+06", "1234567.00000"}, {-2.0f / 3.0f, "-0.666667", "-0.66667"},
  };
  for (const Case& c : cases) {
    vol.FindFloatParameter("Alpha")->value = c.value;
    EXPECT_EQ(vol.Serialize()["u_alpha"].asString(), c.text);
    EXPECT_EQ(vol.ToMap().at("u_alpha"), c.map);
  }
  vol.FindVect2Parameter("Threshold")->value = glm::vec2(0.25f, 1.0f);
  EXPECT_EQ(vol.Serialize()["u_threshold"].asString(), "0.25 1");
  // u_same is float, vec2 and vec3: the later kind wins the entry.
  EXPECT_EQ(vol.ToMap().at("u_same"), "2.00000 2.00000 2.00000");
  EXPECT_EQ(vol.ToMap().at("u_threshold"), "0.25000 1.00000");
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!comma) GTEST_LOG_(INFO) << "no de_DE locale: formatting checked in the C locale only";
}

TEST_F(SchemeStateTest, DeserializeCasesOfPaletteOptionsSlidersAndRender) {
  const std::string builtIn3 = GetOldPalettes().at(3);
  struct Case {
    const char* name;
    const char* document;
    std::function<void(RenderSchemes&)> check;
    const char* log = nullptr;
  };
  const std::vector<Case> cases = {
      {"a palette number selects the built-in palette", R"({"Palette": 3})",
       [&](RenderSchemes& r) {
         EXPECT_EQ(r.GetCurrentPaletteID(), builtIn3);
         const std::shared_ptr<QX::Texture> texture = GetPalettes().at(builtIn3);
         EXPECT_EQ(r.GetRaster().GetSize(), glm::ivec3(texture->GetWidth(), texture->GetHeight(), 1));
       }},
      {"an empty palette id clears it", R"({"Palette": ""})",
       [](RenderSchemes& r) { EXPECT_EQ(r.GetCurrentPaletteID(), ""); }},
      {"no palette member leaves it", R"({"ActiveRenderer": "Vol"})",
       [](RenderSchemes& r) { EXPECT_EQ(r.GetCurrentPaletteID(), GetOldPalettes().at(1)); }},
      {"an unknown number keeps the palette", R"({"Palette": 99})",
       [](RenderSchemes& r) { EXPECT_EQ(r.GetCurrentPaletteID(), GetOldPalettes().at(1)); }, "Palette number 99"},
      {"an unknown id keeps the palette", R"({"Palette": "12"})",
       [](RenderSchemes& r) { EXPECT_EQ(r.GetCurrentPaletteID(), GetOldPalettes().at(1)); }, "Palette 12 is not"},
      {"transfer binds the table on unit 5", R"({"Palette": "transfer"})",
       [](RenderSchemes& r) {
         EXPECT_EQ(r.GetCurrentPaletteID(), "transfer");
         glActiveTexture(GL_TEXTURE5);
         GLint bound = 0;
         glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
         glBindTexture(GL_TEXTURE_2D, 0);
         glActiveTexture(GL_TEXTURE0);
         glDisable(GL_BLEND);
         EXPECT_NE(bound, 0);
       }},
      {"options naming no variant keep the active one",
       R"({"Renders": {"Vol": {"EnabledOptions": ["B", "COLORRGB"], "Sliders": {}}}})",
       [](RenderSchemes& r) { EXPECT_EQ(Options(*r.GetRender(0)), (std::set<std::string>{"G"})); }},
      {"options naming a variant select it", R"({"Renders": {"Vol": {"EnabledOptions": ["B"]}}})",
       [](RenderSchemes& r) { EXPECT_EQ(Options(*r.GetRender(0)), (std::set<std::string>{"B"})); }},
      {"two numbers set the vec2 sliders of the uniform",
       R"({"ActiveRenderer": "Other", "Renders": {"Vol": {"Sliders": {"u_same": "0.1 0.9", "u_alpha": 0.375}}}})",
       [](RenderSchemes& r) {
         EXPECT_EQ(r.GetRender(0)->FindVect2Parameter("Pair")->value, glm::vec2(0.1f, 0.9f));
         EXPECT_EQ(r.GetRender(0)->FindFloatParameter("Same")->value, 1.0f);
         EXPECT_EQ(r.GetRender(0)->FindFloatParameter("Alpha")->value, 0.375f);
       }},
      {"unparsable slider numbers read 0",
       R"({"ActiveRenderer": "Other", "Renders": {"Vol": {"Sliders": {"u_alpha": "abc"}}}})",
       [](RenderSchemes& r) { EXPECT_EQ(r.GetRender(0)->FindFloatParameter("Alpha")->value, 0.0f); }},
      {"an unknown render activates render 0", R"({"ActiveRenderer": "Gone"})",
       [](RenderSchemes& r) { EXPECT_EQ(r.GetCurrentRenderID(), 0); }},
      {"the named render is activated", R"({"ActiveRenderer": "Other"})",
       [](RenderSchemes& r) { EXPECT_EQ(r.GetCurrentRenderID(), 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderSchemes schemes;
    schemes.SetCurrentPalette(GetOldPalettes().at(1));
    schemes.GetRender(0)->EnableOption("G", true, true);
    schemes.ActivateRender(1, true);
    vxtest::LogCapture log;
    schemes.Deserialize(ParseJson(c.document));
    c.check(schemes);
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
}

TEST_F(SchemeStateTest, HostileDocumentsAreRefusedWholeBeforeAnythingChanges) {
  // Each has members that would apply before the bad one.
  const char* const refused[] = {
      R"([1, 2])",
      R"("\"just a string\"")",
      R"({"Palette": "transfer", "ActiveRenderer": 5})",
      R"({"Palette": true})",
      R"({"Palette": 1.5})",
      R"({"Palette": 1e300})",
      R"({"Palette": [3]})",
      R"({"Palette": "transfer", "Renders": []})",
      R"({"Palette": "transfer", "Renders": {"Other": {"EnabledOptions": ["X"]}, "Vol": 1}})",
      R"({"Palette": "transfer", "Renders": {"Vol": {"Sliders": []}}})",
      R"({"Palette": "transfer", "Renders": {"Vol": {"EnabledOptions": "B"}}})",
      R"({"Palette": "transfer", "Renders": {"Vol": {"EnabledOptions": [1]}}})",
      R"({"Palette": "transfer", "Renders": {"Other": {"Sliders": {"u_alpha": "0.9"}}, "Vol": {"Sliders": {"u_alpha": "nan"}}}})",
  };
  const char* const refusedSliders[] = {
      R"([])",
      R"("0.5")",
      R"({"u_alpha": "0.9", "u_low": [1, 2, 3, 4]})",
      R"({"u_alpha": "0.9", "u_rgb": {"x": 1}})",
      R"({"u_alpha": "0.9", "u_low": true})",
      R"({"u_alpha": "0.9", "u_low": "1 2 nan 4"})",
      R"({"u_alpha": "0.9", "u_rgb": "inf 0 0"})",
      R"({"u_alpha": "0.9", "u_threshold": "0.5 1e999"})",
      R"({"u_alpha": "0.9", "u_threshold": 1e300})",
  };
  RenderSchemes schemes;
  schemes.SetCurrentPalette(GetOldPalettes().at(1));
  schemes.ActivateRender(1, true);
  const Json::Value state = schemes.Serialize();
  for (const char* document : refused) {
    SCOPED_TRACE(document);
    const Json::Value value = ParseJson(document);
    EXPECT_THROW(schemes.Deserialize(value), Json::LogicError);
    EXPECT_EQ(schemes.Serialize(), state);
  }
  for (const char* sliders : refusedSliders) {
    SCOPED_TRACE(sliders);
    EXPECT_THROW(schemes.GetRender(0)->Deserialize(ParseJson(sliders)), Json::LogicError);
    Json::Value document = ParseJson(R"({"Palette": "transfer", "Renders": {"Vol": {}}})");
    document["Renders"]["Vol"]["Sliders"] = ParseJson(sliders);
    EXPECT_THROW(schemes.Deserialize(document), Json::LogicError);
    EXPECT_EQ(schemes.Serialize(), state);
  }
  // Text that is no JSON changes nothing either (it would activate render 0).
  for (const char* text : {"{not json", "", "{\"Palette\": 3"}) {
    vxtest::LogCapture log;
    schemes.Deserialize(Json::Value(text));
    EXPECT_EQ(schemes.Serialize(), state) << text;
    EXPECT_TRUE(log.Contains("Render settings not applied: the text is no JSON")) << log.Text();
  }
}

TEST_F(SchemeStateTest, ToggleIntensityByChannelSharesTheSlidersUnlessANarrationPlays) {
  Core core(glm::ivec2(72, 72));
  ASSERT_NE(core.GetMultiplayerClient(), nullptr);
  ASSERT_NE(core.GetNarrationPlayer(), nullptr);
  StateSync::LargeRecordStore& records = core.GetWorldState()->GetLargeRecordStore();
  const auto record = [&](int section) {
    std::string text;
    records.Read(section, text);
    return text;
  };

  RenderSchemes schemes;
  Render& vol = *schemes.GetRender(0);
  vol.FindFloatParameter("Brightness")->value = 0.75f;
  vol.FindFloatParameter("Brightness  Ch. 4")->value = 1.5f;
  vol.FindVect3Parameter("Brightness")->value = glm::vec3(0.2f, 0.4f, 0.6f);
  vol.SaveSliderValue(3);
  vol.EnableOption("COLORRGB", true, true);
  ASSERT_TRUE(vol.IsOptionEnabled("COLORRGB"));

  vol.ToggleIntensityByChannel(1, false, &core);
  EXPECT_EQ(vol.FindVect3Parameter("Brightness")->value, glm::vec3(0.2f, -19.0f, 0.6f));
  EXPECT_EQ(vol.FindFloatParameter("Brightness")->value, 0.75f);
  const std::string shared = record(StateSync::LargeRecordStore::SHADER_UNIFORMS);
  EXPECT_EQ(shared.rfind("{\n\t\"u_", 0), 0u) << shared;
  EXPECT_EQ(ParseJson(shared), vol.Serialize());
  const std::string file = Home() + "/sliders.json";
  vxtest::WriteFile(file, shared);
  const vxtest::ProcessResult loaded = vxtest::RunOracle("schemestate.py", {"sliders", file});
  ASSERT_ORACLE_OK(loaded);
  EXPECT_NE(loaded.output.find("\"u_rgb\":\"0.2 -19 0.6\""), std::string::npos) << loaded.output;
  EXPECT_EQ(record(StateSync::LargeRecordStore::ATTACHED_SHADER_UNIFORMS), "");

  // Channels from 3 on are the fourth channel's float slider; show brings back the remembered value.
  vol.ToggleIntensityByChannel(7, false, &core);
  EXPECT_EQ(vol.FindFloatParameter("Brightness  Ch. 4")->value, -19.0f);
  vol.ToggleIntensityByChannel(3, true, &core);
  EXPECT_EQ(vol.FindFloatParameter("Brightness  Ch. 4")->value, 1.5f);
  vol.ToggleIntensityByChannel(-1, false, &core);
  EXPECT_EQ(vol.FindVect3Parameter("Brightness")->value, glm::vec3(0.2f, -19.0f, 0.6f));

  // While a narration plays nothing is shared.
  const std::string before = record(StateSync::LargeRecordStore::SHADER_UNIFORMS);
  core.GetNarrationPlayer()->SetState(NarrationPlayer::Playing);
  vol.ToggleIntensityByChannel(2, false, &core);
  EXPECT_EQ(vol.FindVect3Parameter("Brightness")->value.z, -19.0f);
  EXPECT_EQ(record(StateSync::LargeRecordStore::SHADER_UNIFORMS), before);
  core.GetNarrationPlayer()->SetState(NarrationPlayer::Paused);

  // The attached project, when current, shares its own record and gets the
  // histogram requests while the tablet is shown.
  auto* attached = new VoxelProject(&core, true);
  core.SetAttachedProject(attached);
  attached->SetIsCurrent(true);
  core.GetTablet()->SetIsShown(true);
  vol.EnableOption("COLORRGB", false, true);
  vol.ToggleIntensityByChannel(0, false, &core);
  EXPECT_EQ(vol.FindFloatParameter("Brightness")->value, -19.0f);
  EXPECT_EQ(record(StateSync::LargeRecordStore::SHADER_UNIFORMS), before);
  EXPECT_EQ(ParseJson(record(StateSync::LargeRecordStore::ATTACHED_SHADER_UNIFORMS)), vol.Serialize());
  EXPECT_TRUE(attached->GetOctree()->GetIsHistogramPending());
  core.SetAttachedProject(nullptr);
}

}  // namespace
