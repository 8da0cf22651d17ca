// The narration podium in a headset session: its buttons' placement and
// drawing, its placement from a scripted head, gaze and frame time, and the
// actions of its buttons on the session's narration, presentation,
// teleprompter and preview.
#include "vrscene/podium.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "datalibraries/narrationlibrary.h"
#include "datalibraries/folderlibrary.h"
#include "datalibraries/supplementalfilemanager.h"
#include "datalibraries/supplementallibrary.h"
#include "datalibraries/teleprompterscriptlibrary.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "narration/teleprompter.h"
#include "presentations/presentationmanager.h"
#include "presentations/preview.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/glcontext.h"
#include "support/glscene.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/presentationfiles.h"
#include "vrscene/dronecamera.h"
#include "vrscene/flipmenu.h"
#include "vrscene/hud.h"
#include "vrscene/imagearc.h"
#include "vrscene/imagerender.h"
#include "vrscene/podiumbutton.h"
#include "toolchain/toolchain.h"
#include "vrscene/vrsession.h"

namespace {

using Vertex = GeometryRenderer::Vertex;

// Runs the podium in a headset session. A test sets the head, the gaze and the handles, runs a
// frame through Podium::Update or presses a button directly, and then reads the result from the
// podium, the geometry renderer or the session's other objects.
class PodiumTest : public vxtest::VRSession {
 protected:
  void SetUp() override {
    VRSession::SetUp();
    if (IsSkipped()) return;
    StartOpenVRHeadset();
    // A fatal assertion in a helper returns only from that helper, so SetUp has to look for one
    // itself and stop.
    if (HasFatalFailure()) return;
    // With the world transform at the identity, tracked points and world points are the same, and
    // the tests can compare podium positions with the head directly.
    World().SetPosition(glm::vec3(0.0f));
    World().SetRotation(0.0f);
    World().SetPoseMatrix(glm::mat4(1.0f));
    Renderer().Clear(false);
    Pod().SetIsShown(true);
  }
  Podium& Pod() { return *Core().GetPodium(); }
  GeometryRenderer& Renderer() { return *Core().GetGeometryRenderer(); }
  QX::VRWorldTransform& World() { return *Core().GetVRWorldTransform(); }
  NarrationPlayer& Player() { return *Core().GetNarrationPlayer(); }
  Teleprompter& Prompter() { return *Core().GetTeleprompter(); }
  // Scripts of these names in the session's script library, in this order.
  void Scripts(std::initializer_list<const char*> names) {
    for (const char* name : names) ASSERT_TRUE(Core().GetTeleprompterScriptLibrary()->CreateScript(name, name));
  }
  PodiumButton& Button(const char* name) { return *Pod().GetButton(name); }
  // That many slides in the active supplemental folder "deck".
  void Slides(int count) {
    const std::filesystem::path folder = SupplementalLibrary::Folder() / "deck";
    std::filesystem::create_directories(folder);
    // The files hold only a few letters and no picture, because the slide tests depend on the
    // number of files and not on their content.
    for (int i = 0; i < count; ++i) std::ofstream(folder / ("slide" + std::to_string(i) + ".png")) << "png";
    // A fresh scan of the folders (the index names what it found before).
    std::filesystem::remove(FolderLibrary::Root() / SupplementalLibrary::kIndexFile);
    // The library has to scan the folder before "deck" can be made the active list.
    Core().GetSupplementalLibrary()->ReloadLibrary();
    Core().GetSupplementalLibrary()->SetActiveFilesList("deck");
    ASSERT_EQ(Core().GetSupplementalLibrary()->GetActiveFilesList().size(), size_t(count));
  }
  // Calls the button's grab callback directly. No frame runs and no hand is needed, so whatever
  // changes is the work of the callback alone.
  void Press(const char* name) { Button(name).GetInteractivePoint()->onGrab(); }

  // One frame with the head at `head` looking along `gaze`.
  void Frame(const glm::vec3& head, const glm::vec3& gaze, float dt = 0.016f) {
    // The tracked point and the camera get the same position, so the podium sees one consistent
    // head whichever of the two it reads.
    World().SetTrackedPoint(head);
    Core().GetCamera()->SetPosition(head);
    Core().GetCamera()->SetDirection(gaze);
    Pod().Update(dt);
  }
  // Headings are in degrees counterclockwise from +x, so 90 is +y. HeadingOf is the inverse; it
  // ignores the height and answers between -180 and 180.
  static glm::vec3 Heading(float degrees) {
    return {std::cos(glm::radians(degrees)), std::sin(glm::radians(degrees)), 0.0f};
  }
  static float HeadingOf(const glm::vec3& v) { return glm::degrees(std::atan2(v.y, v.x)); }
};

// ---- Buttons ----

TEST_F(PodiumTest, RingPlacementMatchesNumpy) {
  // A basis turned 30 degrees about z and tilted, a podium off the origin.
  glm::mat4 basis = glm::rotate(glm::mat4(1.0f), glm::radians(30.0f), glm::vec3(0, 0, 1));
  // The second turn tilts the basis so that its up column is no longer the world's z axis. A
  // placement that turned about the world's z would then miss the expected points.
  basis = glm::rotate(basis, glm::radians(10.0f), glm::vec3(1, 0, 0));
  basis[3] = glm::vec4(0.1f, -0.2f, 0.05f, 1.0f);
  const glm::vec3 podium(1.0f, 2.0f, 1.5f);
  const std::vector<glm::vec2> placements = {{0.0f, 0.5f}, {90.0f, 0.7f}, {130.0f, 0.6f}, {-45.0f, 0.3f}};
  // A button without a model still moves its interactive point when drawn, and the point is all
  // this test reads. It has to be shown, because drawing a hidden button leaves the point alone.
  PodiumButton button(&Core(), nullptr);
  button.SetShown(true);
  button.m_basis = basis;
  std::ostringstream ours;
  for (const glm::vec2& placement : placements) {
    // For a button on the ring the placement holds the angle in degrees and then the radius.
    button.m_placement = glm::vec3(placement, 0.0f);
    button.Draw(podium, 0);
    const glm::vec3 p = button.GetInteractivePoint()->position;
    ours << p.x << ' ' << p.y << ' ' << p.z << '\n';
  }
  std::ostringstream args;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) args << basis[c][r] << ' ';
  // The ring's centre lies 0.6 behind the podium along the forward column, shifted by the basis's
  // translation. A button at 90 degrees with radius 0.7 thus ends up 0.1 ahead of the shifted
  // podium. The script does the comparison itself, and a failed assert ends it with an error that
  // the check below reports.
  const auto oracle = vxtest::RunPython(R"(
import sys
import numpy as np
b = np.array([float(v) for v in sys.argv[1].split()]).reshape(4, 4)  # rows are columns
right, forward, up, move = b[0, :3], b[1, :3], b[2, :3], b[3, :3]
podium = np.array([1.0, 2.0, 1.5])
ours = np.array([float(v) for v in sys.argv[2].split()]).reshape(-1, 3)
for (deg, radius), got in zip([(0, .5), (90, .7), (130, .6), (-45, .3)], ours):
    a = np.radians(deg)
    k = up / np.linalg.norm(up)
    # Rodrigues: right turned about up by the angle
    d = right * np.cos(a) + np.cross(k, right) * np.sin(a) + k * np.dot(k, right) * (1 - np.cos(a))
    want = podium - 0.6 * forward + move + radius * d
    assert np.allclose(got, want, atol=1e-5), (deg, got, want)
# 0 degrees lies along the right column, 90 straight ahead
assert np.allclose(ours[0] - (podium - 0.6 * forward + move), 0.5 * right, atol=1e-5)
assert np.allclose(ours[1] - (podium - 0.6 * forward + move), 0.7 * forward, atol=1e-5)
)",
                                        {args.str(), ours.str()});
  EXPECT_ORACLE_OK(oracle);
}

TEST_F(PodiumTest, HiddenSphereAndExplicitButtonsDrawWhatTheyShould) {
  QX::SceneNode* model = Pod().GetButtonModel();
  ASSERT_NE(model, nullptr);
  // The model is the podium's own and may already hold instances, so the list is emptied to let
  // the counts below start from zero.
  model->m_localMatrices.clear();
  PodiumButton button(&Core(), model);
  button.SetLabel("Stop", "Medium");
  button.m_hasLabel = true;
  button.m_placement = glm::vec3(90.0f, 0.5f, 0.0f);

  // Hidden: the point stays, nothing is added.
  button.GetInteractivePoint()->position = glm::vec3(7.0f);
  button.Draw(glm::vec3(0.0f), 0);
  EXPECT_EQ(button.GetInteractivePoint()->position, glm::vec3(7.0f));
  EXPECT_TRUE(Renderer().GetVertices().empty());
  EXPECT_TRUE(model->m_localMatrices.empty());

  // A model instance and its label.
  button.SetShown(true);
  button.Draw(glm::vec3(0.0f), 0);
  EXPECT_EQ(model->m_localMatrices.size(), 1u);
  EXPECT_EQ(Renderer().GetBillboards().size(), 1u);
  EXPECT_TRUE(Renderer().GetSWCSpheres().empty());

  // A sphere: no instance, the colour truncated to bytes.
  Renderer().Clear(false);
  button.m_drawModel = false;
  button.m_sphereSize = 0.015f;
  button.m_hasLabel = false;
  button.m_color = glm::vec4(0.5f, 0.999f, 0.1f, 1.0f);
  button.Draw(glm::vec3(0.0f), 0);
  // The count is still 1, left over from the draw before. Clearing the geometry renderer does not
  // touch the model's instances, so a second one would show here.
  EXPECT_EQ(model->m_localMatrices.size(), 1u);
  ASSERT_EQ(Renderer().GetVertices().size(), 1u);
  const Vertex& sphere = Renderer().GetVertices()[0];
  EXPECT_FLOAT_EQ(sphere.size, 0.015f);
  // Each channel is multiplied by 255 and cut off, not rounded: 0.5 gives 127.5 and so 127, 0.999
  // gives 254.7 and so 254, and 0.1 gives 25.5 and so 25.
  EXPECT_EQ(std::vector<int>(sphere.color, sphere.color + 4), (std::vector<int>{127, 254, 25, 255}));
  EXPECT_TRUE(Renderer().GetBillboards().empty());

  // Explicit: at the placement, its label 0.025 m along the forward column.
  Renderer().Clear(false);
  button.m_hasLabel = true;
  button.m_isExplicitPosition = true;
  // With an explicit position the same field is a point in space and not an angle and a radius,
  // and the podium position passed to Draw has no influence.
  button.m_placement = glm::vec3(0.3f, 0.4f, 1.2f);
  // A quarter turn about z takes the forward column from +y to -x, which is why the label is
  // expected at x = 0.3 - 0.025 = 0.275.
  button.m_basis = glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), glm::vec3(0, 0, 1));
  button.Draw(glm::vec3(5.0f), 0);
  EXPECT_EQ(button.GetInteractivePoint()->position, button.m_placement);
  ASSERT_EQ(Renderer().GetVertices().size(), 2u);
  const glm::vec3 label = Renderer().GetVertices()[1].position;
  EXPECT_NEAR(glm::distance(label, glm::vec3(0.3f - 0.025f, 0.4f, 1.2f)), 0.0f, 1e-6f);
}

TEST_F(PodiumTest, AnOddLabelWidthHalvesTowardsZero) {
  PodiumButton button(&Core(), nullptr);
  std::string text = "I";
  // The width of a text depends on the font, so the loop adds one letter at a time until the
  // measured width is odd. The comma operator sets the label before each test of its width, and 40
  // tries bound the search.
  for (int i = 0; i < 40 && (button.SetLabel(text, "Medium"), button.GetLabelSize().x % 2 == 0); ++i) text += "i";
  const glm::ivec2 size = button.GetLabelSize();
  ASSERT_EQ(size.x % 2, 1) << "no text of odd width found";
  button.m_hasLabel = true;
  button.SetShown(true);
  button.m_drawModel = false;
  button.Draw(glm::vec3(0.0f), 0);
  ASSERT_EQ(Renderer().GetBillboards().size(), 1u);
  // The region holds the label's size followed by half of it in whole pixels. A width of 15 would
  // give 7 and not 7.5.
  EXPECT_EQ(Renderer().GetBillboards()[0].region, glm::vec4(size.x, size.y, (size.x - 1) / 2, size.y / 2));
}

// ---- Placement ----

TEST_F(PodiumTest, TheFirstFrameTakesTheGazeAndItTurnsOnlyPastSixtyDegrees) {
  const glm::vec3 head(0.5f, -1.0f, 1.6f);
  // The gaze points partly downwards. The podium's forward direction drops the height and is
  // brought back to length 1, which leaves (0, 1, 0).
  Frame(head, glm::vec3(0.0f, 1.0f, -0.4f));
  EXPECT_NEAR(glm::distance(Pod().GetForward(), glm::vec3(0.0f, 1.0f, 0.0f)), 0.0f, 1e-6f);

  // The gaze is 59 degrees away from the podium's heading, just inside the limit, so even half a
  // second must not turn it.
  Frame(head, Heading(90.0f - 59.0f), 0.5f);
  EXPECT_NEAR(HeadingOf(Pod().GetForward()), 90.0f, 1e-4f);

  // At 61 degrees the limit is passed and the podium starts to follow the gaze towards a heading
  // of 29.
  Frame(head, Heading(90.0f - 61.0f), 0.5f);
  const float turned = HeadingOf(Pod().GetForward());
  EXPECT_LT(turned, 90.0f - 1.0f);
  // It keeps turning until the gaze is within 60 degrees, then stops.
  float last = turned;
  for (int i = 0; i < 50 && last - 29.0f > 60.0f; ++i) {
    Frame(head, Heading(29.0f), 0.05f);
    last = HeadingOf(Pod().GetForward());
  }
  EXPECT_LE(last - 29.0f, 60.0f);
  // Once the heading is at most 89 degrees, the gaze at 29 is within the limit again and a further
  // frame must change nothing.
  Frame(head, Heading(29.0f), 0.05f);
  EXPECT_FLOAT_EQ(HeadingOf(Pod().GetForward()), last);
}

TEST_F(PodiumTest, TheMoveHandleSetsDistanceAndHeight) {
  const glm::vec3 head(0.0f, 0.0f, 1.6f);
  struct Case {
    glm::vec3 handle;  // relative to the head, the gaze along +y
    glm::vec2 offset;
  };
  // The gaze runs along +y, so the handle's y becomes the distance and its z the height. In the
  // last case y is -0.5, which is held at 0, and the 0.3 to the side does not count at all.
  const std::vector<Case> cases = {
      {{0.0f, 0.4f, 0.1f}, {0.4f, 0.1f}},
      {{0.0f, 0.4f, -0.2f}, {0.4f, -0.2f}},   // down: only the height changes
      {{0.3f, -0.5f, 0.3f}, {0.0f, 0.3f}},    // behind the head: no distance
  };
  // This first frame fixes the forward direction, along which the distance of the handle is then
  // measured.
  Frame(head, glm::vec3(0.0f, 1.0f, 0.0f));
  for (const Case& c : cases) {
    // The handle is grabbed and placed anew for every case, since the frame run before it may have
    // moved it.
    Pod().GetMoveHandle()->grabbed = true;
    Pod().GetMoveHandle()->position = head + c.handle;
    Frame(head, glm::vec3(0.0f, 1.0f, 0.0f));
    EXPECT_NEAR(Pod().GetPodiumOffset().x, c.offset.x, 1e-5f);
    EXPECT_NEAR(Pod().GetPodiumOffset().y, c.offset.y, 1e-5f);
    // The podium stands at the head plus the distance along its forward direction and the height
    // along z, which is where the handle was put, less any part to the side or behind.
    EXPECT_NEAR(glm::distance(Pod().GetPosition(), head + glm::vec3(0.0f, c.offset.x, c.offset.y)), 0.0f, 1e-5f);
  }
  Pod().GetMoveHandle()->grabbed = false;
}

TEST_F(PodiumTest, WithAFixedLocationTheHandleDecidesWhereThePodiumStands) {
  ConfigManager::SetVariable("toggleFixedLocation", true);
  // The handle begins at the origin, and the first frame has to bring it to the head plus the
  // offset, here (1, 1, 2).
  Pod().GetMoveHandle()->position = glm::vec3(0.0f);
  const glm::vec3 head(1.0f, 1.0f, 1.5f);
  Frame(head, glm::vec3(1.0f, 0.0f, 0.0f));
  const glm::vec3 first = head + glm::vec3(0.0f, 0.0f, 0.5f);  // the shipped offset (0, 0.5)
  EXPECT_NEAR(glm::distance(Pod().GetMoveHandle()->position, first), 0.0f, 1e-5f);
  EXPECT_TRUE(Button("resetPosition").m_isVisible);

  // From now on the podium goes where the handle is. The head moves by a metre on every axis and
  // the gaze turns, yet the position must match the handle exactly.
  Pod().GetMoveHandle()->position = glm::vec3(3.0f, 2.0f, 1.0f);
  Frame(head + glm::vec3(1.0f), glm::vec3(0.0f, 1.0f, 0.0f));
  EXPECT_EQ(Pod().GetPosition(), glm::vec3(3.0f, 2.0f, 1.0f));
}

TEST_F(PodiumTest, APlayingNarrationSwitchesTheRecorderToTheViewer) {
  ASSERT_EQ(Pod().GetMode(), Podium::Recorder);
  // The podium owns a preview for each mode, and the core's preview has to be the one that belongs
  // to the current mode.
  EXPECT_EQ(Core().GetPreview(), Pod().GetRecorderPreview());
  Player().SetState(NarrationPlayer::Playing);
  // A frame is run so that the podium can notice the player's new state and change its mode, its
  // preview and its visible buttons together.
  Frame(glm::vec3(0.0f, 0.0f, 1.6f), glm::vec3(0.0f, 1.0f, 0.0f));
  EXPECT_EQ(Pod().GetMode(), Podium::Viewer);
  EXPECT_EQ(Core().GetPreview(), Pod().GetViewerPreview());
  EXPECT_FALSE(Core().GetPreview()->IsSlidePreview());
  EXPECT_TRUE(Button("togglePlay").m_isVisible);
  EXPECT_FALSE(Button("record").m_isVisible);
  Player().SetState(NarrationPlayer::Idle);
}

TEST_F(PodiumTest, DuringAKeyFrameCaptureNothingMovesAndThePreviewHides) {
  Frame(glm::vec3(0.0f, 0.0f, 1.6f), glm::vec3(0.0f, 1.0f, 0.0f));
  const glm::vec3 position = Pod().GetPosition();
  // The preview must be active before the capture begins, otherwise finding it inactive afterwards
  // would prove nothing.
  ASSERT_TRUE(Core().GetPreview()->GetActive());
  // Emptying the lists here leaves the vertices of the ordinary frame out of the check after the
  // capture frame.
  Renderer().Clear(false);
  Core().GetKeyFrameManager()->SetIsCapturing(true);
  // The head moves two metres and the gaze turns by 90 degrees, so a podium that still followed
  // would be plainly elsewhere.
  Frame(glm::vec3(2.0f, 0.0f, 1.6f), glm::vec3(1.0f, 0.0f, 0.0f));
  EXPECT_EQ(Pod().GetPosition(), position);
  EXPECT_FALSE(Core().GetPreview()->GetActive());
  EXPECT_TRUE(Renderer().GetVertices().empty());
  Core().GetKeyFrameManager()->SetIsCapturing(false);
}

TEST_F(PodiumTest, TheArcNeverGetsMoreThanFiveImages) {
  // The preview is switched on first, because the slides and their arc appear together with it.
  Press("showPreview");
  ASSERT_TRUE(Pod().GetShowPreview());
  std::vector<ImageRenderItemPtr> slides;
  // The list of slides grows from one pass to the next: three are added first, then four more. The
  // arc follows the number of slides up to 3 and stops at 5 when there are 7.
  for (const int count : {3, 7}) {
    while (static_cast<int>(slides.size()) < count) {
      auto item = std::make_shared<ImageRenderItem>();
      item->SetUserId(ImageRenderItem::Slides);
      Core().GetImageRender()->AddImage(item);
      slides.push_back(item);
    }
    Frame(glm::vec3(0.0f, 0.0f, 1.6f), glm::vec3(0.0f, 1.0f, 0.0f));
    EXPECT_EQ(Core().GetImageArc()->GetCount(), std::min(count, 5)) << count;
  }
}

TEST_F(PodiumTest, TheButtonModelHoldsOneInstancePerDrawnButtonEachFrame) {
  QX::SceneNode* model = Pod().GetButtonModel();
  ASSERT_NE(model, nullptr);
  // Recorder mode, idle, not fixed: four podium buttons and nine recorder ones.
  for (int frame = 0; frame < 2; ++frame) {
    // The second pass shows that the instances are rebuilt for each frame. If they were only
    // appended, the count would be 26 and not 13.
    Frame(glm::vec3(0.0f, 0.0f, 1.6f), glm::vec3(0.0f, 1.0f, 0.0f));
    EXPECT_EQ(model->m_localMatrices.size(), 13u);
    for (const char* part : {"Sphere", "Cylinder", "Cylinder.001"}) {
      // Each part of the model keeps one colour per instance, so this list must stay as long as
      // the list of matrices or buttons would be drawn with missing colours.
      const std::vector<glm::vec4>& colors = model->FindNode(part)->m_proxies.at(0).GetColors();
      ASSERT_EQ(colors.size(), 13u) << part;
      if (std::string(part) != "Sphere") {
        EXPECT_EQ(colors[0], glm::vec4(1.0f)) << part;
      }
    }
  }
  Player().SetState(NarrationPlayer::Recorded);  // adds Save and Delete
  Frame(glm::vec3(0.0f, 0.0f, 1.6f), glm::vec3(0.0f, 1.0f, 0.0f));
  EXPECT_EQ(model->m_localMatrices.size(), 15u);
  Player().SetState(NarrationPlayer::Idle);
}

TEST_F(PodiumTest, AMissingColourIsLoggedAndThePodiumStillDraws) {
  // A layout folder without colours.
  GUILoader& gui = GUILoader::GetInstance();
  const std::string previous = gui.GetDirectory();
  // The layout loader is shared by the whole process, so the directory is put back right after the
  // one frame that needs it missing.
  gui.SetDirectory("no-such-layouts/");
  vxtest::LogCapture log;
  Frame(glm::vec3(0.0f, 0.0f, 1.6f), glm::vec3(0.0f, 1.0f, 0.0f));
  gui.SetDirectory(previous);
  EXPECT_TRUE(log.Contains("Unknown color variable Malibu"));
  EXPECT_EQ(Pod().GetButtonModel()->m_localMatrices.size(), 13u);
  // A colour that cannot be found comes back as all zeros, while the buttons are still placed and
  // counted as usual.
  EXPECT_EQ(Button("record").m_color, glm::vec4(0.0f));
}

TEST_F(PodiumTest, TheOffsetIsStoredWhenThePodiumGoes) {
  Frame(glm::vec3(0.0f, 0.0f, 1.6f), glm::vec3(0.0f, 1.0f, 0.0f));
  Pod().GetMoveHandle()->grabbed = true;
  Pod().GetMoveHandle()->position = glm::vec3(0.0f, 0.75f, 1.35f);
  // The offset changes only when a frame runs with the handle grabbed. Here it becomes 0.75 ahead
  // and 1.35 - 1.6 = -0.25 in height.
  Frame(glm::vec3(0.0f, 0.0f, 1.6f), glm::vec3(0.0f, 1.0f, 0.0f));
  // Destroying the session destroys the podium, and that is the moment at which the offset reaches
  // the configuration.
  m_core.reset();
  std::ifstream config(QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData));
  ASSERT_TRUE(config.good());
  const std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
  // The file's text is checked as well, since the configuration manager's own answer could come
  // from memory and would not show that anything was written.
  EXPECT_NE(text.find("podiumOffset"), std::string::npos);
  const glm::vec2 stored = ConfigManager::GetVariable<glm::vec2>("podiumOffset");
  EXPECT_NEAR(stored.x, 0.75f, 1e-5f);
  EXPECT_NEAR(stored.y, -0.25f, 1e-5f);
}

// ---- Actions ----

// Each button's press against the session's narration, presentation,
// teleprompter and preview classes: the state set up, then what the press left.
TEST_F(PodiumTest, TheButtonsDriveNarrationsSlidesTeleprompterAndCamera) {
  // The presentation is a file outside the session, so it is written once and remains usable while
  // the loop below rebuilds the core for every case.
  const std::string presentation = Home() + "/talk.vxp";
  vxtest::WritePlayablePresentation(presentation);
  // The time of the recording cannot be known beforehand, so only the shape of the name is
  // checked.
  const std::regex timeName(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)");
  // One press of a button: setUp prepares a fresh session and expect inspects it afterwards. The
  // lambdas reach the session through the fixture's accessors when they run, not when the table is
  // built, so they see the new core and not the destroyed one. Pointers into the session must not
  // be captured here.
  struct Case {
    const char* title;
    const char* button;
    std::function<void()> setUp;
    std::function<void()> expect;
  };
  const std::vector<Case> cases = {
      // Two slides: the index runs 0, 1, 2 (the blank screen) and wraps.
      {"next slide steps onto the blank", "nextSlide",
       [&] {
         Slides(2);
         // With two slides, index 1 is the last real one, and one step further is the blank screen
         // at index 2.
         Core().GetSupplementalFileManager()->SetSlideIndex(1);
       },
       [&] { EXPECT_EQ(Core().GetSupplementalFileManager()->GetSlideIndex(), 2); }},
      {"previous slide wraps to the blank", "prevSlide",
       [&] {
         Slides(2);
         // Stepping back from 0 goes to the index equal to the number of slides, not to the last
         // slide.
         Core().GetSupplementalFileManager()->SetSlideIndex(0);
       },
       [&] { EXPECT_EQ(Core().GetSupplementalFileManager()->GetSlideIndex(), 2); }},
      {"auto scroll relabels", "autoScroll", [] {},
       [&] {
         EXPECT_TRUE(Prompter().GetIsScrolling());
         EXPECT_EQ(Button("autoScroll").GetLabelText(), "Auto Scroll ON");
       }},
      {"previous script wraps to the last", "prevScript",
       [&] {
         Scripts({"a", "b", "c"});
         Prompter().SetScript("a");
         Prompter().SetScrollLimit(10.0f);
       },
       [&] { EXPECT_EQ(Prompter().GetCurrentScriptName(), "c"); }},
      {"next script wraps to the first", "nextScript",
       [&] {
         Scripts({"a", "b", "c"});
         Prompter().SetScript("c");
         // A limit of 10 puts the end of the script well away from the start, so the press moves
         // to another script. The case further down sets the position equal to the limit and gets
         // a rewind instead.
         Prompter().SetScrollLimit(10.0f);
       },
       [&] { EXPECT_EQ(Prompter().GetCurrentScriptName(), "a"); }},
      {"at a script's end the press rewinds it", "nextScript",
       [&] {
         Scripts({"a", "b"});
         Prompter().SetScript("a");
         Prompter().SetScrollLimit(4.0f);
         // The position equals the limit, which counts as the end of the script. The press then
         // goes back to 0 and stays on "a", although "b" would be next.
         Prompter().SetScrollPosition(4.0f);
       },
       [&] {
         EXPECT_EQ(Prompter().GetCurrentScriptName(), "a");
         EXPECT_EQ(Prompter().GetScrollPosition(), 0.0f);
       }},
      {"a script not listed stays", "nextScript",
       [&] {
         Scripts({"a"});
         // "z" is not in the library, so it has no neighbour to step to, and the press must not
         // fall back to "a".
         Prompter().SetScript("z");
         Prompter().SetScrollLimit(4.0f);
       },
       [&] { EXPECT_EQ(Prompter().GetCurrentScriptName(), "z"); }},
      {"record waiting for Save or Delete only tells", "record",
       [&] { Player().SetState(NarrationPlayer::Recorded); },
       [&] {
         EXPECT_EQ(Core().GetHUD()->GetMessageText(), "Select \"Save\" or \"Delete\"");
         EXPECT_EQ(Core().GetHUD()->GetMessageDuration(), 2000);
         EXPECT_FALSE(Player().IsCountingDown());
         EXPECT_EQ(Player().GetState(), NarrationPlayer::Recorded);
       }},
      {"record while connected does nothing", "record",
       [&] { Core().GetMultiplayerClient()->SetState(MultiplayerClient::Connected); },
       [&] { EXPECT_FALSE(Player().IsCountingDown()); }},
      {"record while paused does nothing", "record",
       [&] { Core().GetMultiplayerClient()->SetState(MultiplayerClient::Paused); },
       [&] { EXPECT_FALSE(Player().IsCountingDown()); }},
      {"record names the recording after the script", "record",
       [&] {
         Prompter().SetIsVisible(true);
         Scripts({"Intro", "Outro"});
         Prompter().SetScript("Outro");
         Core().SetProject(new VoxelProject(&Core()));
         // The project gets a name as well, which shows that the script's name comes first when
         // both are available.
         Core().GetProject()->SetProjectName("Cells");
       },
       [&] {
         ASSERT_TRUE(Player().IsCountingDown());
         // One update with the full countdown time takes the player straight to recording, with no
         // real waiting.
         Player().Update(NarrationPlayer::kCountdownSeconds);
         EXPECT_EQ(Player().GetState(), NarrationPlayer::Recording);
         EXPECT_EQ(Player().GetRecordingName(), "Outro");
       }},
      {"record without scripts names it after the project", "record",
       [&] {
         // The teleprompter is visible but the library has no scripts, so the next source for the
         // name, the project, is used.
         Prompter().SetIsVisible(true);
         Core().SetProject(new VoxelProject(&Core()));
         Core().GetProject()->SetProjectName("Cells");
       },
       [&] {
         Player().Update(NarrationPlayer::kCountdownSeconds);
         EXPECT_EQ(Player().GetRecordingName(), "Cells");
       }},
      {"record without a project names it after the time", "record", [] {},
       [&] {
         Player().Update(NarrationPlayer::kCountdownSeconds);
         EXPECT_TRUE(std::regex_match(Player().GetRecordingName(), timeName)) << Player().GetRecordingName();
       }},
      {"record while recording stops", "record", [&] { Player().SetState(NarrationPlayer::Recording); },
       [&] { EXPECT_EQ(Player().GetState(), NarrationPlayer::Recorded); }},
      {"save writes the narration", "recordAccept",
       [&] {
         // The recording is made through the player and not with the record button, which gives it
         // a known name to look for after the save.
         Player().RecordWithCountdown("Take one");
         Player().Update(NarrationPlayer::kCountdownSeconds);
         Player().StopRecording();
       },
       [&] {
         EXPECT_EQ(Player().GetState(), NarrationPlayer::Idle);
         EXPECT_TRUE(Core().GetNarrationLibrary()->HasFile("Take one.vxn"));
         // The saved path is relative to the parent of the narration folder, so it is joined to
         // that before the file is looked for on disk.
         EXPECT_TRUE(std::filesystem::is_regular_file(NarrationLibrary::Folder().parent_path() / Player().GetSavedPath()));
         EXPECT_EQ(Player().GetHidePrompt(), std::make_pair(true, true));
       }},
      {"delete drops it", "recordDecline",
       [&] {
         Player().RecordWithCountdown("Take two");
         Player().Update(NarrationPlayer::kCountdownSeconds);
         Player().StopRecording();
       },
       [&] {
         EXPECT_EQ(Player().GetState(), NarrationPlayer::Idle);
         // Each case begins with an empty library, so any name found here could only come from the
         // recording that was to be dropped.
         EXPECT_TRUE(Core().GetNarrationLibrary()->GetFileNames().empty());
         EXPECT_EQ(Player().GetHidePrompt(), std::make_pair(true, true));
       }},
      {"minimize in demo mode does nothing", "minimize", [] { ConfigManager::SetVariable("demoMode", true); },
       [&] { EXPECT_TRUE(Pod().GetIsShown()); }},
      {"minimize hides podium, arc and preview and tells the flip menu", "minimize",
       [&] {
         // The flip menu, the arc and the preview are all switched on first, so each false value
         // below is a change made by the press.
         Core().GetFlipMenu()->SetButtonState("Podium", true);
         Core().GetImageArc()->SetVisible(true);
         Core().GetPreview()->SetActive(true);
       },
       [&] {
         EXPECT_FALSE(Pod().GetIsShown());
         EXPECT_FALSE(Core().GetImageArc()->GetVisible());
         EXPECT_FALSE(Core().GetPreview()->GetActive());
         EXPECT_FALSE(Core().GetFlipMenu()->GetButton("Podium")->GetState());
       }},
      {"full script", "fullScript", [] {}, [&] { EXPECT_TRUE(Prompter().GetSingleScript()); }},
      {"teleprompter", "toggleTeleprompter", [] {}, [&] { EXPECT_TRUE(Prompter().GetIsVisible()); }},
      {"studio camera", "toggleDroneCamera", [] {},
       [&] { EXPECT_TRUE(Core().GetDroneCamera()->GetIsDroneEnabled()); }},
      {"fixed location", "toggleFixedPosition", [] {},
       [&] { EXPECT_TRUE(ConfigManager::GetVariable<bool>("toggleFixedLocation")); }},
      {"reset position", "resetPosition", [&] { World().SetTrackedPoint(glm::vec3(1.0f, 2.0f, 1.6f)); },
       [&] {
         // The handle goes half a metre along +y from the head and 0.15 lower: (1, 2 + 0.5, 1.6 -
         // 0.15).
         EXPECT_NEAR(glm::distance(Pod().GetMoveHandle()->position, glm::vec3(1.0f, 2.5f, 1.45f)), 0.0f, 1e-6f);
       }},
      {"show preview in the recorder shows the slides", "showPreview", [] {},
       [&] {
         EXPECT_TRUE(Pod().GetShowPreview());
         EXPECT_TRUE(Core().GetImageArc()->GetVisible());
         EXPECT_TRUE(Core().GetPreview()->GetActive());
         EXPECT_EQ(Core().GetImageRender()->GetShownGroups().back(), ImageRenderItem::Slides);
       }},
      {"state switch to the viewer", "stateSwitch", [] {},
       [&] { EXPECT_EQ(Pod().GetMode(), Podium::Viewer); }},
      {"state switch back only when idle", "stateSwitch",
       [&] {
         Pod().SetMode(Podium::Viewer);
         // A paused narration is still loaded, so the podium has to stay in the viewer, whose
         // buttons control it.
         Player().SetState(NarrationPlayer::Paused);
       },
       [&] { EXPECT_EQ(Pod().GetMode(), Podium::Viewer); }},
      {"state switch back when idle", "stateSwitch", [&] { Pod().SetMode(Podium::Viewer); },
       [&] { EXPECT_EQ(Pod().GetMode(), Podium::Recorder); }},
      {"play with an empty library does nothing", "togglePlay", [] {},
       [&] { EXPECT_EQ(Player().GetState(), NarrationPlayer::Idle); }},
      {"play plays the library's last narration", "togglePlay",
       [&] {
         for (const char* name : {"older", "newer"}) {
           Core().GetNarrationLibrary()->CreateNarrationFile(0, name, QX::FileHandle(new MemoryFileAppenable()), 0, {},
                                                             {}, QX::FileHandle(new MemoryFileAppenable()));
         }
       },
       [&] {
         EXPECT_EQ(Player().GetState(), NarrationPlayer::Playing);
         // The expected name comes from the library's own order, which need not be the order in
         // which the two files were created.
         EXPECT_EQ(Player().GetPlayingName(), Core().GetNarrationLibrary()->GetFileNames().back());
       }},
      {"play pauses", "togglePlay", [&] { Player().SetState(NarrationPlayer::Playing); },
       [&] { EXPECT_EQ(Player().GetState(), NarrationPlayer::Paused); }},
      {"play resumes", "togglePlay", [&] { Player().SetState(NarrationPlayer::Paused); },
       [&] { EXPECT_EQ(Player().GetState(), NarrationPlayer::Playing); }},
      {"stop also stops the presentation", "stop",
       [&] {
         // A real presentation has to be playing, otherwise finding the manager idle after the
         // press would say nothing.
         ASSERT_TRUE(Core().GetPresentationManager()->PlayPresentation(std::filesystem::path(presentation)));
         Player().SetState(NarrationPlayer::Playing);
       },
       [&] {
         EXPECT_EQ(Player().GetState(), NarrationPlayer::Idle);
         EXPECT_EQ(Core().GetPresentationManager()->GetState(), PresentationManager::Idle);
       }},
      {"reset teleprompter puts it a metre before the head", "resetTeleprompterPosition",
       [&] {
         World().SetTrackedPoint(glm::vec3(1.0f, 2.0f, 1.6f));
         World().SetPoseMatrix(glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), glm::vec3(0, 0, 1)));
       },
       [&] {
         // The back axis (0, 0, 1) turned about z stays: one metre down the view.
         EXPECT_NEAR(glm::distance(Prompter().GetPosition(), glm::vec3(1.0f, 2.0f, 0.6f)), 0.0f, 1e-6f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh session state for every case.
    const std::filesystem::path scripts = Core().GetTeleprompterScriptLibrary()->Folder();
    // The core goes first, because the podium stores its offset when it is destroyed. Files and
    // settings are cleaned up only after that, so nothing from the last case is written back over
    // the clean state.
    m_core.reset();
    std::filesystem::remove_all(scripts);
    m_toolchain.reset();
    // Some cases change settings such as demoMode and toggleFixedLocation, which would otherwise
    // decide how the buttons behave in the cases after them.
    ConfigManager::ResetConfig();
    std::filesystem::remove_all(NarrationLibrary::Folder());
    // The index goes together with the folder, so the new library does not list narrations whose
    // files are gone.
    std::filesystem::remove(NarrationLibrary::Folder().parent_path() / NarrationLibrary::kIndexFile);
    m_core = std::make_unique<::Core>(glm::ivec2(96, 96));
    m_toolchain = std::make_shared<Toolchain>(m_core.get());
    // The selector was not rebuilt with the core, so it has to be given the new event manager,
    // menu state machine and toolchain before it can change state.
    Selector().Init(m_core->GetEventManager(), m_core->GetMenuStateMachine(), m_toolchain);
    ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
    World().SetPosition(glm::vec3(0.0f));
    World().SetRotation(0.0f);
    Pod().SetIsShown(true);
    c.setUp();
    // No frame runs between the set-up and the press, so the expectations see what the button's
    // callback did and not what a later Update would add.
    Press(c.button);
    c.expect();
  }
}

TEST_F(PodiumTest, FastForwardActsWhileHeld) {
  Pod().SetMode(Podium::Viewer);
  Frame(glm::vec3(0.0f, 0.0f, 1.6f), glm::vec3(0.0f, 1.0f, 0.0f));
  EXPECT_FALSE(Player().GetFastForwardPressed());
  EXPECT_EQ(Button("toggleFastForward").m_color, GUILoader::GetInstance().GetColorVariable("Cerise"));
  // Only the grabbed flag is set and no callback is called. The podium reads the flag in each
  // frame, so fast forward lasts as long as the button is held.
  Button("toggleFastForward").GetInteractivePoint()->grabbed = true;
  Frame(glm::vec3(0.0f, 0.0f, 1.6f), glm::vec3(0.0f, 1.0f, 0.0f));
  EXPECT_TRUE(Player().GetFastForwardPressed());
  // While the button is held, narration time is to run at three times its normal speed.
  EXPECT_EQ(Player().GetNextTimeMultiplier(), 3.0f);
  EXPECT_EQ(Button("toggleFastForward").m_color, GUILoader::GetInstance().GetColorVariable("Malibu"));
}

TEST_F(PodiumTest, ThePausedNarrationResumesFromTheButtonOnTheHand) {
  Player().SetState(NarrationPlayer::Paused);
  Pod().SetSecondaryHandPosition(glm::vec3(0.2f, 0.3f, 1.0f));
  Frame(glm::vec3(0.0f, 0.0f, 1.6f), glm::vec3(0.0f, 1.0f, 0.0f));
  ASSERT_TRUE(Pod().GetResumePoint()->enabled);
  // The resume button sits beside the hand and not on it, 0.1 along +x and 0.05 lower: (0.2 + 0.1,
  // 0.3, 1.0 - 0.05).
  EXPECT_NEAR(glm::distance(Pod().GetResumePoint()->position, glm::vec3(0.3f, 0.3f, 0.95f)), 0.0f, 1e-6f);
  Pod().GetResumePoint()->onGrab();
  EXPECT_EQ(Player().GetState(), NarrationPlayer::Playing);
  // After the press the narration plays, and the next frame has to take the button off the hand
  // again.
  Frame(glm::vec3(0.0f, 0.0f, 1.6f), glm::vec3(0.0f, 1.0f, 0.0f));
  EXPECT_FALSE(Pod().GetResumePoint()->enabled);
}

// The two handles work like joysticks around their rest points, 75 and 90
// degrees on a ring 10 cm above the podium's.
TEST_F(PodiumTest, TheHandlesPullTheTeleprompterAndTheStudioCamera) {
  const glm::vec3 head(0.0f, 0.0f, 1.6f), gaze(0.0f, 1.0f, 0.0f);
  // With the head at z = 1.6 the anchor is (0, -0.6, 2.2): the ring's centre 0.6 behind the
  // podium, raised by the offset of 0.5 and the extra 0.1.
  const glm::vec3 anchor = head + glm::vec3(0.0f, -0.6f, 0.5f + 0.1f);  // the shipped offset (0, 0.5)
  const auto rest = [&](float degrees) {
    // At 90 degrees the 0.6 forward cancels the 0.6 back, so the camera's rest point is (0, 0,
    // 2.2). At 75 degrees the rest point is about (0.155, -0.020, 2.2).
    return anchor + 0.6f * glm::vec3(std::cos(glm::radians(degrees)), std::sin(glm::radians(degrees)), 0.0f);
  };
  InteractivePoint& teleprompterHandle = *Pod().GetTeleprompterHandle();
  InteractivePoint& cameraHandle = *Pod().GetStudioCameraHandle();

  // Teleprompter hidden, camera off: neither handle is placed.
  teleprompterHandle.position = cameraHandle.position = glm::vec3(9.0f);
  Frame(head, gaze);
  EXPECT_EQ(teleprompterHandle.position, glm::vec3(9.0f));
  EXPECT_EQ(cameraHandle.position, glm::vec3(9.0f));
  EXPECT_FALSE(Button("resetTeleprompterPosition").m_isVisible);

  // Pulled 20 cm for half a second: the object moves 10 cm, the handle stays.
  Prompter().SetIsVisible(true);
  // The handle is placed by a frame, not by making the teleprompter visible, so one has to run
  // before it can be pulled.
  Frame(head, gaze);
  EXPECT_NEAR(glm::distance(teleprompterHandle.position, rest(75.0f)), 0.0f, 1e-5f);
  EXPECT_TRUE(Button("resetTeleprompterPosition").m_isVisible);
  const glm::vec3 teleprompterBefore = Prompter().GetPosition();
  teleprompterHandle.grabbed = true;
  // The distance from the rest point acts as a speed in metres per second: 0.2 for half a second
  // moves the teleprompter by 0.1.
  teleprompterHandle.position = rest(75.0f) + glm::vec3(0.2f, 0.0f, 0.0f);
  Frame(head, gaze, 0.5f);
  EXPECT_NEAR(glm::distance(Prompter().GetPosition(), teleprompterBefore + glm::vec3(0.1f, 0.0f, 0.0f)), 0.0f, 1e-5f);
  EXPECT_NEAR(glm::distance(teleprompterHandle.position, rest(75.0f) + glm::vec3(0.2f, 0.0f, 0.0f)), 0.0f, 1e-5f);
  // The handle is let go before the camera part begins, because a grabbed handle keeps moving the
  // teleprompter in every frame.
  teleprompterHandle.grabbed = false;

  Core().GetDroneCamera()->SetDroneEnabled(true);
  Frame(head, gaze);
  EXPECT_NEAR(glm::distance(cameraHandle.position, rest(90.0f)), 0.0f, 1e-5f);
  const glm::vec3 cameraBefore = Core().GetDroneCamera()->GetDronePosition();
  cameraHandle.grabbed = true;
  // This pull goes straight down, so the test also covers the vertical axis, which the
  // teleprompter's pull along x did not.
  cameraHandle.position = rest(90.0f) + glm::vec3(0.0f, 0.0f, -0.2f);
  Frame(head, gaze, 0.5f);
  EXPECT_NEAR(glm::distance(Core().GetDroneCamera()->GetDronePosition(), cameraBefore + glm::vec3(0.0f, 0.0f, -0.1f)),
              0.0f, 1e-5f);
  cameraHandle.grabbed = false;

  // The viewer has no studio-camera handle.
  Pod().SetMode(Podium::Viewer);
  // The handle is put far away once more, so finding it there after the frame shows that the
  // viewer did not place it.
  cameraHandle.position = glm::vec3(9.0f);
  Frame(head, gaze);
  EXPECT_EQ(cameraHandle.position, glm::vec3(9.0f));
  EXPECT_FALSE(cameraHandle.enabled);
}

// The ring and every button drawn in its own colour, from one instanced draw
// per part of the button model.
TEST_F(PodiumTest, TheButtonsAreDrawnInTheirColours) {
  // The frame fills in the instance matrices and colours that Draw uses later. It runs before the
  // camera is moved to its viewpoint, so the podium is laid out for the head at the origin and not
  // for the camera that takes the picture.
  Frame(glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
  QX::Camera& camera = *Core().GetCamera();
  // The aspect ratio of 1 fits the square target of 256 x 256 pixels.
  camera.SetPerspective(60.0f, 1.0f);
  camera.SetClipPlanes(0.05f, 20.0f);
  camera.SetPosition(glm::vec3(0.0f, -1.0f, 1.4f));
  camera.SetUpVector(glm::vec3(0.0f, 0.0f, 1.0f));
  camera.LookAt(glm::vec3(0.0f, -0.45f, 0.5f));
  camera.UpdateProjection();
  camera.UpdateView();
  // Errors left by earlier GL calls are taken off first, so the check after the drawing speaks
  // only for this drawing.
  while (glGetError() != GL_NO_ERROR) {
  }
  QX::FBO target;
  vxtest::BindClearedTarget(target, 256);
  glEnable(GL_DEPTH_TEST);
  QX::RenderQueue queue;
  Pod().Draw(queue);
  int width = 0, height = 0;
  const std::vector<glm::u8vec4> pixels = vxtest::ReadFramebufferTopDown(target, width, height);
  QX::FBO::BindDefault();
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  // Malibu is blue, Cerise pink, YellowSea yellow: recorder mode shows all three.
  int blue = 0, pink = 0, yellow = 0;
  for (const glm::u8vec4& p : pixels) {
    const int r = p.r, g = p.g, b = p.b;
    // The colours are recognised by how far one channel leads another and not by exact values,
    // which leaves room for shading. Each comparison adds 0 or 1 to its count.
    blue += b > r + 30 && b > g + 10;
    pink += r > g + 60 && b > g + 10;
    yellow += r > b + 80 && g > b + 60;
  }
  EXPECT_GT(blue, 20);
  EXPECT_GT(pink, 20);
  EXPECT_GT(yellow, 20);
  // The picture is written only after a failure, to show what was actually drawn.
  if (HasFailure()) {
    std::vector<unsigned char> bytes;
    for (const glm::u8vec4& p : pixels) bytes.insert(bytes.end(), {p.r, p.g, p.b, p.a});
    vxtest::WritePng(vxtest::TestPicturePath("podium-buttons"), width, height, bytes.data());
  }
}

}  // namespace
