// The tutorial: its steps read from "Tutorial.xml", the sequence advanced by
// events and by frame time, the step variables, and the text panel drawn in
// front of the head.
#include "tutorial/tutorial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <epoxy/gl.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/tutorialsteps.h"

namespace {

// The tutorial is one object for the whole process, so a test that left it running would affect
// the next. Stopping it before and after each test prevents that; the steps themselves stay until
// the next load.
class TutorialTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    tutorial.Stop();
  }
  void TearDown() override {
    tutorial.Stop();
    ResourceTest::TearDown();
  }
  // The steps of xml, with no session to draw in.
  void Use(const std::string& xml) {
    WriteResource("Tutorial.xml", xml);
    // Init reads the file, so it must be written first. With a null core, Update advances the
    // sequence but draws no panel.
    tutorial.Init(nullptr);
  }

  Tutorial& tutorial = Tutorial::GetInstance();
};

TEST_F(TutorialTest, StepsAreReadInDocumentOrderWithTheirAttributesAndVariables) {
  Use(R"(<?xml version="1.0"?>
<tutorial>
  <step name="first" text="Hello &lt;b&gt;" endevent="TeleportPress" duration="1500">
    <var name="TriggerButton" value="true"/>
    <var name="Unset"/>
    <var name="Twice" value="true"/>
    <var name="Twice" value="false"/>
    <other><var name="Nested" value="true"/></other>
  </step>
  <unknown name="skipped"/>
  <step/>
  <step name="third" duration="abc"><var name="Twice" value="false"/><var name="Twice" value="true"/></step>
</tutorial>
<step name="outside"/>)");
  const std::vector<Tutorial::Step>& steps = tutorial.GetSteps();
  // The unknown element and the step outside the root do not count, while the empty step does.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].name, "first");
  EXPECT_EQ(steps[0].text, "Hello <b>");
  EXPECT_EQ(steps[0].endevent, "TeleportPress");
  EXPECT_EQ(steps[0].duration, 1500);
  // A variable without a value is false, the later of two equal names wins, and Nested is absent
  // because only direct children of the step are read.
  const std::map<std::string, bool> first = {{"TriggerButton", true}, {"Unset", false}, {"Twice", false}};
  EXPECT_EQ(steps[0].variables, first);
  EXPECT_EQ(steps[1].name, "");
  EXPECT_EQ(steps[1].text, "");
  EXPECT_EQ(steps[1].endevent, "");
  EXPECT_EQ(steps[1].duration, 0);
  EXPECT_TRUE(steps[1].variables.empty());
  EXPECT_EQ(steps[2].duration, 0);  // not a number
  // The same pair as in the first step but reversed, so it is the position that decides and not
  // the value.
  EXPECT_EQ(steps[2].variables, (std::map<std::string, bool>{{"Twice", true}}));
  EXPECT_FALSE(tutorial.IsRunning());  // loading starts nothing
}

TEST_F(TutorialTest, AMissingFileIsLoggedAndLeavesTheStepsAsTheyWere) {
  Use(R"(<tutorial><step name="a" endevent="x"/><step name="b"/></tutorial>)");
  tutorial.Start();
  // Moves off the first step, so that a failed load which reset the position would show.
  tutorial.OnEvent("x");
  ASSERT_EQ(tutorial.GetCurrentStep(), 1);
  std::filesystem::remove(Resources() + "/Tutorial.xml");
  vxtest::LogCapture log;
  tutorial.Load();
  EXPECT_TRUE(log.Contains("Missing file: Tutorial.xml")) << log.Text();
  ASSERT_EQ(tutorial.GetSteps().size(), 2u);
  EXPECT_EQ(tutorial.GetSteps()[1].name, "b");
  EXPECT_EQ(tutorial.GetCurrentStep(), 1);
  EXPECT_TRUE(tutorial.IsRunning());
}

// Damaged files keep what the parser read before the fault and say so.
TEST_F(TutorialTest, MalformedFilesKeepTheStepsReadBeforeTheFault) {
  struct Case {
    const char* xml;
    size_t steps;
  };
  // The first file breaks off inside c and still yields it. The last one is passed as a C string,
  // so it ends at its first zero byte and only the three bytes before that reach the file.
  const Case cases[] = {
      {R"(<tutorial><step name="a"/><step name="b" duration="-5"/><step name="c")", 3},  // c is cut short
      {R"(<tutorial><step name="a"/><step name="b"></tutorial>)", 2},
      {R"(<steps><step name="a"/></steps>)", 0},
      {"", 0},
      {"\xff\xfe<\0t\0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    // Three earlier steps are loaded first, so that any left over from them would show where a
    // damaged file should give 0 or 2.
    Use(R"(<tutorial><step name="old"/><step name="old"/><step name="old"/></tutorial>)");
    Use(c.xml);
    EXPECT_EQ(tutorial.GetSteps().size(), c.steps);
    EXPECT_EQ(tutorial.GetCurrentStep(), 0);
    tutorial.Start();
    // None of these steps has an endevent, so an empty event matches each. Four are enough for the
    // longest case with three steps.
    for (int i = 0; i < 4; ++i) tutorial.OnEvent("");
    // Without steps there is none to end, so events leave the tutorial running; the zero-length
    // frame below then stops it.
    EXPECT_FALSE(tutorial.IsRunning() && c.steps > 0);
    tutorial.Update(0.0f);
    EXPECT_FALSE(tutorial.IsRunning());
  }
  vxtest::LogCapture log;
  Use(R"(<tutorial><step name="a"/><step)");
  EXPECT_TRUE(log.Contains("Tutorial.xml")) << log.Text();
  EXPECT_TRUE(log.Contains("not read")) << log.Text();
}

TEST_F(TutorialTest, AFiveMegabyteTextIsReadAndItsStepStillTimesOut) {
  const std::string text(5u << 20, 'x');
  Use("<tutorial><step duration=\"10\" text=\"" + text + "\"/></tutorial>");
  ASSERT_EQ(tutorial.GetSteps().size(), 1u);
  EXPECT_EQ(tutorial.GetSteps()[0].text.size(), text.size());
  tutorial.Start();
  // 50 ms is past the 10 ms duration and ends the only step; the sequence notices its end and
  // stops on the following frame.
  tutorial.Update(0.05f);
  tutorial.Update(0.0f);
  EXPECT_FALSE(tutorial.IsRunning());
}

// One row per sequence: the steps, then what each action leaves (running,
// current step, the variable "V").
TEST_F(TutorialTest, EventsAndFrameTimeAdvanceTheSequence) {
  struct Action {
    const char* event;  // null: a frame of ms milliseconds
    int ms;
    bool running;
    // Equal to the number of steps after the frame in which a duration has ended the last step but
    // the tutorial has not stopped yet.
    int step;
    bool v;
  };
  struct Case {
    const char* name;
    const char* xml;
    std::vector<Action> actions;
  };
  const char* kFrame = nullptr;
  // Events match by exact spelling, so Go does not end a step waiting for go. A duration ends a
  // step only once the time is greater: 100 ms is not past 100, 1 ms more is, and the next step
  // starts again from zero. A stopped tutorial reports step 0 and answers false for its variables.
  const Case cases[] = {
      {"no endevent and no duration: only an empty event ends it",
       R"(<tutorial><step><var name="V" value="true"/></step></tutorial>)",
       {{kFrame, 100000000, true, 0, true}, {"x", 0, true, 0, true}, {"", 0, false, 0, false}}},
      {"two steps with one endevent: one event ends one step",
       R"(<tutorial><step endevent="go"/><step endevent="go"><var name="V" value="true"/></step></tutorial>)",
       {{"go", 0, true, 1, true}, {"Go", 0, true, 1, true}, {"go", 0, false, 0, false}}},
      {"an event ending the last step stops at once",
       R"(<tutorial><step endevent="go"><var name="V" value="true"/></step></tutorial>)",
       {{"stop", 0, true, 0, true}, {"go", 0, false, 0, false}, {kFrame, 10, false, 0, false}}},
      {"a duration ending the last step stops on the next frame",
       R"(<tutorial><step duration="100"/><step duration="100"><var name="V" value="true"/></step></tutorial>)",
       {{kFrame, 100, true, 0, false},  // not yet past
        {kFrame, 1, true, 1, true},
        {kFrame, 101, true, 2, false},
        {kFrame, 0, false, 0, false}}},
      {"the duration and the endevent both end a step",
       R"(<tutorial><step duration="50" endevent="a"/><step duration="50" endevent="a"/><step/></tutorial>)",
       {{"a", 0, true, 1, false}, {kFrame, 51, true, 2, false}}},
      {"an event while stopped or for the next step does nothing",
       R"(<tutorial><step endevent="a"/><step endevent="b"/></tutorial>)",
       {{"b", 0, true, 0, false}, {"a", 0, true, 1, false}, {"a", 0, true, 1, false}, {"b", 0, false, 0, false},
        {"a", 0, false, 0, false}}},
      {"a negative duration ends its step on the first frame",
       R"(<tutorial><step duration="-5"/><step endevent="a"/></tutorial>)", {{kFrame, 0, true, 1, false}}},
      {"no steps: the first frame stops", "<tutorial/>", {{"", 0, true, 0, false}, {kFrame, 0, false, 0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Use(c.xml);
    EXPECT_FALSE(tutorial.GetStepVariable("V"));  // stopped
    tutorial.Start();
    for (size_t i = 0; i < c.actions.size(); ++i) {
      const Action& a = c.actions[i];
      SCOPED_TRACE(i);
      if (a.event) {
        tutorial.OnEvent(a.event);
      } else {
        // The half millisecond keeps float rounding from landing just under the whole number,
        // where truncation would lose one.
        tutorial.Update((a.ms + 0.5f) / 1000.0f);  // exactly a.ms once truncated
      }
      EXPECT_EQ(tutorial.IsRunning(), a.running);
      EXPECT_EQ(tutorial.GetCurrentStep(), a.step);
      EXPECT_EQ(tutorial.GetStepVariable("V"), a.v);
      EXPECT_FALSE(tutorial.GetStepVariable("Undefined"));
    }
    // The check at the top of the loop expects a stopped tutorial, and loading new steps is not
    // relied on to stop it.
    tutorial.Stop();
  }
}

TEST_F(TutorialTest, StartRestartsAtTheFirstStepWithAFreshStepTime) {
  Use(R"(<tutorial><step endevent="a"/><step duration="1000"/></tutorial>)");
  tutorial.Update(5.0f);  // time counts while stopped too
  EXPECT_EQ(tutorial.GetStepTime(), 5000);
  tutorial.Start();
  // Without this reset the 5000 ms collected while stopped would end a short first step at once.
  EXPECT_EQ(tutorial.GetStepTime(), 0);
  tutorial.OnEvent("a");
  tutorial.Update(0.5f);
  ASSERT_EQ(tutorial.GetCurrentStep(), 1);
  EXPECT_EQ(tutorial.GetStepTime(), 500);
  // Start during a run is allowed and rewinds to step 0 instead of carrying on.
  tutorial.Start();
  EXPECT_TRUE(tutorial.IsRunning());
  EXPECT_EQ(tutorial.GetCurrentStep(), 0);
  EXPECT_EQ(tutorial.GetStepTime(), 0);
  // 999.9 ms becomes 999.
  tutorial.Update(0.9999f);  // truncated to whole milliseconds
  EXPECT_EQ(tutorial.GetStepTime(), 999);
}

// The step time is an int of milliseconds counted in every frame, running or
// not: weeks of frames, or one absurd or non-finite dt, must neither wrap it
// round (a step that never ends) nor make the conversion undefined.
TEST_F(TutorialTest, TheStepTimeSaturatesInsteadOfWrappingRound) {
  Use(R"(<tutorial><step duration="2000000000"/><step endevent="a"/></tutorial>)");
  // 30 days are 2,592,000,000 ms, more than the largest int, 2,147,483,647, which is passed during
  // the 25th day.
  for (int day = 0; day < 30; ++day) tutorial.Update(86400.0f);
  EXPECT_EQ(tutorial.GetStepTime(), std::numeric_limits<int>::max());
  tutorial.Start();
  tutorial.Update(std::numeric_limits<float>::quiet_NaN());
  tutorial.Update(std::numeric_limits<float>::infinity());
  // Neither NaN nor infinity adds to the time, which stays as Start left it.
  EXPECT_EQ(tutorial.GetStepTime(), 0);
  // After two frames the time is 2,000,000,000, equal to the duration and so not past it. The
  // third would reach 3,000,000,000 but is held at the largest int, which is still greater, and
  // the step ends. A time wrapped to a negative number would not get there.
  for (int i = 0; i < 3 && tutorial.GetCurrentStep() == 0; ++i) tutorial.Update(1e6f);  // 1e9 ms each
  EXPECT_EQ(tutorial.GetCurrentStep(), 1);
  // The second step has no duration, so it stays current while the time is held at the limit.
  tutorial.Update(1e30f);
  EXPECT_EQ(tutorial.GetStepTime(), std::numeric_limits<int>::max());
}

TEST_F(TutorialTest, TheShippedFileNamesOnlyEventsTheToolChainSends) {
  vxtest::UseShippedDataFolder();
  tutorial.Init(nullptr);
  const std::vector<Tutorial::Step>& steps = tutorial.GetSteps();
  // Four different end events must appear below, which takes at least four steps.
  ASSERT_GE(steps.size(), 4u);
  const std::set<std::string> sent = {"", "MenuMoveStep", "TeleportPress", "TeleportUnpress"};
  const std::set<std::string> variables = {"TriggerButton", "MenuButton", "GripButton", "NoObjectMover"};
  std::set<std::string> used;
  for (const Tutorial::Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_TRUE(sent.count(step.endevent)) << step.endevent;
    EXPECT_FALSE(step.text.empty());
    EXPECT_TRUE(step.duration > 0 || !step.endevent.empty());  // every step can end
    used.insert(step.endevent);
    for (const auto& [name, value] : step.variables) EXPECT_TRUE(variables.count(name)) << name;
  }
  // Equality works both ways: an event in the list that no step waits for fails as well as an
  // unknown one.
  EXPECT_EQ(used, sent);
}

// The panel, drawn into the session's geometry renderer with a real label
// texture.
class TutorialPanel : public TutorialTest {
 protected:
  void SetUp() override {
    TutorialTest::SetUp();
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    vxtest::UseShippedDataFolder();
    // The build packs the DejaVu faces into its archive; here they sit beside the steps.
    const std::string fonts = Home() + "/panel/fonts";
    std::filesystem::create_directories(fonts);
    for (const char* face : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf",
                             "DejaVuSans-BoldOblique.ttf", "DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf",
                             "DejaVuSansMono-Oblique.ttf", "DejaVuSansMono-BoldOblique.ttf"})
      std::filesystem::copy_file(std::string("/usr/share/fonts/truetype/dejavu/") + face, fonts + "/" + face);
    vxtest::LoadTutorialSteps(Home() + "/panel",
                              R"(<tutorial><step text="Pull the trigger" duration="100"/><step duration="100"/>)"
                              R"(<step endevent="a" text="Last"/></tutorial>)");
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    // Text is drawn with this shader, so it must be set before the first panel is drawn.
    TextEngine::GetInstance().SetShader(QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));
    // Init runs with a core this time, so that Update has a renderer to put the panel in.
    tutorial.Init(core.get());
  }
  void TearDown() override {
    // The tutorial outlives the fixture, so it must drop its pointer to the core before the core
    // is destroyed.
    tutorial.Init(nullptr);
    core.reset();
    TextEngine::GetInstance().SetShader(nullptr);
    TextEngine::GetInstance().Free();
    TutorialTest::TearDown();
  }
  std::unique_ptr<Core> core;
};

// The texture's size as GL holds it, and its pixels.
glm::ivec2 TextureSize(const QX::Texture& texture) {
  glm::ivec2 size(0);
  glBindTexture(GL_TEXTURE_2D, texture.GetName());
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &size.x);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &size.y);
  glBindTexture(GL_TEXTURE_2D, 0);
  return size;
}

std::vector<uint8_t> TexturePixels(const QX::Texture& texture) {
  const glm::ivec2 size = TextureSize(texture);
  // Four bytes per texel. The cast comes first so that the product is computed in size_t and not
  // in int.
  std::vector<uint8_t> pixels(size_t(size.x) * size.y * 4);
  glBindTexture(GL_TEXTURE_2D, texture.GetName());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return pixels;
}

// numpy's answer: the world head point minus the third column of the world
// pose (heading about Z applied to the tracking-space pose).
const char* const kPanelOracle = R"(
import sys
import numpy as np
angle = float(sys.argv[1])
position = np.array([float(x) for x in sys.argv[2].split()])
head = np.array([float(x) for x in sys.argv[3].split()])
pose = np.array([float(x) for x in sys.argv[4].split()]).reshape(4, 4).T  # column-major in
c, s = np.cos(angle), np.sin(angle)
r = np.array([[c, -s, 0, 0], [s, c, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])
world_head = r[:3, :3] @ head + position
print(" ".join("%.9g" % v for v in world_head - (r @ pose)[:3, 2]))
)";

TEST_F(TutorialPanel, TheStepTextIsOneBillboardInFrontOfTheHead) {
  ASSERT_EQ(tutorial.GetSteps().size(), 3u);
  QX::VRWorldTransform& world = *core->GetVRWorldTransform();
  const float angle = 0.7f;
  const glm::vec3 position(1.0f, -2.0f, 0.5f), head(0.2f, 0.3f, 1.6f);
  // Head and pose are given separately: the panel starts from the tracked point and takes only its
  // direction from the third column of the pose. The tilted axis gives that column three non-zero
  // parts, so a swapped axis or sign would show.
  const glm::mat4 pose = glm::rotate(glm::translate(glm::mat4(1.0f), head), 0.4f, glm::normalize(glm::vec3(1, 2, 3)));
  world.SetRotation(angle);
  world.SetPosition(position);
  world.SetTrackedPoint(head);
  world.SetPoseMatrix(pose);
  GeometryRenderer& renderer = *core->GetGeometryRenderer();

  // Empties what earlier frames collected, so that each check counts one frame only.
  renderer.Clear(false);
  tutorial.Update(0.016f);  // stopped: nothing drawn
  EXPECT_TRUE(renderer.GetVertices().empty());

  tutorial.Start();
  tutorial.Update(0.016f);
  ASSERT_EQ(renderer.GetVertices().size(), 1u);
  ASSERT_EQ(renderer.GetBillboards().size(), 1u);
  const GeometryRenderer::Vertex& vertex = renderer.GetVertices()[0];
  auto text = [](const float* v, int n) {
    std::ostringstream out;
    // Nine significant digits are enough to carry a float through text without loss.
    out.precision(9);
    for (int i = 0; i < n; ++i) out << (i ? " " : "") << v[i];
    return out.str();
  };
  // The matrix goes out in glm's column-by-column order, which is why the script transposes it
  // after reshaping.
  const vxtest::ProcessResult oracle =
      vxtest::RunPython(kPanelOracle, {std::to_string(angle), text(glm::value_ptr(position), 3),
                                       text(glm::value_ptr(head), 3), text(glm::value_ptr(pose), 16)});
  ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
  glm::vec3 expected;
  std::istringstream(oracle.output) >> expected.x >> expected.y >> expected.z;
  EXPECT_LT(glm::distance(vertex.position, expected), 1e-5f);
  EXPECT_FLOAT_EQ(vertex.size, 0.0012f);
  EXPECT_EQ(std::vector<int>(vertex.color, vertex.color + 4), (std::vector<int>{255, 255, 255, 255}));
  const GeometryRenderer::TexturedRecord& billboard = renderer.GetBillboards()[0];
  // The first two numbers are the texture's size as checked below; the last two are half of it.
  EXPECT_EQ(billboard.region, glm::vec4(900.0f, 300.0f, 450.0f, 150.0f));
  EXPECT_EQ(billboard.vertexIndex, 0u);
  ASSERT_NE(billboard.texture, nullptr);
  EXPECT_EQ(TextureSize(*billboard.texture), glm::ivec2(900, 300));
  // The label as asked for: white text on translucent grey in style 3.
  LabelTextureFactory& labels = *core->GetLabelTextureFactory();
  // Rendered by the session's own factory with the expected arguments, so the two textures must
  // agree in each byte.
  const std::shared_ptr<QX::Texture> reference = labels.RenderText(
      "Pull the trigger", glm::vec4(255.0f), glm::vec4(0.4f, 0.4f, 0.4f, 0.1f), 3, glm::ivec2(900, 300), true);
  ASSERT_NE(reference, nullptr);
  const std::vector<uint8_t> pixels = TexturePixels(*billboard.texture);
  EXPECT_TRUE(pixels == TexturePixels(*reference)) << "the panel is not the label asked for";
  size_t lit = 0;  // white glyph texels over the grey
  for (size_t i = 0; i + 3 < pixels.size(); i += 4) lit += pixels[i] > 200 && pixels[i + 1] > 200;
  // Equal textures could both be blank; more than 100 bright texels show that the glyphs are
  // there.
  EXPECT_GT(lit, 100u);

  // The next frames reuse the cached texture; the empty text of the second
  // step draws nothing but still times out.
  renderer.Clear(false);
  tutorial.Update(0.1f);  // 116 ms: the first step ends after drawing
  // The panel is drawn before the time is judged, so the text still shows in the frame that ends
  // its step.
  ASSERT_EQ(renderer.GetBillboards().size(), 1u);
  EXPECT_EQ(renderer.GetBillboards()[0].texture, billboard.texture);
  ASSERT_EQ(tutorial.GetCurrentStep(), 1);
  renderer.Clear(false);
  // 101 ms in one frame is past the 100 ms of the second step, whose time began again at zero.
  tutorial.Update(0.101f);
  EXPECT_TRUE(renderer.GetVertices().empty());
  EXPECT_EQ(tutorial.GetCurrentStep(), 2);
}

}  // namespace
