// The camera tool: the viewfinder while the trigger is held, the capture on
// release, the flash and the prompt, and where a picture goes (a file, a
// card, the room's screen and the session), for both hands; its panel.
#include "toolchain/components/cameratool/cameratoollogic.h"

#include <gtest/gtest.h>
#include <epoxy/gl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <json/json.h>
#include <pugixml.hpp>

#include "capture/capturemanager.h"
#include "capture/dronecapturereceiver.h"
#include "configsettings/configmanager.h"
#include "datalibraries/cardmanager.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/scriptedcontroller.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/cameratool/cameratoolmenuhandler.h"
#include "toolchain/tool.h"
#include "vrscene/confirmationprompt.h"
#include "vrscene/hud.h"
#include "interactiveobject/interactiveobject.h"
#include "vrscene/roommanager.h"
#include "vrscene/vrsession.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTrigger = 4;
constexpr int kGrip = 2;
constexpr float kDt = 0.25f;  // exact in binary: five frame times are exactly 1.25 s
constexpr int kW = CameraToolLogic::kPictureWidth;
constexpr int kH = CameraToolLogic::kPictureHeight;

// The picture numpy makes too: byte (x, y, c) of row y in memory.
constexpr char kPattern[] = "(x * 7 + y * 13 + c * 5 + seed) % 251";

// Fills a raster with a pattern in which a step in x adds 7, in y 13 and in channel 5, so a
// shifted, flipped or channel-swapped picture does not compare equal. The modulus 251 keeps each
// value within a byte. With seed 1, byte (2, 3, 1) is 14 + 39 + 5 + 1 = 59. For RGBA8 the alpha
// byte follows the same formula with c = 3.
Raster Picture(int seed, Raster::DataType type = Raster::RGB8) {
  const int channels = type == Raster::RGBA8 ? 4 : 3;
  Raster raster = Raster::ConstructEmpty(type, glm::ivec3(kW, kH, 1));
  for (int y = 0; y < kH; ++y) {
    unsigned char* row = raster.GetScanLinePtr(y, 0);
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < channels; ++c) row[channels * x + c] = static_cast<unsigned char>((x * 7 + y * 13 + c * 5 + seed) % 251);
  }
  return raster;
}

// Decodes a PNG with PIL and compares it with the pattern of each seed (the
// picture's top is the raster's last row); prints the seed it equals, or
// what differs.
const char kPngOracle[] = R"(
import sys
import numpy as np
from PIL import Image
im = Image.open(sys.argv[1])
if im.size != (2560, 1440) or im.mode != "RGB":
    print("shape", im.size, im.mode); sys.exit(0)
y, x, c = np.mgrid[0:1440, 0:2560, 0:3]
for seed in range(1, 5):
    if np.array_equal(np.asarray(im), ((x * 7 + y * 13 + c * 5 + seed) % 251).astype(np.uint8)[::-1]):
        print("seed", seed); sys.exit(0)
print("pixels differ")
)";

// Sets up a camera tool for both hands in a VR session, index 0 the right hand and 1 the left.
// Tests call the logic component directly, and Deliver stands in for the rendered frame. The usual
// order is press, update, release, update (installs the receiver), deliver, update (takes the
// frame), then the flash and a prompt button; leaving out an update leaves the tool one stage
// behind.
class CameraTool : public vxtest::VRSession {
 protected:
  void SetUp() override {
    VRSession::SetUp();
    // The base set-up can skip the test; what follows needs the session it would have made.
    if (IsSkipped()) return;
    for (int hand = 0; hand < 2; ++hand) {
      const bool right = hand == 0;
      tools[hand] = std::make_unique<Tool>(&Core(), "CameraTool");
      tools[hand]->SetIsRight(right);
      controllers[hand] = std::make_shared<vxtest::ScriptedController>(right ? "right" : "left", hand + 1, right);
      controllers[hand]->m_isRight = right;
      tools[hand]->SetController(controllers[hand]);
      logic[hand] = tools[hand]->AddComponent<CameraToolLogic>();
      menus[hand] = tools[hand]->AddComponent<CameraToolMenuHandler>();
      logic[hand]->Initialise(pugi::xml_node());
    }
    // Head, pose, position and rotation are all away from their neutral values, so a placement
    // that is left out or applied in the wrong order shows up in the computed positions.
    World().SetTrackedPoint(kHead);
    World().SetPoseMatrix(kPose);
    World().SetPosition(glm::vec3(0.5f, -1.0f, 0.2f));
    World().SetRotation(0.7f);
  }
  void TearDown() override {
    // The tools were built with a pointer to the session's core, so they go before the session
    // does.
    for (auto& tool : tools) tool.reset();
    VRSession::TearDown();
  }

  QX::VRWorldTransform& World() { return *Core().GetVRWorldTransform(); }
  ConfirmationPrompt& Prompt() { return *Core().GetConfirmationPrompt(); }
  CaptureManager& Capture() { return *Core().GetCaptureManager(); }
  GeometryRenderer& Renderer() { return *Core().GetGeometryRenderer(); }

  // The result tells whether the component took the event; on false it goes on to the hand's other
  // components.
  bool Press(int hand, int button = kTrigger) { return logic[hand]->OnPress(controllers[hand], nullptr, button); }
  bool Release(int hand, int button = kTrigger) {
    return logic[hand]->OnRelease(controllers[hand], nullptr, button);
  }
  void Update(int hand) {
    // Clearing first means that the vertices and planes a test reads afterwards come from this one
    // update and not from earlier ones.
    Renderer().Clear(false);
    logic[hand]->Update(kDt);
  }
  // What the frame's capture does with the installed receiver.
  void Deliver(const Raster& frame) {
    const std::shared_ptr<CaptureReciever> receiver = Capture().GetCaptureReceiver();
    // A failed ASSERT returns from this helper alone; the calling test carries on with its next
    // line.
    ASSERT_NE(receiver, nullptr);
    receiver->PushFrame(frame);
    Capture().Update(kDt);
  }
  // Trigger down and up, the receiver installed and fed: the picture is the
  // preview, and the next update starts the flash.
  void TakePicture(int hand, const Raster& frame) {
    ASSERT_TRUE(Press(hand));
    // With the trigger held, this update draws the viewfinder. The one after the release installs
    // the receiver, which Deliver needs, and the one after the delivery turns the frame into the
    // preview.
    Update(hand);
    ASSERT_TRUE(Release(hand));
    Update(hand);
    Deliver(frame);
    Update(hand);
    ASSERT_TRUE(logic[hand]->IsPreviewReady());
  }
  // Updates through the flash; the prompt is then open.
  void FlashOver(int hand) {
    // Five updates of 0.25 s bring the waiting time to 1.25 s, the first value at which the flash
    // no longer shows.
    for (int i = 0; i < 5; ++i) Update(hand);
  }
  // A prompt button pressed as the tool chain presses it.
  void Choose(const std::shared_ptr<FixedInteractivePoint>& button) {
    // The prompt is not run by the tool's own update, so it gets a frame here before its button is
    // checked and released.
    Prompt().Update(0.016f);
    ASSERT_TRUE(button->enabled);
    button->onRelease();
  }
  void FinishTasks() {
    // Saving and sending go through the task manager, so tests look at files, cards and queued
    // records after this pair of calls. The wait has to come first, so that Update finds the tasks
    // finished.
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
  }
  std::vector<fs::path> PicturesWritten() {
    std::vector<fs::path> out;
    const fs::path folder = QX::FileSystem::GetAbsolutePath("", QX::Location::UserPictures);
    std::error_code ignored;
    // With the error code given, a folder that does not exist yields an empty list instead of an
    // exception. The order of entries is unspecified and sub-folders are listed too, so callers
    // sort the names or compare sets.
    for (const auto& entry : fs::directory_iterator(folder, ignored)) out.push_back(entry.path());
    return out;
  }
  VoxelProject* OpenProject(const std::string& name) {
    // Handed to the core with SetProject and not deleted by the tests; the returned pointer is for
    // use while the project is open.
    auto* project = new VoxelProject(&Core());
    project->SetProjectName(name);
    Core().SetProject(project);
    return project;
  }
  // The texture's texels as the picture's rows.
  static std::vector<unsigned char> ReadBack(const std::shared_ptr<QX::Texture>& texture) {
    std::vector<unsigned char> texels(size_t(kW) * kH * 3);
    texture->Bind(0);
    // A row is 2560 * 3 = 7680 bytes, a multiple of 4, so this alignment adds no padding and the
    // texels fill the vector exactly.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, texels.data());
    texture->Unbind();
    return texels;
  }
  static std::vector<unsigned char> Bytes(const Raster& raster) {
    // Reads the whole picture from the pointer to row 0, which relies on the rows lying one after
    // another without gaps. Three bytes a pixel, so for RGB8 rasters only.
    const unsigned char* first = raster.GetScanLinePtr(0, 0);
    return std::vector<unsigned char>(first, first + size_t(kW) * kH * 3);
  }

  const glm::vec3 kHead{0.3f, -0.2f, 1.6f};
  // Each rotation is multiplied on the right, so a vector is first turned by 1.2 about x and then
  // by 0.5 about z.
  const glm::mat4 kPose = glm::rotate(glm::rotate(glm::mat4(1.0f), 0.5f, glm::vec3(0, 0, 1)), 1.2f, glm::vec3(1, 0, 0));
  std::unique_ptr<Tool> tools[2];
  std::shared_ptr<vxtest::ScriptedController> controllers[2];
  // Come from AddComponent and are not deleted here; do not use them once the tools have been
  // reset.
  CameraToolLogic* logic[2] = {};
  CameraToolMenuHandler* menus[2] = {};
};

TEST_F(CameraTool, ViewfinderIsThePictureFrustumBeforeTheHead) {
  ASSERT_TRUE(Press(0));
  EXPECT_TRUE(logic[0]->IsArmed());
  Update(0);
  // numpy's frustum: the near rectangle p0 p1 p3 p2 p0, then p0-p4, p1-p5, p3-p7, p2-p6.
  const char* oracle = R"(
import sys
import numpy as np
v = [float(a) for a in sys.argv[1:]]
head, pose = np.array(v[:3]), np.array(v[3:]).reshape(4, 4).T
f, n, fa, aspect = 1 / np.tan(np.radians(30)), 0.07, 100.0, 1.6
proj = np.array([[f / aspect, 0, 0, 0], [0, f, 0, 0], [0, 0, (fa + n) / (n - fa), 2 * fa * n / (n - fa)], [0, 0, -1, 0]])
world = np.eye(4); world[:3, 3] = head; world = world @ pose
corners = [(x, y, z) for z in (-1, 1) for y in (-1, 1) for x in (-1, 1)]
p = []
for c in corners:
    q = np.linalg.inv(proj) @ np.array([*c, 1.0]); q /= q[3]
    p.append((world @ q)[:3])
for k in (0, 1, 3, 2, 0, 0, 4, 1, 5, 3, 7, 2, 6):
    print(*("%.7f" % t for t in p[k]))
)";
  // The head in the world: the tracked head under the user's placement.
  const glm::vec3 head = World().GetWorldTrackedPoint();
  const glm::mat4 pose = World().GetWorldPoseMatrix();
  std::vector<std::string> args = {std::to_string(head.x), std::to_string(head.y), std::to_string(head.z)};
  // Sent column by column, as glm stores the matrix; the script fills its rows with these numbers
  // and transposes. Six decimals leave an error of up to 5e-7 an entry, which grows to the order
  // of 1e-4 at the far corners and stays within their tolerance.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) args.push_back(std::to_string(pose[c][r]));
  const vxtest::ProcessResult expected = vxtest::RunPython(oracle, args);
  ASSERT_ORACLE_OK(expected);
  const std::vector<GeometryRenderer::Vertex>& vertices = Renderer().GetVertices();
  // The closed near rectangle takes 5 vertices and the four edges running away from it 2 each: 5 +
  // 8 = 13. As segments that is 4 + 4 = 8.
  ASSERT_EQ(vertices.size(), 13u);
  std::istringstream lines(expected.output);
  // The conversion to integers cuts off the fraction, so the expected bytes are truncated, not
  // rounded.
  const glm::ivec4 accent(GUILoader::GetInstance().GetColorVariable("AccentSolid") * 255.0f);
  // The tolerance grows with distance. A far corner is about 92.4 across, 57.7 up and 100 deep,
  // some 148 from the head, which allows about 0.015.
  for (const GeometryRenderer::Vertex& vertex : vertices) {
    glm::vec3 want;
    lines >> want.x >> want.y >> want.z;
    // Float matrices: the far corners, 100 away, carry a larger absolute error.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(vertex.position[i], want[i], 1e-4f * (1.0f + glm::length(want)));
    EXPECT_FLOAT_EQ(vertex.size, 0.001f);
    EXPECT_EQ(glm::ivec4(vertex.color[0], vertex.color[1], vertex.color[2], vertex.color[3]), accent);
  }
  EXPECT_EQ(Renderer().GetGlowLines().size(), 2u * 8u);  // eight segments, far rectangle left out
  EXPECT_TRUE(Renderer().GetPlanes().empty());
}

TEST_F(CameraTool, ReleaseCapturesThePictureThenFlashesAndAsks) {
  ROIManager& roi = *OpenProject("Cells")->GetROIManager();
  ASSERT_TRUE(Press(0));
  Update(0);
  // Forgets any pulse from the press, so that the single one counted below belongs to the release.
  controllers[0]->ClearHaptics();
  ASSERT_TRUE(Release(0));
  ASSERT_EQ(controllers[0]->GetHaptics().size(), 1u);
  EXPECT_EQ(controllers[0]->GetHaptics()[0].value, 2.0f);
  EXPECT_EQ(controllers[0]->GetHaptics()[0].axis, 0);
  // The release itself hides the bounding boxes, and the receiver follows with the next update.
  // The boxes are therefore already gone from the scene when a frame can be captured.
  EXPECT_FALSE(roi.GetDrawBoundingBox());
  EXPECT_EQ(Capture().GetCaptureReceiver(), nullptr);

  Update(0);
  const std::shared_ptr<CaptureReciever> receiver = Capture().GetCaptureReceiver();
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ(receiver->GetSize(), glm::ivec2(kW, kH));
  EXPECT_FALSE(receiver->IsAlphaNeeded());
  EXPECT_TRUE(receiver->IsOffscreen());

  // No frame rendered yet: the tool waits, never taking an older picture.
  Update(0);
  Update(0);
  EXPECT_FALSE(logic[0]->IsPreviewReady());
  EXPECT_FALSE(roi.GetDrawBoundingBox());

  const Raster frame = Picture(1);
  Deliver(frame);
  Update(0);
  ASSERT_TRUE(logic[0]->IsPreviewReady());
  // Taking the frame is what brings the boxes back; until then they stay hidden however many
  // updates pass.
  EXPECT_TRUE(roi.GetDrawBoundingBox());
  ASSERT_NE(logic[0]->GetPreviewTexture(), nullptr);
  // Row 0 of the texture is row 0 of the raster: the upload does not flip the picture.
  EXPECT_EQ(ReadBack(logic[0]->GetPreviewTexture()), Bytes(frame));

  // The flash shows while the waiting time is below five frame times.
  for (int frameNo = 1; frameNo <= 5; ++frameNo) {
    Update(0);
    EXPECT_TRUE(CameraToolLogic::IsPictureAwaitingDecision());
    EXPECT_TRUE(Prompt().IsActive());
    const auto& planes = Renderer().GetPlanes();
    ASSERT_EQ(planes.size(), 3u) << frameNo;
    // The first plane carries the flash at 0.25, 0.5, 0.75 and 1.0 s, and the picture from 1.25 s
    // on. The prompt is already active during the flash.
    EXPECT_EQ(planes[0].texture, frameNo < 5 ? logic[0]->GetFlashTexture() : logic[0]->GetPreviewTexture()) << frameNo;
  }
  ASSERT_NE(logic[0]->GetFlashTexture(), nullptr);
  // The panel: 0.525 before the head, a 16:9 rectangle of half-diagonal 0.25.
  const auto& v = Renderer().GetVertices();
  const glm::mat4 pose = World().GetWorldPoseMatrix();
  // The third column of the pose is its z axis and the view goes along negative z, hence the
  // minus.
  const glm::vec3 centre = World().GetWorldTrackedPoint() - 0.525f * glm::vec3(pose[2]);
  // The factors are 16 and 9 divided by the square root of 337 (256 + 81), the diagonal of a 16 by
  // 9 rectangle. Half the width is then about 0.218 and half the height about 0.123.
  const glm::vec3 u = 0.25f * 0.8715758f * glm::vec3(pose[0]), up = 0.25f * 0.49026078f * glm::vec3(pose[1]);
  const glm::vec3 corners[] = {centre - u - up, centre + u - up, centre - u + up};
  for (int i = 0; i < 3; ++i) EXPECT_LT(glm::length(v[i].position - corners[i]), 1e-5f) << i;

  Prompt().Update(0.016f);
  EXPECT_TRUE(Prompt().HasThirdButton());
  EXPECT_EQ(Prompt().GetThirdIcon(), logic[0]->GetTvIconTexture());

  // Discard: the picture is gone and is not fetched or uploaded again.
  const std::shared_ptr<QX::Texture> preview = logic[0]->GetPreviewTexture();
  Choose(Prompt().GetRejectButton());
  EXPECT_FALSE(CameraToolLogic::IsPictureAwaitingDecision());
  // A probe: taking a picture turns the boxes on, as seen above, so boxes still hidden after two
  // more updates show that nothing was fetched again.
  roi.SetDrawBoundingBox(false);
  Update(0);
  Update(0);
  EXPECT_EQ(logic[0]->GetPreviewTexture(), preview);
  EXPECT_FALSE(roi.GetDrawBoundingBox());
  EXPECT_FALSE(Prompt().IsActive());
  EXPECT_TRUE(Renderer().GetPlanes().empty());
  FinishTasks();
  EXPECT_TRUE(Core().GetCardManager()->GetProjectCards("Cells").empty());
}

// A capture whose receiver is replaced before its frame, or whose frame is
// not a picture, or that a new press abandons, leaves the boxes shown; 8-bit
// RGBA is taken as RGB.
TEST_F(CameraTool, ALostOrUnusableCaptureIsGivenUp) {
  ROIManager& roi = *OpenProject("Cells")->GetROIManager();
  const Raster rgba = Picture(3, Raster::RGBA8);
  // One way a capture can go: replaced means that another receiver takes the place of the tool's
  // own before a frame comes, and kept that the frame ends up as the preview.
  struct Case {
    const char* what;
    Raster frame;
    bool replaced;
    bool kept;
  };
  const Case cases[] = {
      {"replaced by the studio camera", Raster(), true, false},
      {"empty frame", Raster(), false, false},
      {"16-bit frame", Raster::ConstructEmpty(Raster::R16, glm::ivec3(kW, kH, 1)), false, false},
      {"RGBA frame", rgba, false, true},
  };
  // The cases share one tool, so each has to end with nothing waiting and no receiver installed,
  // or the next press starts from the wrong state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so that a message logged by an earlier one cannot satisfy the
    // check.
    vxtest::LogCapture log;
    ASSERT_TRUE(Press(0));
    Update(0);
    ASSERT_TRUE(Release(0));
    Update(0);
    if (c.replaced) {
      // No frame is delivered in this case, since Deliver would feed whichever receiver is
      // installed, here the studio camera's.
      Capture().SetReciever(std::make_shared<DroneCaptureReceiver>(64, 64));
    } else {
      Deliver(c.frame);
    }
    Update(0);
    EXPECT_EQ(logic[0]->IsPreviewReady(), c.kept);
    EXPECT_TRUE(roi.GetDrawBoundingBox());
    if (c.kept) {
      EXPECT_EQ(logic[0]->GetPicture().GetDataType(), Raster::RGB8);
      const Raster rgb = logic[0]->GetPicture();
      // Pixel 5 of the last row starts at byte 15 in RGB and byte 20 in RGBA. With seed 3 its
      // colours are 171, 176 and 181, the first from (35 + 18707 + 3) % 251. A copy that kept the
      // alpha bytes would be out of step by here.
      EXPECT_EQ(std::memcmp(rgb.GetScanLinePtr(kH - 1, 0) + 3 * 5, rgba.GetScanLinePtr(kH - 1, 0) + 4 * 5, 3), 0);
      // The prompt opens with the first frame of the flash, so a single update is enough before
      // the picture can be rejected.
      Update(0);
      Choose(Prompt().GetRejectButton());
    } else {
      // A capture that is given up counts as decided, so no prompt opens for it and it does not
      // hold up the next press.
      EXPECT_TRUE(logic[0]->IsDecisionMade());
      EXPECT_NE(log.Text().find("no picture taken"), std::string::npos) << log.Text();
      EXPECT_EQ(Core().GetHUD()->GetMessageText(), "The picture could not be taken");
      Update(0);
      EXPECT_FALSE(CameraToolLogic::IsPictureAwaitingDecision());
      EXPECT_FALSE(Prompt().IsActive());
    }
    // In the first case the studio camera's receiver is still installed at this point.
    Capture().SetReciever(nullptr);
  }
  // Pressed again before the frame came: that capture is given up.
  ASSERT_TRUE(Press(0));
  Update(0);
  ASSERT_TRUE(Release(0));
  Update(0);
  ASSERT_NE(Capture().GetCaptureReceiver(), nullptr);
  EXPECT_FALSE(roi.GetDrawBoundingBox());
  ASSERT_TRUE(Press(0));
  // One press does both: it withdraws the old capture's receiver and shows the boxes again, then
  // arms the tool for a new picture.
  EXPECT_EQ(Capture().GetCaptureReceiver(), nullptr);
  EXPECT_TRUE(roi.GetDrawBoundingBox());
  EXPECT_TRUE(logic[0]->IsArmed());
}

TEST_F(CameraTool, SavedPicturesWithoutAProjectAreNewFilesInThePicturesFolder) {
  const fs::path folder = QX::FileSystem::GetAbsolutePath("", QX::Location::UserPictures);
  // Searching at position 0 only makes this a prefix test: the folder must lie under the test's
  // own home before anything is written.
  ASSERT_EQ(folder.string().rfind(Home(), 0), 0u) << folder;
  // The folder must not exist yet, because the permissions checked below are to be those of a
  // folder made by the save.
  ASSERT_FALSE(fs::exists(folder));
  // Two pictures saved one right after the other: both are kept.
  for (int seed : {1, 2}) {
    TakePicture(0, Picture(seed));
    FlashOver(0);
    Choose(Prompt().GetAcceptButton());
    // The picture stops waiting as soon as the button is released, not when the file is written,
    // so the second can be taken while the first save is still pending.
    EXPECT_FALSE(CameraToolLogic::IsPictureAwaitingDecision());
  }
  FinishTasks();
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask keeps the permission bits alone; 0700 gives access to the owner and nobody else.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::vector<fs::path> written = PicturesWritten();
  ASSERT_EQ(written.size(), 2u);
  // Names go down to the second. Two saves within the same second differ by the _1 suffix; if the
  // clock moves on between them neither has it, so the suffix is optional here.
  const std::regex name(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}(_1)?\.png)");
  std::set<std::string> seeds;
  for (const fs::path& file : written) {
    EXPECT_TRUE(std::regex_match(file.filename().string(), name)) << file;
    const vxtest::ProcessResult decoded = vxtest::RunPython(kPngOracle, {file.string()});
    ASSERT_ORACLE_OK(decoded);
    seeds.insert(decoded.output);
  }
  // Comparing sets leaves the order of the directory entries out of it. Had both files held the
  // same picture, the set would have one element.
  EXPECT_EQ(seeds, (std::set<std::string>{"seed 1\n", "seed 2\n"}));
}

TEST_F(CameraTool, APicturesFolderThatCannotBeMadeIsReported) {
  const fs::path folder = QX::Location::GetFolder(QX::Location::UserPictures);
  fs::create_directories(folder.parent_path());
  // A regular file at this path makes creating the directory fail for any user, root included;
  // taking away write permission would not stop root.
  vxtest::WriteFile(folder.string(), "not a folder");  // in the way of the pictures folder
  vxtest::LogCapture log;
  TakePicture(0, Picture(1));
  FlashOver(0);
  Choose(Prompt().GetAcceptButton());
  FinishTasks();
  EXPECT_NE(log.Text().find("cannot be made"), std::string::npos) << log.Text();
  EXPECT_EQ(Core().GetHUD()->GetMessageText(), "The picture could not be saved");
  // The failed save must leave the file in its way as it was.
  EXPECT_EQ(vxtest::ReadFile(folder.string()), "not a folder");
}

// A card is the scene when the capture started; with no project then, it is
// made at save; a card of an earlier capture never comes back.
TEST_F(CameraTool, CardsComeFromThisCapture) {
  OpenProject("First");
  TakePicture(0, Picture(1));
  // The project changes between capture and save: the card has to land in First, and Second must
  // get none.
  OpenProject("Second");  // after the capture started
  FlashOver(0);
  Choose(Prompt().GetAcceptButton());
  FinishTasks();
  const ProjectCards first = Core().GetCardManager()->GetProjectCards("First");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.begin()->second.m_projectName, "First");
  EXPECT_FALSE(first.begin()->second.m_imageDataFull.empty());
  EXPECT_TRUE(Core().GetCardManager()->GetProjectCards("Second").empty());

  // With no project there is no scene to record when the capture starts, so the card comes from
  // Third, which is open by the time of the save. A leftover card from the first picture would
  // show up under First instead.
  Core().SetProject(nullptr);
  TakePicture(0, Picture(2));
  OpenProject("Third");
  FlashOver(0);
  Choose(Prompt().GetAcceptButton());
  FinishTasks();
  ASSERT_EQ(Core().GetCardManager()->GetProjectCards("Third").size(), 1u);
  // Card pictures go to their project's sub-folder.
  std::vector<std::string> written;
  for (const fs::path& path : PicturesWritten()) written.push_back(path.filename().string());
  std::sort(written.begin(), written.end());
  // The listing covers the top level alone, so this also shows that no picture was written loose
  // beside the two sub-folders.
  EXPECT_EQ(written, (std::vector<std::string>{"First", "Third"}));
}

TEST_F(CameraTool, ShowOnTvSharesThePictureAndKeepsItWaiting) {
  MultiplayerClient& client = *Core().GetMultiplayerClient();
  // User id and state are set by hand with no session behind them; the record sent then stays in
  // the queue, where it can be read below.
  client.SetUserId(0);
  client.SetState(MultiplayerClient::Connected);
  const Raster frame = Picture(4);
  TakePicture(0, frame);
  FlashOver(0);
  Choose(Prompt().GetThirdButton());
  EXPECT_EQ(Core().GetRoom()->GetDisplayState(), RoomManager::PictureDisplay);
  // Every screen shows the picture's bytes as they are, its row 0 at the
  // texture's bottom (v = 0), filtered linearly.
  ASSERT_FALSE(Core().GetRoom()->GetTVNodes().empty());
  for (QX::SceneNode* tv : Core().GetRoom()->GetTVNodes()) {
    // The corner and extent of the texture coordinates are (0, 0) and (1, 1), so the screen shows
    // the whole picture, unflipped.
    const QX::RenderProxy& proxy = tv->m_proxies[0];
    EXPECT_EQ(proxy.GetUV0(), glm::vec2(0.0f));
    EXPECT_EQ(proxy.GetUVT(), glm::vec2(1.0f));
    const std::shared_ptr<QX::Texture>& shown = proxy.GetMaterial()->GetTextures()[0];
    ASSERT_TRUE(shown);
    shown->Bind(0);
    GLint width = 0, height = 0, filter = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
    ASSERT_EQ(glm::ivec2(width, height), glm::ivec2(kW, kH));
    EXPECT_EQ(filter, GL_LINEAR);
    std::vector<unsigned char> pixels(static_cast<size_t>(kW) * kH * 3);
    // No row padding, so the buffer can be compared with the raster in one piece.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    shown->Unbind();
    EXPECT_EQ(0, std::memcmp(pixels.data(), frame.GetScanLinePtr(0, 0), pixels.size()));
  }
  EXPECT_FALSE(Prompt().IsActive());
  EXPECT_TRUE(CameraToolLogic::IsPictureAwaitingDecision());
  // Showing the picture closes the prompt without settling the picture, so the next update opens
  // the prompt again with the same three choices.
  Update(0);
  EXPECT_TRUE(Prompt().IsActive());
  Prompt().Update(0.016f);
  EXPECT_TRUE(Prompt().HasThirdButton());

  FinishTasks();
  ASSERT_EQ(client.GetQueuedRecords().size(), 1u);
  const std::string& record = client.GetQueuedRecords()[0];
  const fs::path file = fs::path(Home()) / "record700.bin";
  vxtest::WriteFile(file.string(), record);
  // The record is little-endian: a 4-byte kind, the 4-byte name length n, the name, the 8-byte
  // size at 8 + n and the PNG at 16 + n. For TVImage.png n is 11, so the size is at byte 19 and
  // the PNG starts at byte 27.
  const vxtest::ProcessResult decoded = vxtest::RunPython(std::string(R"(
import io, struct, sys
raw = open(sys.argv[1], "rb").read()
kind, n = struct.unpack_from("<Ii", raw, 0)
name = raw[8:8 + n].decode()
size, = struct.unpack_from("<Q", raw, 8 + n)
png = raw[16 + n:]
assert kind == 700 and name == "TVImage.png" and size == len(png), (kind, name, size, len(png))
open(sys.argv[1] + ".png", "wb").write(png)
)"), {file.string()});
  ASSERT_ORACLE_OK(decoded);
  // Decoding the sent bytes on their own shows that the picture arrives whole and the right way
  // up, not merely that its length fits.
  const vxtest::ProcessResult picture = vxtest::RunPython(kPngOracle, {file.string() + ".png"});
  ASSERT_ORACLE_OK(picture);
  EXPECT_EQ(picture.output, "seed 4\n");

  // Alone, the picture becomes the world state's supplemental image.
  client.SetState(MultiplayerClient::Disconnected);
  Choose(Prompt().GetThirdButton());
  FinishTasks();
  EXPECT_EQ(Core().GetWorldState()->GetSupplementalImageName(), "TVImage.png");
  // A loose lower bound that rules out an empty image or a bare PNG header; the content is not
  // compared here.
  EXPECT_GT(Core().GetWorldState()->GetSupplementalImage().GetSize(), 1000u);
  // The prompt closed again when the picture was shown, so it needs an update before a button can
  // be chosen. Rejecting ends the wait, which is static state shared by both hands.
  Update(0);
  Choose(Prompt().GetRejectButton());
}

TEST_F(CameraTool, OnlyOnePictureWaitsAcrossBothHands) {
  // With the prompt up the other hand's trigger goes on to its other components.
  TakePicture(0, Picture(1));
  FlashOver(0);
  ASSERT_TRUE(Prompt().IsActive());
  EXPECT_FALSE(Press(1));
  EXPECT_FALSE(logic[1]->IsArmed());
  // A grip release closes the prompt and is taken; the next update opens it again.
  EXPECT_TRUE(Release(0, kGrip));
  EXPECT_FALSE(Prompt().IsActive());
  // The prompt is closed by now and this hand has no picture of its own, so its grip release is
  // not taken.
  EXPECT_FALSE(Release(1, kGrip));
  Update(0);
  EXPECT_TRUE(Prompt().IsActive());
  Choose(Prompt().GetRejectButton());

  // Skipping the prompt: during the flash the other hand is told; the save
  // comes on the first update after the flash.
  ConfigManager::SetVariable("cameraToolSkipConfirmation", true);
  TakePicture(0, Picture(2));
  // Four updates reach 1.0 s and stay within the flash; the fifth, further down, reaches 1.25 s
  // and saves.
  for (int frameNo = 1; frameNo <= 4; ++frameNo) {
    Update(0);
    EXPECT_FALSE(Prompt().IsActive());
    EXPECT_TRUE(logic[0]->IsCaptureRequested() && !logic[0]->IsDecisionMade()) << frameNo;
  }
  // Unlike the press while the prompt was up, this one is taken, yet it shows a message and does
  // not arm the tool. The release that follows therefore has nothing to end and is not taken.
  EXPECT_TRUE(Press(1));
  EXPECT_FALSE(logic[1]->IsArmed());
  EXPECT_EQ(Core().GetHUD()->GetMessageText(), "Picture already taken with other camera hand");
  EXPECT_FALSE(Release(1));
  Prompt().SetActive(true);  // any prompt open at that moment is closed
  Update(0);
  EXPECT_TRUE(logic[0]->IsDecisionMade());
  EXPECT_FALSE(Prompt().IsActive());
  EXPECT_FALSE(CameraToolLogic::IsPictureAwaitingDecision());
  FinishTasks();
  // One file in all: the first picture was rejected, and the second was saved without a prompt
  // being answered.
  EXPECT_EQ(PicturesWritten().size(), 1u);
  EXPECT_TRUE(Press(1));
  EXPECT_TRUE(logic[1]->IsArmed());
}

// In the headset's desktop-window modes a trigger no longer down counts as
// the release.
TEST_F(CameraTool, AVirtualDisplayReleasesTheTriggerByItsState) {
  StartOpenVRHeadset();
  ASSERT_TRUE(Selector().ShouldUseVirtualDisplay());
  ASSERT_TRUE(Press(0));
  // Press calls the component and does not touch the controller's button state. Unless the state
  // is set here, the next update would see the trigger up and release at once.
  controllers[0]->SetButton(kTrigger, QX::VR::IController::kPressed);
  Update(0);
  EXPECT_TRUE(logic[0]->IsArmed());
  controllers[0]->SetButton(kTrigger, 0);
  controllers[0]->ClearHaptics();
  // OnRelease is not called: this update itself disarms the tool and gives the pulse. As after an
  // ordinary release, the receiver is installed one update later.
  Update(0);
  EXPECT_FALSE(logic[0]->IsArmed());
  EXPECT_EQ(controllers[0]->GetHaptics().size(), 1u);
  Update(0);
  EXPECT_NE(Capture().GetCaptureReceiver(), nullptr);
  Capture().SetReciever(nullptr);
}

TEST_F(CameraTool, ACheckBoxOnOneHandSavesAndShowsOnTheOther) {
  // LoadMenu returns a plain pointer; the unique_ptr takes the widget over and deletes it at the
  // end of the test.
  std::unique_ptr<Widget> right(menus[0]->LoadMenu());
  std::unique_ptr<Widget> left(menus[1]->LoadMenu());
  ASSERT_NE(right, nullptr);
  ASSERT_NE(left, nullptr);
  // Gives null when the name is missing or the widget is not a check box, so the first use in each
  // case is asserted before it is dereferenced.
  auto box = [](Widget& root, const char* name) { return dynamic_cast<CheckBox*>(root.GetChildByName(name)); };
  struct Case {
    int hand;
    const char* action;
    const char* key;
    const char* checkbox;
  };
  const Case cases[] = {
      {0, "skip_save_confirmation", "cameraToolSkipConfirmation", "skip_save_confirmation_checkbox"},
      {1, "high_res_camera_capture", "highResCameraCapture", "high_res_camera_capture_checkbox"},
  };
  int changed = 0;
  // The callback refers to a local variable, so it has to be taken out again before the test
  // returns.
  ConfigManager::SetVariableChangedCallback([&] { ++changed; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Widget& other = c.hand == 0 ? *left : *right;
    ASSERT_NE(box(other, c.checkbox), nullptr);
    EXPECT_FALSE(box(other, c.checkbox)->IsChecked());
    QX::BasicEvents::GUIAction action;
    action.action = c.action;
    action.value = 1;
    menus[c.hand]->EventReceiver_OnEvent(action);
    EXPECT_TRUE(ConfigManager::GetVariable<bool>(c.key));
    // Read straight after the event, with no wait for tasks: the setting must already be on disk
    // when the handler returns.
    const std::string saved = vxtest::ReadFile(
        QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData).string());
    EXPECT_NE(saved.find(std::string("name=\"") + c.key + "\" value=\"True\""), std::string::npos);
    // The acting hand goes first. If its update cleared the flag meant for the other hand, the
    // other check box would stay unchecked below.
    menus[c.hand]->Update(kDt);  // its own flag is not set
    menus[1 - c.hand]->Update(kDt);
    EXPECT_TRUE(box(other, c.checkbox)->IsChecked());
  }
  // One change for each of the two settings: bringing the other hand's check box up to date must
  // not count as a further change.
  EXPECT_EQ(changed, 2);
  // Both flags are down again, since each menu has had its update after the last change.
  EXPECT_EQ(Capture().GetAreMenusDirty(), std::make_pair(false, false));
  ConfigManager::SetVariableChangedCallback(nullptr);
}

// "highResCameraCapture" makes the open volumes load full-resolution blocks
// for a picture, but not for a thumbnail.
TEST_F(CameraTool, HighResolutionCaptureForcesFullResolutionData) {
  VoxelProject* project = OpenProject("Cells");
  // The callback may be null because no frame is pushed; just the calls before and after rendering
  // are made.
  CallbackCaptureReceiver receiver(glm::ivec2(8, 8), false, nullptr);
  struct Case {
    bool setting, thumbnail, forced;
  };
  for (const Case& c : {Case{false, false, false}, Case{true, true, false}, Case{true, false, true}}) {
    ConfigManager::SetVariable("highResCameraCapture", c.setting);
    // A thumbnail outranks the setting: with both on, nothing is forced.
    Capture().SetIsThumbnailCapture(c.thumbnail);
    receiver.PreRender(&Core());
    EXPECT_EQ(project->GetOctree()->GetForceHighRes(), c.forced) << c.setting << c.thumbnail;
    receiver.PostRender(&Core());
    // The force has to end with the frame, or the volume would go on loading full-resolution
    // blocks during normal viewing.
    EXPECT_FALSE(project->GetOctree()->GetForceHighRes());
  }
  Capture().SetIsThumbnailCapture(false);
}

// A card of the view: the user's world pose and both projects' placements
// as numpy reads them, the scale as three equal factors, and render texts
// that the render schemes take back.
TEST_F(CameraTool, ACardHoldsTheViewOfBothProjects) {
  QX::VRWorldTransform& world = *Core().GetVRWorldTransform();
  world.SetRotation(1.1f);
  world.SetTrackedPoint(glm::vec3(0.5f, 1.6f, -0.25f));
  VoxelProject* main = OpenProject("Main");
  main->Init();
  // Scale, turn and position are all non-trivial, and the two projects are turned differently, so
  // swapped or default values in the card do not pass.
  main->GetTransformation()->SetScale(0.004f);
  main->GetTransformation()->SetRotation(glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1, 2, 3))));
  main->GetTransformation()->SetPosition(glm::vec3(1, 2, 3));
  auto* attached = new VoxelProject(&Core(), true);
  attached->Init();
  attached->SetProjectName("Atlas");
  attached->GetTransformation()->SetRotation(glm::rotate(glm::mat4(1.0f), -0.3f, glm::vec3(0, 1, 0)));
  // The attached project fills the card's fields ending in _2, the main project the plain ones.
  Core().SetAttachedProject(attached);

  const CardRecord card = Core().GetCardManager()->CreateCard();
  EXPECT_TRUE(card.m_hasPose);
  EXPECT_TRUE(card.m_has_2);
  EXPECT_TRUE(std::regex_match(card.m_title, std::regex("\\d{14}"))) << card.m_title;
  EXPECT_EQ(card.m_projectName, "Main");
  EXPECT_EQ(card.m_projectName_2, "Atlas");
  EXPECT_EQ(card.m_scene_scale, glm::vec3(main->GetTransformation()->GetScale()));
  EXPECT_EQ(card.m_user_position, world.GetWorldTrackedPoint());
  // Writes the upper 3 by 3 part row by row. glm indexes the column first, hence m[c][r], and the
  // script reshapes the nine numbers straight into rows.
  const auto rows = [](const glm::mat4& m) {
    std::ostringstream out;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) out << m[c][r] << (r == 2 && c == 2 ? "" : ",");
    return out.str();
  };
  // Writes w last, the order in which the script's q returns its components. The stream's six
  // significant digits are why the script allows a difference of 1e-5.
  const auto quat = [](const glm::quat& q) {
    std::ostringstream out;
    out << q.x << "," << q.y << "," << q.z << "," << q.w;
    return out.str();
  };
  // Shepperd's method on the rotation part; a quaternion and its negation are one turn.
  const vxtest::ProcessResult same = vxtest::RunPython(
      "import sys, numpy as np\n"
      "def q(m):\n"
      "    m = np.array(m).reshape(3, 3); m = m / np.linalg.norm(m, axis=0)\n"
      "    w = np.sqrt(max(0, 1 + np.trace(m))) / 2\n"
      "    x = np.copysign(np.sqrt(max(0, 1 + m[0,0] - m[1,1] - m[2,2])) / 2, m[2,1] - m[1,2])\n"
      "    y = np.copysign(np.sqrt(max(0, 1 - m[0,0] + m[1,1] - m[2,2])) / 2, m[0,2] - m[2,0])\n"
      "    z = np.copysign(np.sqrt(max(0, 1 - m[0,0] - m[1,1] + m[2,2])) / 2, m[1,0] - m[0,1])\n"
      "    return np.array([x, y, z, w])\n"
      "for i in range(1, len(sys.argv), 2):\n"
      "    a = q([float(v) for v in sys.argv[i].split(',')])\n"
      "    b = np.array([float(v) for v in sys.argv[i + 1].split(',')])\n"
      "    print(abs(abs(a.dot(b)) - 1) < 1e-5)\n",
      {rows(world.GetWorldPoseMatrix()), quat(card.m_user_rotation), rows(main->GetTransformation()->GetRotation()),
       quat(card.m_scene_rotation), rows(attached->GetTransformation()->GetRotation()), quat(card.m_rotation_2)});
  ASSERT_ORACLE_OK(same);
  // One line for each pair of matrix and quaternion, in argument order: the user's pose, the main
  // project, the attached project.
  EXPECT_EQ(same.output, "True\nTrue\nTrue\n");
  // Both texts are read back by the main project's render schemes, so the attached project's
  // settings must not depend on the project they came from.
  for (const std::string* text : {&card.m_shaderSettings, &card.m_shaderSettings_2}) {
    Json::Value document;
    ASSERT_TRUE(Json::Reader().parse(*text, document)) << *text;
    EXPECT_TRUE(document.isMember("ActiveRenderer"));
    EXPECT_NO_THROW(main->GetRenderSchemes()->Deserialize(document));
  }
}

}  // namespace
