/*
 * Follows a scheme file from XML to running shaders: which option combinations become variants,
 * when their programs are built, and what values reach the uniforms. Opening a file fills a shared
 * catalogue of renders. Each RenderSchemes object made after that copies it, sharing the programs
 * but keeping its own sliders, options and current render. The fixture writes a small scheme file
 * with matching shaders, and tests call Open before making a project. Uniforms are read back from
 * GL, so the checks cover what was uploaded and not only what was stored.
 */
#include "foundation/voxels/renderschemes/renderschemes.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "foundation/voxels/renderschemes/schemefixture.h"
#include "projectfileio/dbaccessor.h"
#include "projectfileio/projectio.h"
#include "support/logcapture.h"

namespace {

using Render = RenderSchemes::Render;
namespace fs = std::filesystem;

// Four small renders, each there for a purpose. Alpha has a rule that names an option, a slider
// used by one variant family ("OnlyA") and one whose uniform does not exist ("Unused"). Beta puts
// a float slider on a vec2 uniform. Gamma has no options of its own. Delta's rule names the define
// DDEF instead of the option name Dname. The global option G joins the options of each render.
const char* const kSchemes = R"(<?xml version="1.0"?>
<schemes>
  <global_option name="G" defines="G"/>
  <render name="Alpha" vshader="tst" fshader="tst_alpha">
    <parameter type="float" name="Brightness" uniform="u_brightness" logScale="true" min="-4" max="4" default="2"/>
    <parameter type="float" name="OnlyA" uniform="u_onlyA" default="0.25"/>
    <parameter type="float" name="Unused" uniform="u_missing" default="3"/>
    <parameter type="vec2" name="Threshold" uniform="u_threshold" default="0.1 0.9"/>
    <parameter type="vec3" name="Brightness" uniform="u_rgb" default="0.5 0.25 0.125"/>
    <parameter type="vec4" name="RGBA Threshold Low" uniform="u_low" default="0.1 0.2 0.3 0.4"/>
    <option name="A" defines="A"/>
    <option name="B" defines="B"/>
    <option_rule condition="A"><inactive name="B"/></option_rule>
  </render>
  <render name="Beta" vshader="tst" fshader="tst_beta">
    <parameter type="float" name="Brightness" uniform="u_brightness" default="0.5"/>
    <parameter type="float" name="Wrong kind" uniform="u_threshold" default="1"/>
    <parameter type="vec2" name="Threshold" uniform="u_threshold" default="0 1"/>
    <parameter type="vec3" name="Brightness" uniform="u_rgb" default="1 1 1"/>
    <option name="A" defines="A"/>
    <option name="COLORRGB" defines="COLORRGB"/>
  </render>
  <render name="Gamma" vshader="tst" fshader="tst_gamma"/>
  <render name="Delta" vshader="tst" fshader="tst_delta">
    <defaultDefines list="-D"/>
    <option name="Dname" defines="DDEF"/>
    <option name="E" defines="E"/>
    <option_rule condition="DDEF"><inactive name="E"/></option_rule>
  </render>
</schemes>
)";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

// Reduces a variant to its set of option names, so tests can compare combinations without regard
// to order.
std::set<std::string> Keys(const Render::Variant& variant) {
  std::set<std::string> keys;
  for (const auto& [name, option] : variant.options) keys.insert(name);
  return keys;
}

class RenderSchemesTest : public vxtest::SchemeTest {
 protected:
  void SetUp() override {
    SchemeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Maps each render to the base name of its fragment shader, which must match the fshader
    // attributes in kSchemes.
    const std::map<std::string, std::string> shaders = {
        {"Alpha", "tst_alpha"}, {"Beta", "tst_beta"}, {"Gamma", "tst_gamma"}, {"Delta", "tst_delta"}};
    m_expected = WriteVariantShaders(
        "shaders/TestSchemes.xml", kSchemes, "tst", shaders, [](const std::string&, const std::string& suffix) {
          // The added dash makes the last option end like the others: "-A" becomes "-A-" and
          // matches, while a longer name that merely starts with A does not.
          const bool a = (suffix + "-").find("-A-") != std::string::npos;
          // The output adds in each declared uniform because GL drops unused ones at link time,
          // and a dropped uniform has no location to upload to or read from. Only variants with A
          // declare u_onlyA, which the status checks rely on.
          return std::string("#version 450 compatibility\n"
                             "uniform float u_brightness;\nuniform vec2 u_threshold;\nuniform vec3 u_rgb;\n"
                             "uniform vec4 u_low;\n") +
                 (a ? "uniform float u_onlyA;\n" : "") +
                 "out vec4 o_color;\nvoid main() {\n  o_color = vec4(u_brightness, u_threshold.x + "
                 "u_threshold.y, u_rgb.x + u_rgb.y + u_rgb.z, dot(u_low, vec4(1.0))" +
                 (a ? " + u_onlyA" : "") + ");\n}\n";
        });
    // A fatal assertion in the helper ends only the helper, so this stops the set-up after a
    // shader file could not be written.
    ASSERT_FALSE(HasFailure());
  }

  // Left to each test instead of SetUp, so that a test can start its log capture first or open
  // another file.
  void Open() { RenderSchemes::OpenSchemeFile("shaders/TestSchemes.xml"); }

  std::vector<std::string> m_expected;  // "render|suffix" in compile order
};

TEST_F(RenderSchemesTest, CompilesTheAllowedVariantsInOrderWithTheirLogLines) {
  vxtest::LogCapture log;
  Open();
  // All renders are read before the first one is compiled, so these lines come ahead of the
  // compile lines.
  std::vector<std::string> expected = {"I: Reading SchemeFile: shaders/TestSchemes.xml", "I: loading: renderArray",
                                       "I: render: Alpha",  "I: render: Beta", "I: render: Gamma", "I: render: Delta"};
  std::string previous;
  const std::map<std::string, std::string> compiling = {{"Alpha", "I: Compiling tst tst_alpha"},
                                                        {"Beta", "I: Compiling tst tst_beta"},
                                                        {"Gamma", "I: Compiling tst tst_gamma"},
                                                        {"Delta", "I: Compiling tst tst_delta"}};
  for (const std::string& line : m_expected) {
    const std::string render = line.substr(0, line.find('|'));
    // The compile line appears once per render, when the name before the bar changes. Each variant
    // then adds its own line with the suffix after the bar.
    if (render != previous) expected.push_back(compiling.at(render));
    previous = render;
    expected.push_back("I: Variant " + line.substr(line.find('|') + 1));
  }
  std::vector<std::string> logged;
  for (const std::string& line : Lines(log.Text())) {
    for (const char* start : {"I: Reading", "I: loading", "I: render:", "I: Compiling", "I: Variant"}) {
      // rfind with position 0 is a prefix test. It drops unrelated log lines, so the comparison
      // covers just these five kinds and their order.
      if (line.rfind(start, 0) == 0) logged.push_back(line);
    }
  }
  EXPECT_EQ(logged, expected);
  EXPECT_FALSE(log.Contains("E: ")) << log.Text();

  std::vector<Render>& renders = RenderSchemes::GetRenders();
  ASSERT_EQ(renders.size(), 4u);
  // Three options give 8 combinations. Alpha loses the two holding both A and B, leaving 6; Beta
  // has no rule and keeps 8; Gamma has only G, so 2; Delta loses the two holding both Dname and E,
  // leaving 6.
  const std::vector<int> counts = {6, 8, 2, 6};
  for (size_t i = 0; i < renders.size(); ++i) {
    ASSERT_EQ(renders[i].GetVariantCount(), counts[i]) << renders[i].GetName();
    for (int v = 0; v < renders[i].GetVariantCount(); ++v) EXPECT_TRUE(renders[i].GetVariant(v).shader.IsLinked());
    EXPECT_EQ(renders[i].GetActiveVariant(), 0);
  }
  using Set = std::set<std::string>;
  // The position in this list is the variant index. Index 0 has no options and is the one active
  // after loading; the combinations with G follow those without it.
  const std::vector<Set> alpha = {{}, {"A"}, {"B"}, {"G"}, {"A", "G"}, {"B", "G"}};
  for (size_t v = 0; v < alpha.size(); ++v) EXPECT_EQ(Keys(renders[0].GetVariant(static_cast<int>(v))), alpha[v]);
  // The rule of Delta is found by the option's defines when compiling.
  for (int v = 0; v < renders[3].GetVariantCount(); ++v) {
    const Set keys = Keys(renders[3].GetVariant(v));
    EXPECT_FALSE(keys.count("Dname") && keys.count("E"));
  }
  // Colour maps were loaded last.
  EXPECT_EQ(GetOldPalettes().size(), 16u);
}

TEST_F(RenderSchemesTest, MissingFileIsLoggedAndNothingIsRead) {
  vxtest::LogCapture log;
  RenderSchemes::OpenSchemeFile("shaders/Nope.xml");
  EXPECT_TRUE(log.Contains("I: Reading SchemeFile: shaders/Nope.xml\nE: Missing file: shaders/Nope.xml\nFile:"))
      << log.Text();
  EXPECT_TRUE(RenderSchemes::GetRenders().empty());
  // Colour maps are loaded after the renders, so a file that cannot be read leaves the palette
  // tables empty too.
  EXPECT_TRUE(GetPalettes().empty());
  const RenderSchemes empty;
  EXPECT_EQ(empty.GetRenderCount(), 0);

  // An empty file exists but has no root element, which takes a different error path from a
  // missing one and ends with the same empty tables.
  WriteResource("shaders/Empty.xml", "");
  log.Clear();
  RenderSchemes::OpenSchemeFile("shaders/Empty.xml");
  EXPECT_TRUE(log.Contains("E: No root node in document!\nFile:")) << log.Text();
  EXPECT_TRUE(GetPalettes().empty());
}

TEST_F(RenderSchemesTest, ProjectsShareProgramsButKeepTheirOwnState) {
  Open();
  RenderSchemes first;
  RenderSchemes second;
  ASSERT_EQ(first.GetRenderCount(), 4);
  for (int r = 0; r < 4; ++r) {
    for (int v = 0; v < first.GetRender(r)->GetVariantCount(); ++v) {
      // The catalogue's program is the reference. Equal GL names in both projects show that
      // copying a render does not build its shaders again.
      const uint32_t program = RenderSchemes::GetRenders()[r].GetVariant(v).shader.GetProgram();
      EXPECT_EQ(first.GetRender(r)->GetVariant(v).shader.GetProgram(), program);
      EXPECT_EQ(second.GetRender(r)->GetVariant(v).shader.GetProgram(), program);
    }
  }
  EXPECT_EQ(first.GetCurrentRenderID(), 0);
  EXPECT_EQ(first.GetCurrentPaletteID(), "");

  // A slider and an option are changed in one project, then looked for in the other project and in
  // the catalogue. Finding them there would mean that copies share more than programs.
  first.GetRender(0)->FindFloatParameter("OnlyA")->value = 0.75f;
  first.GetRender(0)->EnableOption("A", true, true);
  EXPECT_TRUE(first.GetRender(0)->IsOptionEnabled("A"));
  EXPECT_FALSE(second.GetRender(0)->IsOptionEnabled("A"));
  EXPECT_FALSE(RenderSchemes::GetRenders()[0].IsOptionEnabled("A"));
  EXPECT_EQ(second.GetRender(0)->FindFloatParameter("OnlyA")->value, 0.25f);
  EXPECT_EQ(RenderSchemes::GetRenders()[0].FindFloatParameter("OnlyA")->value, 0.25f);
  // A project made later still starts from the catalogue.
  RenderSchemes third;
  EXPECT_FALSE(third.GetRender(0)->IsOptionEnabled("A"));
}

// A variant's program is built when first used, from the sources read when
// the file was opened, and a program built through one project serves the
// catalogue and every other copy.
TEST_F(RenderSchemesTest, ProgramsAreBuiltOnFirstUseFromTheSourcesReadAtOpening) {
  Open();
  // Changed on disk after opening: a build from this text would not link.
  WriteResource("shaders/DVR/tst_alpha-A.fs", "#version 450 compatibility\nbroken\n");
  RenderSchemes first;
  RenderSchemes second;
  Render& alpha = *first.GetRender(0);
  vxtest::LogCapture log;
  alpha.EnableOption("A", true, true);
  // Makes sure that the variant with the rewritten shader file is the active one; otherwise the
  // link check below would prove nothing.
  ASSERT_EQ(Keys(alpha.GetVariant(alpha.GetActiveVariant())), std::set<std::string>{"A"});
  const QX::Shader* shader = alpha.GetShader();
  ASSERT_NE(shader, nullptr);
  EXPECT_TRUE(shader->IsLinked());
  // The broken text on disk would log "not linked", so its absence shows that the build used the
  // source read at opening.
  EXPECT_FALSE(log.Contains("not linked")) << log.Text();
  EXPECT_NE(shader->GetProgram(), QX::Shader::kNoProgram);
  const int variant = alpha.GetActiveVariant();
  // The program was built through the first project. The same name in the catalogue and in the
  // second project shows that they share the result.
  EXPECT_EQ(RenderSchemes::GetRenders()[0].GetVariant(variant).shader.GetProgram(), shader->GetProgram());
  EXPECT_EQ(second.GetRender(0)->GetVariant(variant).shader.GetProgram(), shader->GetProgram());
  // Opening again reads the files again.
  log.Clear();
  Open();
  // Made after the second opening, so it copies the new catalogue, whose source for this variant
  // is the broken one.
  RenderSchemes third;
  third.GetRender(0)->EnableOption("A", true, true);
  EXPECT_FALSE(third.GetRender(0)->GetShader()->IsLinked());
  EXPECT_TRUE(log.Contains("not linked")) << log.Text();
}

TEST_F(RenderSchemesTest, OptionsFollowTheirRulesAndVariants) {
  Open();
  RenderSchemes project;
  Render& alpha = *project.GetRender(0);
  using Set = std::set<std::string>;
  // Steps run in sequence on one render, each starting from the set the previous one left. "after"
  // is the exact set of enabled options expected.
  struct Step {
    const char* name;
    bool enable;
    bool rules;
    Set after;
  };
  const Step steps[] = {
      {"B", true, true, {"B"}},
      {"A", true, false, {"B"}},  // {A, B} has no variant and rules are not asked for
      {"A", true, true, {"A"}},   // the rule of A switches B off first
      {"G", true, true, {"A", "G"}},
      {"B", true, false, {"A", "G"}},
      {"Zed", true, false, {"A", "G"}},  // unknown option: no variant
      {"Zed", false, true, {"A", "G"}},
      {"A", false, true, {"G"}},
  };
  for (const Step& step : steps) {
    alpha.EnableOption(step.name, step.enable, step.rules);
    EXPECT_EQ(Keys(alpha.GetVariant(alpha.GetActiveVariant())), step.after) << step.name;
    // IsOptionEnabled has to agree with the active variant for each name, including "Zed", which
    // no variant contains.
    for (const char* name : {"A", "B", "G", "Zed"}) EXPECT_EQ(alpha.IsOptionEnabled(name), step.after.count(name) != 0);
  }

  // A rule found by defines only constrains compilation: with E on, Dname
  // cannot come on, with or without rules.
  Render& delta = *project.GetRender(3);
  // With E on, adding Dname asks for {Dname, E}, which was never compiled. Run-time rules look for
  // the option name and find none for Dname, so E is not switched off and the request has no
  // effect.
  delta.EnableOption("E", true, true);
  delta.EnableOption("Dname", true, true);
  EXPECT_EQ(Keys(delta.GetVariant(delta.GetActiveVariant())), Set{"E"});

  // Out-of-range variant indices are refused with a warning.
  vxtest::LogCapture log;
  const int active = alpha.GetActiveVariant();
  // Alpha's valid indices are 0 to 5, so these are the nearest invalid ones on each side.
  alpha.SetActiveVariant(-1);
  alpha.SetActiveVariant(6);
  EXPECT_EQ(alpha.GetActiveVariant(), active);
  EXPECT_TRUE(log.Contains("W: Attempt to set active variant to -1 ignored; only 6 variants exist for current shader.\n"
                           "File:"))
      << log.Text();
  EXPECT_TRUE(log.Contains("W: Attempt to set active variant to 6 ignored; only 6 variants exist"));
  alpha.SetActiveVariant(2);
  EXPECT_EQ(Keys(alpha.GetVariant(alpha.GetActiveVariant())), Set{"B"});

  // Reloaded without the global options, the render has fewer variants: an
  // active index past them falls back to the first, and options still switch.
  alpha.SetActiveVariant(alpha.GetVariantCount() - 1);
  alpha.Reload({});
  ASSERT_GT(alpha.GetVariantCount(), 0);
  EXPECT_LT(alpha.GetActiveVariant(), alpha.GetVariantCount());
  alpha.EnableOption("B", true, true);
  EXPECT_TRUE(alpha.IsOptionEnabled("B"));
}

// The values of a float uniform of the render's current program; -99 for
// each when the program has no such uniform.
std::vector<float> UniformValues(Render& render, const char* name, int count) {
  const GLuint program = render.GetShader()->GetProgram();
  const GLint location = glGetUniformLocation(program, name);
  std::vector<float> values(static_cast<size_t>(count), -99.0f);
  // glGetUniformfv writes the whole uniform, so count must be at least its number of components: 2
  // for a vec2, 4 for a vec4.
  if (location != -1) glGetUniformfv(program, location, values.data());
  return values;
}

TEST_F(RenderSchemesTest, ApplyUploadsEffectiveValuesAndStatusFollowsTheProgram) {
  Open();
  RenderSchemes project;
  Render& alpha = *project.GetRender(0);
  const auto uniform = [&](const char* name, int count) { return UniformValues(alpha, name, count); };

  project.ApplyCurrentRender();
  EXPECT_EQ(QX::Shader::s_currentProgram, alpha.GetShader()->GetProgram());
  // The scheme file gives the default as an effective value. The slider is logarithmic, so it
  // stores log(2), about 0.693, and exp brings back 2 with a little rounding, hence the tolerance.
  EXPECT_NEAR(uniform("u_brightness", 1)[0], 2.0f, 1e-5f);
  EXPECT_FLOAT_EQ(uniform("u_brightness", 1)[0], alpha.FindFloatParameter("Brightness")->GetValue());
  EXPECT_EQ(uniform("u_threshold", 2), (std::vector<float>{0.1f, 0.9f}));
  EXPECT_EQ(uniform("u_rgb", 3), (std::vector<float>{0.5f, 0.25f, 0.125f}));
  EXPECT_EQ(uniform("u_low", 4), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
  // status tells whether the active program has a matching uniform. Variant 0 was built without A,
  // so u_onlyA is not in it, and no variant has u_missing.
  EXPECT_FALSE(alpha.FindFloatParameter("OnlyA")->status);
  EXPECT_FALSE(alpha.FindFloatParameter("Unused")->status);
  EXPECT_TRUE(alpha.FindFloatParameter("Brightness")->status);
  EXPECT_TRUE(alpha.FindVect2Parameter("Threshold")->status);

  // A variant whose program uses u_onlyA marks and receives it.
  alpha.EnableOption("A", true, true);
  // Four different values in reverse order, so a swapped component or a leftover upload of the
  // defaults would be noticed.
  alpha.FindVect4Parameter("RGBA Threshold Low")->value = glm::vec4(4, 3, 2, 1);
  project.ApplyCurrentRender();
  EXPECT_TRUE(alpha.FindFloatParameter("OnlyA")->status);
  EXPECT_EQ(uniform("u_onlyA", 1)[0], 0.25f);
  EXPECT_EQ(uniform("u_low", 4), (std::vector<float>{4, 3, 2, 1}));

  // status needs the uniform's kind too.
  Render& beta = *project.GetRender(1);
  beta.ActivateVariant();
  EXPECT_TRUE(beta.FindVect2Parameter("Threshold")->status);
  // This slider and "Threshold" share the uniform u_threshold, which is a vec2, so the float
  // slider stays unmarked.
  EXPECT_FALSE(beta.FindFloatParameter("Wrong kind")->status);
  beta.ResetParametersStatus();
  EXPECT_FALSE(beta.FindVect2Parameter("Threshold")->status);
  // No slider has the kind GL_INT, so a matching name alone marks nothing. With GL_FLOAT the float
  // slider on that name is marked.
  beta.SetParametersStatusIfName("u_threshold", GL_INT);
  EXPECT_FALSE(beta.FindVect2Parameter("Threshold")->status);
  beta.SetParametersStatusIfName("u_threshold", GL_FLOAT);
  EXPECT_TRUE(beta.FindFloatParameter("Wrong kind")->status);
}

// Stored slider texts "nan" and "inf" are refused on load, and a value that
// is not a finite number however it got in is never uploaded: the program
// keeps the finite value it had.
TEST_F(RenderSchemesTest, NoNanOrInfiniteSliderReachesTheProgram) {
  Open();
  const fs::path root = fs::path(Home()) / "projects";
  fs::create_directories(root);
  ProjectIO::Project stored = ProjectIO::CreateProject(root, "NotANumber");
  ProjectIO::DBAccessor db = stored.GetDBAccessor();
  ASSERT_TRUE(db.IsOpen());
  // Keys consist of a settings group, then "renders", the render's name and the uniform's name.
  // The uniform's name, not the slider's, selects the value.
  ASSERT_TRUE(db.PutString("default::activeRenderer", "Alpha"));
  ASSERT_TRUE(db.PutString("default::renders::Alpha::u_brightness", "nan"));
  // In this text and the next only one component is not finite, which tests whether the rest of
  // the vector is still taken.
  ASSERT_TRUE(db.PutString("default::renders::Alpha::u_threshold", "inf 0.50000"));
  ASSERT_TRUE(db.PutString("default::renders::Alpha::u_rgb", "0.10000 0.20000 -inf"));
  ASSERT_TRUE(db.PutString("default::renders::Alpha::u_low", "1.00000 2.00000 3.00000 4.00000"));

  RenderSchemes project;
  Render& alpha = *project.GetRender(0);
  const auto uniform = [&](const char* name, int count) { return UniformValues(alpha, name, count); };
  const auto allFinite = [](const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
  };
  {
    // The inner scope ends the log capture before anything is applied, so only messages from
    // loading are counted.
    vxtest::LogCapture log;
    project.LoadShaderSettings(stored, 0);
    // One message for each refused slider, not for each component; u_low is valid and adds none.
    EXPECT_EQ(log.Count("is not a finite number"), 3) << log.Text();
  }
  project.ApplyCurrentRender();
  EXPECT_NEAR(uniform("u_brightness", 1)[0], 2.0f, 1e-5f);  // its default
  EXPECT_EQ(uniform("u_threshold", 2), (std::vector<float>{0.1f, 0.9f}));
  // The stored 0.1 and 0.2 were finite but are not used: a vector with one bad component is
  // refused whole and keeps its default.
  EXPECT_EQ(uniform("u_rgb", 3), (std::vector<float>{0.5f, 0.25f, 0.125f}));
  EXPECT_EQ(uniform("u_low", 4), (std::vector<float>{1, 2, 3, 4}));

  // Set directly (a host, a parameter range): not uploaded.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Writing to value directly skips the check made on loading, so only the check at upload can
  // hold these back.
  alpha.FindFloatParameter("Brightness")->value = nan;
  alpha.FindVect2Parameter("Threshold")->value = glm::vec2(0.5f, std::numeric_limits<float>::infinity());
  alpha.FindVect3Parameter("Brightness")->value = glm::vec3(nan);
  alpha.FindVect4Parameter("RGBA Threshold Low")->value = glm::vec4(0.5f, 0.5f, nan, 0.5f);
  project.ApplyCurrentRender();
  for (const auto& [name, count] : std::vector<std::pair<const char*, int>>{
           {"u_brightness", 1}, {"u_threshold", 2}, {"u_rgb", 3}, {"u_low", 4}}) {
    EXPECT_TRUE(allFinite(uniform(name, count))) << name;
  }
  // Three of the four new components were finite, yet the program still has the loaded vector, so
  // an upload is all or nothing too.
  EXPECT_EQ(uniform("u_low", 4), (std::vector<float>{1, 2, 3, 4}));
  stored.Close();
}

TEST_F(RenderSchemesTest, ChannelMemoryReadsTheChannelSlidersWhenColorRGBIsOn) {
  Open();
  RenderSchemes project;
  Render& beta = *project.GetRender(1);
  // The three components differ from each other and from the float's 0.5, so the value saved for
  // channel 0 shows which slider it came from.
  beta.FindVect3Parameter("Brightness")->value = glm::vec3(0.3f, 0.6f, 0.9f);
  beta.SaveSliderValue(0);
  EXPECT_EQ(beta.GetSliderValues().x, 0.5f);  // the float "Brightness"
  beta.EnableOption("COLORRGB", true, true);
  ASSERT_TRUE(beta.IsOptionEnabled("COLORRGB"));
  beta.SaveSliderValue(0);
  EXPECT_EQ(beta.GetSliderValues().x, 0.3f);  // component 0 of the vec3
}

TEST_F(RenderSchemesTest, ActivateRenderCarriesSlidersAndOptionsOver) {
  Open();
  RenderSchemes project;
  Render& alpha = *project.GetRender(0);
  Render& beta = *project.GetRender(1);
  // More digits than the carry-over keeps: 0.123456789 arrives in Beta as 0.123457.
  alpha.FindFloatParameter("Brightness")->value = 0.123456789f;
  alpha.FindVect3Parameter("Brightness")->value = glm::vec3(0.2f, 0.4f, 0.8f);
  alpha.EnableOption("A", true, true);

  project.ActivateRender(1, false);
  EXPECT_EQ(project.GetCurrentRenderID(), 1);
  // Raw slider values travel by uniform name and kind, with six significant digits.
  EXPECT_EQ(beta.FindFloatParameter("Brightness")->value, 0.123457f);
  EXPECT_EQ(beta.FindVect3Parameter("Brightness")->value, glm::vec3(0.2f, 0.4f, 0.8f));
  // Alpha has only a vec2 slider on this uniform. The kinds differ, so nothing is carried over and
  // the float keeps its default of 1.
  EXPECT_EQ(beta.FindFloatParameter("Wrong kind")->value, 1.0f);
  EXPECT_TRUE(beta.IsOptionEnabled("A"));
  EXPECT_FALSE(beta.IsOptionEnabled("COLORRGB"));

  // Gives Beta an option that Alpha lacks. Going back must drop it without losing A, which both
  // renders have.
  beta.EnableOption("COLORRGB", true, true);
  beta.FindFloatParameter("Brightness")->value = 0.9f;
  project.ActivateRender(0, false);
  EXPECT_TRUE(alpha.IsOptionEnabled("A"));  // Alpha has no COLORRGB variant
  EXPECT_EQ(alpha.FindFloatParameter("Brightness")->value, 0.9f);

  // keepState: the render keeps what it had.
  alpha.FindFloatParameter("Brightness")->value = 0.1f;
  project.ActivateRender(1, true);
  EXPECT_EQ(beta.FindFloatParameter("Brightness")->value, 0.9f);
  EXPECT_TRUE(beta.IsOptionEnabled("COLORRGB"));

  // Cycling wraps both ways; bad indices are refused.
  project.ActivateRender(3, false);
  // Render 3 is the last of four, so one step up wraps to 0 and one step down from there returns
  // to 3.
  project.IncreaseCurrentRender();
  EXPECT_EQ(project.GetCurrentRenderID(), 0);
  project.DecreaseCurrentRender();
  EXPECT_EQ(project.GetCurrentRenderID(), 3);
  // Index 4 is one past the end, -1 one before the start, and 9 goes through the plain setter.
  // None of the three may move the current render from 3.
  project.ActivateRender(4, false);
  project.ActivateRender(-1, true);
  project.SetCurrentRenderID(9);
  EXPECT_EQ(project.GetCurrentRenderID(), 3);
  EXPECT_EQ(project.GetRender(4), nullptr);
  EXPECT_EQ(project.GetSliceRender()->GetName(), "Delta");

  // SetCurrentRenderID only stores the index. (The float slider on a vec2
  // uniform would be uploaded with the wrong call.)
  beta.GetFloatVect().erase(beta.GetFloatVect().begin() + 1);
  project.SetCurrentRenderID(1);
  // Delta was the current render and has no COLORRGB. The option is still on in Beta because
  // nothing was carried over.
  EXPECT_TRUE(beta.IsOptionEnabled("COLORRGB"));
  project.ApplyCurrentRender();
  EXPECT_EQ(QX::Shader::s_currentProgram, beta.GetShader()->GetProgram());
}

TEST_F(RenderSchemesTest, TheShippedSchemeFileCompilesEveryVariant) {
  const std::string data = VOXENTA_DATA_DIR;
  // From here the relative path "shaders/RenderSchemes.xml" can be found in the data folder, where
  // it would otherwise be looked for only in the fixture's resources.
  QX::FileSystem::AddResourcesSearchPath(data);
  // The script compares the scheme file with the shader folder before anything is compiled, so a
  // mismatch between them is reported separately from a link failure.
  EXPECT_ORACLE_OK(vxtest::RunOracle("dvr_variants.py", {"check", data + "/shaders/RenderSchemes.xml",
                                                         data + "/shaders/DVR"}));
  const vxtest::ProcessResult listed =
      vxtest::RunOracle("dvr_variants.py", {"list", data + "/shaders/RenderSchemes.xml"});
  ASSERT_ORACLE_OK(listed);

  vxtest::LogCapture log;
  RenderSchemes::OpenSchemeFile("shaders/RenderSchemes.xml");
  EXPECT_FALSE(log.Contains("E: ")) << log.Text();
  ASSERT_EQ(RenderSchemes::GetRenders().size(), 4u);
  std::map<std::string, int> expectedCounts;
  // The listing has one line per variant, starting with the render's name and a bar. operator[]
  // starts a new name at 0, so this counts variants per render.
  for (const std::string& line : Lines(listed.output)) ++expectedCounts[line.substr(0, line.find('|'))];
  for (const Render& render : RenderSchemes::GetRenders()) {
    EXPECT_EQ(render.GetVariantCount(), expectedCounts[render.GetName()]) << render.GetName();
    // Variants are built on first use, so this loop is what makes each shipped shader compile and
    // link.
    for (int v = 0; v < render.GetVariantCount(); ++v) {
      EXPECT_TRUE(render.GetVariant(v).shader.IsLinked()) << render.GetName() << " variant " << v;
    }
  }

  // The names other parts of the engine rely on.
  RenderSchemes project;
  Render& volume = *project.GetRender(0);
  for (const char* option : {"COLORRGB", "COLORMAP", "EMISSION", "IMPROVED_EMISSION_MODEL", "CUT_PLANE", "ROI"}) {
    // Each option is checked right after it is enabled and not at the end, because the rules may
    // switch off one that was turned on earlier.
    volume.EnableOption(option, true, true);
    EXPECT_TRUE(volume.IsOptionEnabled(option)) << option;
  }
  // Every render can be limited to the region box, whatever else is on.
  for (int r = 1; r < project.GetRenderCount(); ++r) {
    Render& render = *project.GetRender(r);
    render.EnableOption("COLORRGB", true, true);
    // With rules off nothing gives way, so ROI comes on only if a variant exists that holds it
    // together with the options already enabled.
    render.EnableOption("ROI", true, false);
    EXPECT_TRUE(render.IsOptionEnabled("ROI") && render.IsOptionEnabled("COLORRGB")) << render.GetName();
  }
  EXPECT_FALSE(volume.IsOptionEnabled("COLORRGB"));  // the colour map switched the channel mix off
  // Brought back so that the active program is a channel mix variant, the one expected to use both
  // the RGBA thresholds and the brightness.
  volume.EnableOption("COLORRGB", true, true);
  EXPECT_TRUE(volume.FindVect4Parameter("RGBA Threshold Low")->status);
  EXPECT_TRUE(volume.FindFloatParameter("Brightness")->status);
  project.SetCurrentPalette(RenderSchemes::k_transferFunctionPaletteID);
  project.ApplyCurrentPalette();
  project.ApplyCurrentRender();
  // Blending is GL state and not part of the project, so it is set back to GL's default here.
  glDisable(GL_BLEND);
}

}  // namespace
