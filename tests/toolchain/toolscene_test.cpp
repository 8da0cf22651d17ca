// The tool scene: which controller model a device family and hand load, the
// moving parts, the touch pip, the body highlight drawn over the scene, and
// models that cannot be loaded. Models come from tests/oracles/controllermodel.py.
#include "toolchain/toolscene.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>

#include "core/core.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvr/qxvr.h"
#include "support/glcontext.h"
#include "support/glscene.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "toolchain/components/meshcorrectortool/meshcorrectortoolscene.h"
#include "toolchain/tool.h"
#include "vrscene/vrselector.h"

namespace {

// Names of the model files, which double as the name of a node inside each model, so a test can
// tell which file was loaded. SceneElement pairs them with its parameter names by index, so both
// lists must keep the same order.
const char* const kPaths[] = {"vive", "oculusL", "oculusR", "windowsL", "windowsR", "reverbL", "reverbR"};

// The scene component's element: the seven paths, an indicator, the parts
// and one hidden node.
std::string SceneElement(const std::string& vive = "models/vive.bdae") {
  const char* const names[] = {"viveModel",         "oculusModelLeft", "oculusModelRight", "windowsModelLeft",
                               "windowsModelRight", "reverbModelLeft", "reverbModelRight"};
  std::string xml = "<component class='DefaultToolScene'><handlePrimary>";
  for (int i = 0; i < 7; ++i) {
    // Only the first path can be replaced. Tests that need a special or broken model therefore use
    // the HTC kind, which loads this one.
    const std::string path = i == 0 ? vive : "models/" + std::string(kPaths[i]) + ".bdae";
    xml += "<parameter name='" + std::string(names[i]) + "' type='string' value='" + path + "'/>";
  }
  xml += "<parameter name='indicator' type='string' value='models/indicator.bdae'/><MovingParts>";
  const auto part = [&](const char* node, const char* type, const char* input, const char* scale,
                        const std::string& axes) {
    xml += std::string("<part><parameter name='node' type='string' value='") + node + "'/>" +
           "<parameter name='transformType' type='string' value='" + type + "'/>" +
           "<parameter name='input' type='string' value='" + input + "'/>" +
           "<parameter name='scale' type='float' value='" + scale + "'/>" + axes + "</part>";
  };
  // The first three parts respond to input. foo names a button that gives no input, word has
  // neither the button nor the axis prefix, and far points beyond the controller's axes, so these
  // three must stay at rest.
  part("trig", "rotate", "buttonTrigger", "0.5", "<parameter name='axis' type='vec3' value='1 0 0'/>");
  part("stick", "translate", "axis0", "0.5",
       "<parameter name='axis_x' type='vec3' value='1 0 0'/><parameter name='axis_y' type='vec3' value='0 0 1'/>");
  part("plain", "translate", "axis", "1", "<parameter name='axis' type='vec3' value='0 1 0'/>");
  part("foo", "rotate", "buttonFoo", "1", "<parameter name='axis' type='vec3' value='0 0 1'/>");
  part("word", "rotate", "trig", "1", "<parameter name='axis' type='vec3' value='0 0 1'/>");
  part("far", "translate", "axis7", "1", "<parameter name='axis' type='vec3' value='1 0 0'/>");
  part("missing", "rotate", "buttonGrip", "1", "<parameter name='axis' type='vec3' value='0 0 1'/>");
  xml += "</MovingParts><node_to_hide name='node_hidden'/></handlePrimary></component>";
  return xml;
}

class ToolSceneTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    std::string why;
    // GTEST_SKIP returns from SetUp at once, so core stays null and TearDown has to cope with
    // that.
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    vxtest::UseShippedDataFolder();
    QX::FileSystem::AddResourcesSearchPath(Resources());
    ASSERT_ORACLE_OK(vxtest::RunOracle("controllermodel.py", {"write", Resources() + "/models"}));
    core = std::make_unique<Core>(glm::ivec2(72, 72));
  }
  void TearDown() override {
    // The tools were given a plain pointer to the core and must be gone before it is.
    tools.clear();
    core.reset();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }

  // A tool of the hand with a scene read from the element; withCore false
  // leaves the tool without session (so without back end).
  template <class Scene = ToolScene>
  Scene& MakeScene(bool isRight, const std::string& element = SceneElement(), bool withCore = true) {
    // The vector owns the tools through pointers, so the scene reference returned here stays valid
    // when a later call makes the vector grow.
    tools.push_back(std::make_unique<Tool>(withCore ? core.get() : nullptr, "Probe"));
    Tool& tool = *tools.back();
    tool.SetIsRight(isRight);
    Scene* scene = tool.AddComponent<Scene>();
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(element.c_str()));
    // The document dies when this function returns, while the model is loaded later, so Initialise
    // must take what it needs out of the element now.
    scene->Initialise(document.first_child());
    return *scene;
  }
  // Must run before the model is loaded, because the device family picks the file at that moment.
  void UseKind(QX::VR::HardwareType kind) { core->GetVRSelector()->SetVR(std::make_shared<vxtest::ScriptedHeadset>(kind)); }
  // Null both when no model is loaded and when the model has no such node, so a check for null can
  // follow a failed load without a special case.
  static QX::SceneNode* Find(ToolScene& scene, const char* name) {
    return scene.GetModelRoot() ? scene.GetModelRoot()->FindNode(name) : nullptr;
  }

  std::unique_ptr<Core> core;
  std::vector<std::unique_ptr<Tool>> tools;
};

TEST_F(ToolSceneTest, DeviceFamilyAndHandPickTheModelAndThePlaneNode) {
  struct Case {
    int kind;  // -1: no back end
    bool isRight;
    const char* model;
    const char* hiddenPlane;
    const char* shownPlane;
  };
  // Kinds 1 to 3 have a model per hand, while kind 0 loads vive for both. Kind 4 and a tool
  // without a back end also end up with vive. For kind 3 the visible and the hidden plane node
  // swap places.
  const Case cases[] = {
      {0, true, "vive", "Plane001", "cutplane_group1"},     {0, false, "vive", "Plane001", "cutplane_group1"},
      {1, true, "oculusR", "Plane001", "cutplane_group1"},  {1, false, "oculusL", "Plane001", "cutplane_group1"},
      {2, true, "windowsR", "Plane001", "cutplane_group1"}, {2, false, "windowsL", "Plane001", "cutplane_group1"},
      {3, true, "reverbR", "cutplane_group1", "Plane001"},  {3, false, "reverbL", "cutplane_group1", "Plane001"},
      {4, true, "vive", "Plane001", "cutplane_group1"},     {-1, false, "vive", "Plane001", "cutplane_group1"},
  };
  for (const Case& c : cases) {
    const std::string what = "kind " + std::to_string(c.kind) + (c.isRight ? " right" : " left");
    // For -1 the core still holds the headset of the row before, but the tool is built without the
    // core and so cannot reach it.
    if (c.kind >= 0) UseKind(static_cast<QX::VR::HardwareType>(c.kind));
    ToolScene& scene = MakeScene(c.isRight, SceneElement(), c.kind >= 0);
    Tool& tool = *scene.GetTool();
    tool.LoadControllerModelIfNeeded();
    EXPECT_FALSE(tool.IsModelReloadPending()) << what;
    ASSERT_NE(Find(scene, c.model), nullptr) << what;
    for (const char* other : kPaths) {
      if (std::string(other) != c.model) {
        EXPECT_EQ(Find(scene, other), nullptr) << what << ": " << other;
      }
    }
    EXPECT_FALSE(Find(scene, c.hiddenPlane)->m_visible) << what;
    EXPECT_TRUE(Find(scene, c.shownPlane)->m_visible) << what;
    EXPECT_FALSE(Find(scene, "node_hidden")->m_visible) << what;
    EXPECT_FALSE(Find(scene, "body_highlight")->m_visible) << what;
    EXPECT_FALSE(Find(scene, "track_pip_group1")->m_visible) << what;
    // The indicator model hangs under the root, renamed.
    QX::SceneNode* indicator = Find(scene, "indicator");
    ASSERT_NE(indicator, nullptr) << what;
    EXPECT_EQ(indicator->GetParent(), scene.GetModelRoot().get()) << what;
    EXPECT_NE(indicator->FindNode("marker"), nullptr) << what;
    // Loaded once: a second call while nothing is pending keeps the tree.
    const std::shared_ptr<QX::SceneNode> root = scene.GetModelRoot();
    tool.LoadControllerModelIfNeeded();
    EXPECT_EQ(scene.GetModelRoot(), root) << what;
  }
}

// Stands for a scene that must be passed over: the test fails if the tool asks it to load in spite
// of IsHidden.
struct HiddenScene : ToolScene {
  using ToolScene::ToolScene;
  bool IsHidden() override { return true; }
  void LoadControllerModel(bool) override { ADD_FAILURE() << "a hidden scene loads no model"; }
};

// The request has to survive both calls, or a scene that becomes visible later would find no load
// pending. The fixture is not used, as no core and no model are needed here.
TEST(ToolSceneReload, StaysPendingWithoutAVisibleScene) {
  Tool bare(nullptr, "Bare");
  bare.LoadControllerModelIfNeeded();
  EXPECT_TRUE(bare.IsModelReloadPending());
  Tool hidden(nullptr, "Hidden");
  hidden.AddComponent<HiddenScene>();
  hidden.LoadControllerModelIfNeeded();
  EXPECT_TRUE(hidden.IsModelReloadPending());
}

TEST_F(ToolSceneTest, MovingPartsFollowButtonsAndAxes) {
  UseKind(QX::VR::HTC);
  ToolScene& scene = MakeScene(true);
  scene.GetTool()->LoadControllerModelIfNeeded();
  auto controller = std::make_shared<vxtest::ScriptedController>();
  // A turn that is not the identity makes the root check below sensitive to the order of the
  // factors: the rotation is applied first, then the position.
  const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(0.0f, 0.0f, 1.0f));
  controller->SetPose(glm::vec3(1.0f, 2.0f, 3.0f), turn);
  QX::RenderQueue queue;
  QX::Camera camera;

  const auto rest = [](float x, float y, float z) { return glm::translate(glm::mat4(1.0f), glm::vec3(x, y, z)); };
  const auto local = [&](const char* name) { return Find(scene, name)->m_localMatrices[0]; };
  // The nodes get their matrices while the scene is drawn, so each change of input needs a Draw
  // before it can be read. The queue is emptied since only the matrices matter.
  const auto pose = [&] {
    scene.Draw(scene.GetModel(), controller, queue, camera);
    queue.Clear();
  };

  // Everything pressed and the stick pushed: every part with input moves.
  for (int button = 0; button < 5; ++button) controller->SetButton(button, QX::VR::IController::kPressed);
  controller->SetAxis(0, glm::vec2(0.4f, -0.2f));
  pose();
  EXPECT_EQ(scene.GetModelRoot()->m_localMatrices[0], glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3)) * turn);
  struct Case {
    const char* node;
    glm::mat4 expected;
  };
  // A part's movement is added to its rest pose. trig turns by 1 * 0.5 = 0.5 radians; stick goes
  // to x = 0.2 + 0.4 * 0.5 = 0.4 and z = -0.2 * 0.5 = -0.1; plain has a single axis, so it takes
  // the stick's x only and rises by 0.4 * 1.
  const Case pressed[] = {
      {"trig", glm::rotate(rest(0, 0.1f, 0), 0.5f, glm::vec3(1, 0, 0))},
      {"stick", rest(0.2f + 0.4f * 0.5f, 0, -0.2f * 0.5f)},
      {"plain", rest(0, 0.4f, 0.3f)},  // "axis" alone reads axis 0
      {"foo", rest(0.1f, 0.1f, 0)},    // "buttonFoo": no input
      {"word", rest(0, 0.2f, 0.1f)},   // "trig": no input
      {"far", rest(0.3f, 0.3f, 0)},    // past the axis list: (0, 0)
  };
  for (const Case& c : pressed) {
    const glm::mat4 got = local(c.node);
    for (int col = 0; col < 4; ++col)
      for (int row = 0; row < 4; ++row)
        EXPECT_NEAR(got[col][row], c.expected[col][row], 1e-5f) << c.node << " [" << col << "][" << row << "]";
  }
  // Released and centred: every part back at rest.
  controller->ReleaseAll();
  controller->SetAxis(0, glm::vec2(0.0f));
  pose();
  // Exact equality is meant: the pose must be computed from the rest matrix each time. If movement
  // were added to the last frame's matrix, an offset would remain after the release.
  for (const auto& [name, at] : std::vector<std::pair<const char*, glm::vec3>>{
           {"trig", {0, 0.1f, 0}}, {"stick", {0.2f, 0, 0}}, {"plain", {0, 0, 0.3f}}})
    EXPECT_EQ(local(name), glm::translate(glm::mat4(1.0f), at)) << name;
}

TEST_F(ToolSceneTest, TouchpadPipAndWhatALoadClears) {
  UseKind(QX::VR::HTC);
  ToolScene& scene = MakeScene(true);
  Tool& tool = *scene.GetTool();
  tool.LoadControllerModelIfNeeded();
  auto controller = std::make_shared<vxtest::ScriptedController>();
  QX::RenderQueue queue;
  QX::Camera camera;
  // Draws a frame before reading the node, so that the scene's touch and indicator flags have been
  // carried over to the model.
  const auto pip = [&] {
    scene.Draw(scene.GetModel(), controller, queue, camera);
    queue.Clear();
    return Find(scene, "track_pip_group1")->m_visible;
  };
  // The touchpad's number is left out of the list; a touch of another button must not show the
  // pip.
  for (int button : {0, 1, 2, 4, 5}) {
    EXPECT_FALSE(scene.OnTouch(controller, nullptr, button));
    EXPECT_FALSE(pip()) << "button " << button;
  }
  EXPECT_FALSE(scene.OnTouch(controller, nullptr, QX::VR::IController::Touchpad));
  EXPECT_TRUE(pip());
  EXPECT_FALSE(scene.OnUntouch(controller, nullptr, QX::VR::IController::Trigger));
  EXPECT_TRUE(pip());
  EXPECT_FALSE(scene.OnUntouch(controller, nullptr, QX::VR::IController::Touchpad));
  EXPECT_FALSE(pip());

  // The indicator follows its flag; a load clears touch and highlight only.
  pip();
  EXPECT_FALSE(Find(scene, "indicator")->m_visible) << "hidden until asked";
  scene.SetIndicatorVisible(true);
  pip();
  EXPECT_TRUE(Find(scene, "indicator")->m_visible);
  // Both states are set before the reload so that their clearing can be seen, next to the
  // indicator flag, which survives.
  scene.OnTouch(controller, nullptr, QX::VR::IController::Touchpad);
  scene.SetHighlighted(true);
  // Without the pending flag the call below would do nothing, since the model is already loaded.
  tool.SetModelReloadPending(true);
  tool.LoadControllerModelIfNeeded();
  EXPECT_FALSE(scene.GetModel().touchpadTouched);
  EXPECT_FALSE(scene.IsHighlighted());
  EXPECT_TRUE(scene.IsIndicatorVisible());
  pip();
  EXPECT_TRUE(Find(scene, "indicator")->m_visible);
}

TEST_F(ToolSceneTest, AModelThatCannotBeLoadedLeavesTheSceneEmpty) {
  UseKind(QX::VR::HTC);
  // An absent file, a damaged one and an empty path have to end alike: no model root and exactly
  // one message that names the path.
  for (const char* path : {"models/none.bdae", "models/damaged.bdae", ""}) {
    vxtest::LogCapture log;
    ToolScene& scene = MakeScene(true, SceneElement(path));
    scene.SetHighlighted(true);
    scene.GetTool()->LoadControllerModelIfNeeded();
    EXPECT_EQ(scene.GetModelRoot(), nullptr) << path;
    EXPECT_EQ(log.Count(std::string("scene model ") + path + ":"), 1) << path << "\n" << log.Text();
    auto controller = std::make_shared<vxtest::ScriptedController>();
    scene.GetTool()->SetController(controller);
    QX::RenderQueue queue;
    QX::Camera camera;
    scene.Draw(scene.GetModel(), controller, queue, camera);
    EXPECT_TRUE(queue.GetProxies().empty()) << path;
    EXPECT_TRUE(scene.GetHighlightQueue().GetProxies().empty()) << path;
  }
}

// The highlight drawn over a scene: orange (255, 153, 5) where the shell
// projects, with the GL state the scene found left as it was.
class ToolSceneHighlight : public ToolSceneTest {
 protected:
  // The picture size, eye distance and field of view are also handed to the Python check, which
  // projects the model again; both sides must use the same values.
  static constexpr int kSize = 128;
  static constexpr float kEye = 3.0f;
  static constexpr float kFov = 60.0f;

  void TearDown() override {
    // The shared context goes on to other tests as it came.
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    ToolSceneTest::TearDown();
  }

  // Draws the scene's frame into a cleared target; the pixels, top row first.
  std::vector<glm::u8vec4> Picture(ToolScene& scene, const std::string& png) {
    QX::FBO target;
    vxtest::BindClearedTarget(target, kSize);
    glEnable(GL_DEPTH_TEST);
    QX::Camera camera;
    vxtest::LookAtOrigin(camera, glm::vec3(0.0f, 0.0f, kEye), kFov);
    QX::RenderQueue queue;
    // Render also runs the queue and the highlight pass, where Draw only fills the queues, so
    // nothing may be left in the queue afterwards.
    scene.Render(queue, camera);
    EXPECT_TRUE(queue.GetProxies().empty());
    int width = 0, height = 0;
    std::vector<glm::u8vec4> pixels = vxtest::ReadFramebufferTopDown(target, width, height);
    EXPECT_TRUE(vxtest::WritePng(vxtest::TestPicturePath(png), width, height, &pixels[0].x));
    return pixels;
  }
  static int OrangeCount(const std::vector<glm::u8vec4>& pixels) {
    int count = 0;
    // The channels are unsigned bytes but are promoted to int before the subtraction, so 3 - 5
    // gives -2 and does not wrap. Each may be off by 6, and a pixel adds 1 when all three fit.
    for (const glm::u8vec4& p : pixels)
      count += std::abs(p.r - 255) <= 6 && std::abs(p.g - 153) <= 6 && std::abs(p.b - 5) <= 6;
    return count;
  }
  template <class Scene = ToolScene>
  Scene& PictureScene(const char* model) {
    UseKind(QX::VR::HTC);
    Scene& scene = MakeScene<Scene>(true, SceneElement(std::string("models/") + model));
    scene.GetTool()->LoadControllerModelIfNeeded();
    // Render is not passed a controller, so the tool must hold one.
    scene.GetTool()->SetController(std::make_shared<vxtest::ScriptedController>());
    return scene;
  }
};

TEST_F(ToolSceneHighlight, ShowsWhereTheShellProjectsOnlyWhileHighlighted) {
  ToolScene& scene = PictureScene("picture.bdae");
  ASSERT_NE(scene.GetHighlightShader(), nullptr);
  ASSERT_TRUE(scene.GetHighlightShader()->IsLinked());

  // Culling on and less-or-equal differ from the defaults that TearDown restores, so a pass that
  // merely reset the state to defaults would fail the checks below.
  glEnable(GL_CULL_FACE);
  glDepthFunc(GL_LEQUAL);
  scene.SetHighlighted(true);
  const std::vector<glm::u8vec4> on = Picture(scene, "toolscene_highlight_on");
  EXPECT_TRUE(scene.GetHighlightQueue().GetProxies().empty()) << "the second pass empties the queue";
  EXPECT_ORACLE_OK(vxtest::RunOracle("controllermodel.py",
                                     {"highlight", Resources() + "/models/picture.bdae",
                                      vxtest::TestPicturePath("toolscene_highlight_on"), std::to_string(kSize),
                                      std::to_string(kEye), std::to_string(kFov)}));
  GLint depthFunction = 0;
  glGetIntegerv(GL_DEPTH_FUNC, &depthFunction);
  EXPECT_EQ(depthFunction, GL_LEQUAL);
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));

  // Culling found off stays off.
  glDisable(GL_CULL_FACE);
  Picture(scene, "toolscene_highlight_again");
  EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
  glDepthFunc(GL_LESS);

  scene.SetHighlighted(false);
  const std::vector<glm::u8vec4> off = Picture(scene, "toolscene_highlight_off");
  // 128 * 128 / 20 = 819 pixels. The highlight must cover more than a twentieth of the picture,
  // which rules out an agreement that holds only because next to nothing was drawn.
  EXPECT_GT(OrangeCount(on), kSize * kSize / 20);
  EXPECT_EQ(OrangeCount(off), 0);
  EXPECT_FALSE(scene.IsHighlightQueued());
}

// The pass writes depth (the outline over everything) and gives back the
// depth-write state it found: a pass drawn while depth writes are off (a
// translucent stage) leaves them off for what follows.
TEST_F(ToolSceneHighlight, DepthWritesAreLeftAsTheyWere) {
  ToolScene& scene = PictureScene("picture.bdae");
  ASSERT_TRUE(scene.GetHighlightShader() && scene.GetHighlightShader()->IsLinked());
  scene.SetHighlighted(true);
  QX::FBO target;
  vxtest::BindClearedTarget(target, kSize);
  glEnable(GL_DEPTH_TEST);
  QX::Camera camera;
  vxtest::LookAtOrigin(camera, glm::vec3(0.0f, 0.0f, kEye), kFov);
  for (const GLboolean found : {GL_FALSE, GL_TRUE}) {
    SCOPED_TRACE(found ? "depth writes on" : "depth writes off");
    QX::RenderQueue queue;
    scene.Draw(scene.GetModel(), scene.GetTool()->GetController(), queue, camera);
    // An empty queue would leave the depth mask untouched anyway and prove nothing.
    ASSERT_FALSE(scene.GetHighlightQueue().GetProxies().empty());
    queue.Clear();
    // Set between the two calls, because Draw only fills the highlight queue and DrawHighlight is
    // the pass under test.
    glDepthMask(found);
    scene.DrawHighlight(camera);
    EXPECT_TRUE(scene.GetHighlightQueue().GetProxies().empty()) << "the pass ran";
    // Starts as the opposite value, so a query that writes nothing fails the comparison.
    GLboolean after = !found;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &after);
    EXPECT_EQ(after, found);
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ToolSceneHighlight, WithoutTheShellNothingIsQueuedOrDrawn) {
  ToolScene& scene = PictureScene("plain.bdae");
  scene.SetHighlighted(true);
  QX::RenderQueue queue;
  QX::Camera camera;
  scene.Draw(scene.GetModel(), scene.GetTool()->GetController(), queue, camera);
  // The flag follows the request, not the outcome: it is set even though the model has no shell to
  // put in the queue.
  EXPECT_TRUE(scene.IsHighlightQueued());
  EXPECT_TRUE(scene.GetHighlightQueue().GetProxies().empty());
  EXPECT_FALSE(queue.GetProxies().empty()) << "the body is drawn";
  queue.Clear();
  EXPECT_EQ(OrangeCount(Picture(scene, "toolscene_highlight_none")), 0);
}

// The mesh corrector's scene while its mesh work runs: the controller model
// is drawn fully lit, every covered pixel in the paint's own colour whatever
// way it faces (as numpy projects the model); when the work ends the
// shading is back as it was.
TEST_F(ToolSceneHighlight, ABusyMeshCorrectorIsDrawnFullyLit) {
  auto& scene = PictureScene<MeshCorrectorToolScene>("plain.bdae");
  const std::string model = Resources() + "/models/plain.bdae";
  const auto check = [&](const char* picture) {
    return vxtest::RunOracle("controllermodel.py", {"lit", model, vxtest::TestPicturePath(picture),
                                                    std::to_string(kSize), std::to_string(kEye), std::to_string(kFov)});
  };
  const std::vector<glm::u8vec4> shaded = Picture(scene, "toolscene_busy_off");
  const vxtest::ProcessResult shadedCheck = check("toolscene_busy_off");
  // Guards the check itself: it must reject the idle model, or its approval of the busy one would
  // mean nothing.
  EXPECT_EQ(shadedCheck.exitCode, 1) << "the idle model is shaded:\n" << shadedCheck.output;

  scene.SetBusy(true);
  Picture(scene, "toolscene_busy_on");
  EXPECT_ORACLE_OK(check("toolscene_busy_on"));
  // A model loaded while the work runs is drawn busy from its first frame.
  scene.GetTool()->SetModelReloadPending(true);
  scene.GetTool()->LoadControllerModelIfNeeded();
  Picture(scene, "toolscene_busy_reloaded");
  EXPECT_ORACLE_OK(check("toolscene_busy_reloaded"));

  scene.SetBusy(false);
  // Compared pixel by pixel with the first picture, and on the reloaded model, so the lighting
  // change must be undone on nodes that were busy from their first frame.
  EXPECT_EQ(Picture(scene, "toolscene_busy_ended"), shaded);
}

}  // namespace
