// The DVID slice tool on a volume project linked to our DVID server
// (tests/oracles/dvid_server.py on 127.0.0.1): placing the slice and its cut
// plane at a scripted controller (checked against numpy), the step dial,
// hiding and locking with the touchpad, following the controller while
// unlocked, the panel's settings per hand, bad settings, and a project
// without a DVID source.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/dvidclient.h"
#include "foundation/voxels/dvidgrabber.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/readerfactories.h"
#include "geometryrenderer/geometryrenderer.h"
#include "online/urlservice.h"
#include "projectfileio/projectio.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvr/oculusvr/fakeoculus.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/dvidserver.h"
#include "support/logcapture.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/dvidslicetool/dvidslicetoollogic.h"
#include "toolchain/components/dvidslicetool/dvidslicetoolmenuhandler.h"
#include "toolchain/components/dvidslicetool/dvidslicetoolscene.h"
#include "toolchain/tool.h"
#include "vrscene/vrselector.h"

namespace fs = std::filesystem;

namespace {

using Button = QX::VR::IController::Button;
using Clock = std::chrono::steady_clock;
// A pressed button also counts as touched, so both bits go in together, as a finger on a real
// controller would set them.
constexpr int kPressed = QX::VR::IController::kTouched | QX::VR::IController::kPressed;

// Writes a 16x16x16 16-bit TIFF to the path in argv[1]. The values run from 0 to 4095, so no two
// voxels are alike.
const char* const kVolumeScript =
    "import sys, numpy as np, tifffile\n"
    "tifffile.imwrite(sys.argv[1], np.arange(16 ** 3, dtype=np.uint16).reshape(16, 16, 16))\n";

// One server process serves the whole suite. SetUpTestSuite creates it and TearDownTestSuite
// deletes it, so its state outlives a test and SetUp has to reset it.
vxtest::PyServer* g_server = nullptr;

// Formats floats as a JSON array, for instance "[0.5,1,2]". Nine significant digits are enough to
// read back the same float, so numpy works on the tool's own inputs. NaN and infinity have no JSON
// form and must not be passed.
std::string Numbers(const float* values, int count) {
  std::string text;
  char number[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(number, sizeof number, "%.9g", static_cast<double>(values[i]));
    // The comma goes before each number except the first, so a count of 0 gives "[]".
    text += (i ? "," : "") + std::string(number);
  }
  return "[" + text + "]";
}

glm::vec3 Vec3(const Json::Value& v) { return {v[0].asFloat(), v[1].asFloat(), v[2].asFloat()}; }

// What numpy puts where, for one placing.
struct Placement {
  DVIDSliceRequest slice;
  glm::vec4 plane{0.0f};
};

// Compares by Euclidean distance, not per component. A NaN in either vector makes the comparison
// false, so it fails the expectation instead of slipping through.
bool Near(const glm::vec3& a, const glm::vec3& b, float tolerance) {
  return glm::length(a - b) <= tolerance;
}

// One hand's tool, with its controller and the three components under test. The raw pointers come
// from AddComponent on the tool and are not cleared when TearDown resets it, so nothing may use
// them after that.
struct Hand {
  std::unique_ptr<Tool> tool;
  std::shared_ptr<vxtest::ScriptedController> controller;
  DVIDSliceToolLogic* logic = nullptr;
  DVIDSliceToolScene* scene = nullptr;
  DVIDSliceToolMenuHandler* menu = nullptr;
};

class DVIDSliceTool : public vxtest::ShippedSessionTest {
 protected:
  static void SetUpTestSuite() {
    g_server = new vxtest::PyServer("dvid_server.py", {"serve"});
    WebUtils::Service& service = WebUtils::Service::GetInstance();
    // The web service is one instance for the whole process, so it is started only if nothing has
    // given it connections yet.
    if (service.GetConnectionCount() == 0) service.Init(2, WebUtils::ConnectionSettings());
  }
  static void TearDownTestSuite() {
    delete g_server;
    g_server = nullptr;
  }

  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be asked about
    // here. Otherwise the fixture would be built for a skipped test.
    if (IsSkipped()) return;
    ASSERT_TRUE(g_server->Running());
    vxtest::UseShippedRenderSchemes();
    // Clears what an earlier test left in the shared server, so that tests do not depend on their
    // order.
    vxtest::ControlDVIDServer(*g_server, "reset=1");
    // The core must exist before MakeHand runs, because each tool is given a pointer to it.
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    target.Init(72, 72, true, false, true, false);
    target.Bind();
    for (const bool right : {true, false}) MakeHand(right ? rightHand : leftHand, right);
    // Distinct settings per hand show which hand's keys a tool reads.
    ConfigManager::SetVariable("sliceSizeR", 24);
    ConfigManager::SetVariable("sliceDistR", 3);
    ConfigManager::SetVariable("sliceSizeL", 40);
    ConfigManager::SetVariable("sliceDistL", 7);
  }
  void TearDown() override {
    if (!IsSkipped()) QX::FBO::BindDefault();
    // The tools hold a pointer to the core, so they go first, before the core's session is ended.
    for (Hand* hand : {&rightHand, &leftHand}) hand->tool.reset();
    vxtest::EndCoreSession(core);
    vxtest::SettingsHomeTest::TearDown();
  }

  // Builds the tool in a fixed order: the hand and the controller are set before any component is
  // added, so components already find them when they are initialised. The empty XML node means no
  // attributes are given to them.
  void MakeHand(Hand& hand, bool right) {
    hand.tool = std::make_unique<Tool>(core.get(), "DVIDSliceTool");
    hand.tool->SetIsRight(right);
    hand.controller = std::make_shared<vxtest::ScriptedController>(right ? "right" : "left", right ? 2 : 1, right);
    hand.tool->SetController(hand.controller);
    hand.scene = hand.tool->AddComponent<DVIDSliceToolScene>();
    hand.scene->Initialise(pugi::xml_node());
    hand.logic = hand.tool->AddComponent<DVIDSliceToolLogic>();
    hand.logic->Initialise(pugi::xml_node());
    hand.menu = hand.tool->AddComponent<DVIDSliceToolMenuHandler>();
  }

  // A 16^3 volume project; linked to the DVID server unless told otherwise.
  void OpenProject(bool linked = true) {
    const fs::path home(Home());
    const std::string tiff = (home / "volume.tif").string();
    ASSERT_ORACLE_OK(vxtest::RunPython(kVolumeScript, {tiff}));
    const std::string name = linked ? "Linked" : "Plain";
    fs::create_directories(home / "projects");
    {
      // The inner scope ends the conversion's hold on the project, so that the next block can open
      // it again from disk.
      ProjectIO::Project store = ProjectIO::CreateProject(home / "projects", name);
      ConversionDriver driver(false);
      driver.SetInput(OpenTIFF(tiff));
      driver.SetOutput(store);
      driver.Start();
      // Checked straight after Start, before anything relies on the converted data. A failed
      // conversion stops here with the driver's own message.
      ASSERT_FALSE(driver.HasFailed()) << driver.GetLastError();
      store.Close();
    }
    const std::string path = (home / "projects" / name).string();
    {
      ProjectIO::Project store = ProjectIO::OpenProject(path);
      // With a voxel size of 1 the transformation's scale alone sets how large a voxel is in the
      // world, which the following test relies on.
      store.SetVoxelSize(glm::vec3(1.0f));
      if (linked) {
        // Stores the link in the project file itself, so the project has to pick it up when it is
        // opened below.
        ASSERT_TRUE(store.SetDVIDFields("default", g_server->Url(""), "abc123", "grey"));
      }
    }
    project = new VoxelProject(core.get());
    project->Init();
    core->SetProject(project);
    ASSERT_TRUE(project->OpenProjectFile(path.c_str(), false));
    target.Bind();
    // A turned, shifted, scaled volume: volume and world coordinates differ.
    ITransformation& t = *project->GetTransformation();
    t.SetRotation(glm::rotate(glm::mat4(1.0f), 0.6f, glm::normalize(glm::vec3(1.0f, -2.0f, 0.5f))));
    // One voxel is 0.02 world units, so the volume's 16 voxels span 0.32 units, about the reach of
    // the scripted hand poses.
    t.SetScale(0.02f);
    t.SetPosition(glm::vec3(0.3f, 1.2f, -0.4f));
    grabber = project->GetDVIDGrabber();
    // Checks both ways: a linked project must give a configured grabber, and a plain one must not.
    ASSERT_EQ(grabber->IsConfigured(), linked);
  }

  // One frame as the application runs it: finished slices arrive, then the
  // tool. The scene (and its dial) only when asked.
  void Frame(Hand& hand, float dt = 1.0f / 60.0f, bool scene = true) {
    // The grabber is null until OpenProject has run, and one test runs a frame before that.
    if (grabber) grabber->Update();
    hand.logic->Update(dt);
    if (scene) hand.scene->Update(dt);
  }
  // A press and a release with no frame between them. The button state is set before each event,
  // so code that asks the controller sees the same as the event says. The result of OnRelease is
  // not checked here because it depends on the button.
  void Click(Hand& hand, int button) {
    hand.controller->SetButton(button, kPressed);
    EXPECT_TRUE(hand.logic->OnPress(hand.controller, nullptr, button));
    hand.controller->SetButton(button, 0);
    hand.logic->OnRelease(hand.controller, nullptr, button);
  }

  // Runs the grabber's update (no tool frames) until the condition holds.
  bool WaitFor(const std::function<bool()>& condition) {
    // The deadline only bounds a failing run. A condition that already holds returns true at once,
    // without a single update.
    const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (Clock::now() > end) return false;
      // Finished slices are taken in by this update, so waiting without it would never see one
      // arrive. Leaving out the tool's own update keeps the tool from moving the slice meanwhile.
      grabber->Update();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool Arrived(const glm::vec3& centre) {
    // The tolerance of 0.002 voxels allows for rounding but is far below one voxel, so a slice
    // that is one step off cannot pass.
    return WaitFor([&] { return Near(grabber->GetCurrentSlice().centre, centre, 2e-3f); });
  }
  // Nothing reaches the server for a while.
  std::vector<std::string> LogAfterAWhile() {
    // An absence cannot be waited for, so requests that should not have been sent get 300 ms to
    // show up in the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return vxtest::DVIDServerLog(*g_server);
  }

  // numpy's slice and cut plane for the hand's controller as it is posed now.
  Placement Expected(const Hand& hand) {
    // Collects the pose, the user's place in the world, the volume's matrix and this hand's
    // settings as JSON, and lets the Python script work out the placing independently. It changes
    // nothing, so it may be called before the click it predicts.
    const QX::VRWorldTransform& world = *core->GetVRWorldTransform();
    const glm::mat3 o(hand.controller->m_orientation);
    const glm::mat4 model = project->GetTransformation()->GetCorrectedTransform();
    const bool right = hand.controller->m_isRight;
    const glm::vec3 worldPosition = world.GetPosition();
    std::ostringstream spec;
    // glm stores matrices column by column, so the nine numbers are three columns one after the
    // other, not rows. The 16 numbers of the model matrix follow the same order.
    spec << "{\"orientation\":" << Numbers(&o[0][0], 9)
         << ",\"position\":" << Numbers(&hand.controller->m_position[0], 3)
         << ",\"world_angle\":" << world.GetRotation() << ",\"world_position\":" << Numbers(&worldPosition[0], 3)
         << ",\"model\":" << Numbers(&model[0][0], 16) << ",\"scale\":" << project->GetTransformation()->GetScale()
         << ",\"size\":" << ConfigManager::GetVariable<int>(right ? "sliceSizeR" : "sliceSizeL")
         << ",\"distance\":" << ConfigManager::GetVariable<int>(right ? "sliceDistR" : "sliceDistL")
         << ",\"oculus\":" << (core->GetVRSelector()->GetCurrentState() == VRSelector::Oculus ? "true" : "false")
         << "}";
    const vxtest::ProcessResult result = vxtest::RunOracle("dvidslice.py", {"place", spec.str()});
    // Only an expectation, since a function that returns a value cannot use the fatal kind. The
    // test goes on after a failed script and reports its own mismatches too.
    EXPECT_ORACLE_OK(result);
    Json::Value answer;
    std::istringstream(result.output) >> answer;
    Placement p;
    p.slice.centre = Vec3(answer["centre"]);
    p.slice.normal = Vec3(answer["normal"]);
    p.slice.firstDirection = Vec3(answer["axis1"]);
    p.slice.secondDirection = Vec3(answer["axis2"]);
    p.slice.width = answer["width"].asInt();
    p.slice.height = answer["height"].asInt();
    const Json::Value& plane = answer["plane"];
    p.plane = glm::vec4(plane[0].asFloat(), plane[1].asFloat(), plane[2].asFloat(), plane[3].asFloat());
    return p;
  }

  // Clicks the trigger and waits for the slice numpy expects; false when
  // it does not come.
  bool Place(Hand& hand, Placement* placed = nullptr) {
    // Worked out before the click, from the pose and settings that the click will use.
    const Placement expected = Expected(hand);
    Click(hand, Button::Trigger);
    // Filled in even when the slice never arrives, so the caller can still compare against it.
    if (placed) *placed = expected;
    return Arrived(expected.slice.centre);
  }

  glm::vec4 CutPlane() const {
    const OctreeDriver& octree = *project->GetOctree();
    // A negative index becomes a huge size_t, so at() throws and the test fails instead of reading
    // outside the list.
    return octree.GetCutPlaneList().at(static_cast<size_t>(octree.GetCutplaneIndex()));
  }

  // Circles the finger on the touchpad from one angle to another (degrees,
  // counter-clockwise positive), a frame per 10 degrees.
  void Turn(Hand& hand, float from, float to) {
    // The start angle itself is not sent, but the end angle is. From 30 to -30 the finger visits
    // 20, 10, 0, -10, -20 and -30, six frames. Equal angles give no frame at all.
    const float step = to > from ? 10.0f : -10.0f;
    for (float a = from + step; step > 0 ? a <= to : a >= to; a += step) {
      const float r = glm::radians(a);
      // The radius of 0.9 keeps the finger well away from the pad's centre, where the angle would
      // mean little.
      hand.controller->SetAxis(0, 0.9f * glm::vec2(std::cos(r), std::sin(r)));
      Frame(hand);
    }
  }

  std::unique_ptr<Core> core;
  QX::FBO target;
  VoxelProject* project = nullptr;  // owned by the core
  // Belongs to the project, not to the fixture, and stays null until OpenProject fetches it.
  DVIDGrabber* grabber = nullptr;
  Hand rightHand, leftHand;
};

// Puts the selector back on the desktop, also when a case fails half-way.
struct DesktopAgain {
  explicit DesktopAgain(VRSelector& selector) : selector(selector) {}
  // A destructor cannot use a fatal assertion, so a failed return to the desktop is recorded as an
  // ordinary failure.
  ~DesktopAgain() { EXPECT_TRUE(selector.TrySetState(VRSelector::Desktop)); }
  VRSelector& selector;
};

// Poses of the controller (tracking space) and of the user in the world.
struct Pose {
  glm::vec3 position;
  // In radians, about the axis below. The axis need not have unit length, because the test
  // normalises it.
  float angle;
  glm::vec3 axis;
  float worldAngle;
  glm::vec3 worldPosition;
};

}  // namespace

TEST_F(DVIDSliceTool, PlacingPutsTheSliceAndItsCutPlaneWhereNumpyDoes) {
  OpenProject();
  VRSelector& selector = *core->GetVRSelector();
  struct Case {
    const char* name;
    bool right;
    bool oculus;
    Pose pose;
  };
  // The two left-hand cases share one pose, so a difference between them can only come from the
  // headset.
  const Case cases[] = {
      {"right hand", true, false, {{0.31f, 1.19f, -0.42f}, 0.0f, {0, 0, 1}, 0.0f, {0, 0, 0}}},
      {"right hand, turned user", true, false, {{0.2f, 1.1f, -0.3f}, 0.8f, {1, 2, -1}, 0.7f, {0.1f, 0.05f, 0.0f}}},
      {"left hand", false, false, {{0.35f, 1.25f, -0.45f}, -1.1f, {0, 1, 1}, -0.4f, {0.0f, -0.1f, 0.02f}}},
      {"left hand, Oculus", false, true, {{0.35f, 1.25f, -0.45f}, -1.1f, {0, 1, 1}, -0.4f, {0.0f, -0.1f, 0.02f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<vxtest::FakeOculus> runtime;
    std::unique_ptr<DesktopAgain> desktop;  // goes before the runtime
    if (c.oculus) {
      runtime = std::make_unique<vxtest::FakeOculus>();
      desktop = std::make_unique<DesktopAgain>(selector);
      ASSERT_TRUE(selector.TrySetState(VRSelector::Oculus));
    }
    Hand& hand = c.right ? rightHand : leftHand;
    hand.controller->SetPose(c.pose.position, glm::rotate(glm::mat4(1.0f), c.pose.angle, glm::normalize(c.pose.axis)));
    core->GetVRWorldTransform()->SetRotation(c.pose.worldAngle);
    core->GetVRWorldTransform()->SetPosition(c.pose.worldPosition);
    // Hides and unlocks the slice first, so finding it visible and active later shows that this
    // placing did it, not the case before.
    grabber->SetVisible(false);
    grabber->SetActive(false);
    // Passing true empties the log, so the comparison at the end of the case sees only this
    // placing's requests.
    vxtest::DVIDServerLog(*g_server, true);

    // Press and release within one frame.
    Placement expected;
    ASSERT_TRUE(Place(hand, &expected));
    // Extra frames with a still controller and a finished slice. If one of them fetched again, the
    // log comparison below would fail.
    for (int i = 0; i < 3; ++i) Frame(hand);
    const DVIDSliceRequest& shown = grabber->GetCurrentSlice();
    EXPECT_TRUE(Near(shown.firstDirection, expected.slice.firstDirection, 1e-5f));
    EXPECT_TRUE(Near(shown.secondDirection, expected.slice.secondDirection, 1e-5f));
    EXPECT_TRUE(Near(shown.normal, expected.slice.normal, 1e-5f));
    EXPECT_EQ(glm::ivec2(shown.width, shown.height), glm::ivec2(expected.slice.width, expected.slice.height));
    EXPECT_TRUE(grabber->IsVisible());
    EXPECT_TRUE(grabber->IsActive());
    const glm::vec4 plane = CutPlane();
    EXPECT_TRUE(Near(glm::vec3(plane), glm::vec3(expected.plane), 1e-5f)) << plane.x << " " << plane.y << " " << plane.z;
    // The offset depends on the slice's position, so it gets the looser tolerance used for the
    // centre, while the unit normal is held to 1e-5.
    EXPECT_NEAR(plane.w, expected.plane.w, 2e-3f);

    // Exactly one fetch of that slice reached the server: the same boxes as
    // one fetch of it by a client of our own.
    const std::vector<std::string> sent = LogAfterAWhile();
    vxtest::DVIDServerLog(*g_server, true);
    // One byte for each pixel of the greyscale image.
    std::vector<uint8_t> pixels(static_cast<size_t>(shown.width) * shown.height);
    DVIDClient reference(g_server->Url(""), "abc123", "grey");
    // The centre is cut to whole voxels here, as this call takes integers. The directions stay
    // fractional, because the slice lies askew in the volume.
    ASSERT_TRUE(reference.GetArbitraryImage(shown.width, shown.height, glm::ivec3(shown.centre),
                                            glm::dvec3(shown.firstDirection), glm::dvec3(shown.secondDirection),
                                            pixels.data()));
    EXPECT_EQ(sent, vxtest::DVIDServerLog(*g_server));
  }
}

TEST_F(DVIDSliceTool, DialStepsALockedSliceAcrossTheWrapAndNothingWhileUnlocked) {
  OpenProject();
  Hand& hand = rightHand;
  hand.controller->SetPose({0.3f, 1.2f, -0.4f}, glm::rotate(glm::mat4(1.0f), 0.5f, glm::vec3(0, 1, 0)));
  Placement placed;
  ASSERT_TRUE(Place(hand, &placed));
  // Centre and normal are both in voxels, so adding the unit normal once moves the slice by
  // exactly one voxel.
  const glm::vec3 c = placed.slice.centre, n = placed.slice.normal;

  // The finger lands at 0 degrees and moves to the middle of detent 0.
  hand.controller->SetAxis(0, {0.9f, 0.0f});
  // The touch event comes before the turning, so the dial has a starting angle to measure from.
  EXPECT_TRUE(hand.scene->OnTouch(hand.controller, nullptr, Button::Touchpad));
  Turn(hand, 0.0f, 30.0f);
  // The six detents are 60 degrees wide, with detent 0 covering 0 to 60. From its middle at 30,
  // each 60-degree turn below crosses exactly one border and ends in the middle of the next
  // detent.
  ASSERT_EQ(hand.scene->GetDial().m_detent, 0);
  struct Case {
    float from, to;
    int detent;
    glm::vec3 centre;
  };
  // The steps cross the wrap in both directions. Taking the plain difference from 0 to 5 would
  // move the slice five voxels forward instead of one back.
  const Case cases[] = {
      {30.0f, -30.0f, 5, c - n},  // 0 -> 5: one voxel back
      {-30.0f, 30.0f, 0, c},      // 5 -> 0: one voxel forward
      {30.0f, 90.0f, 1, c + n},
      {90.0f, 30.0f, 0, c},
  };
  for (const Case& step : cases) {
    SCOPED_TRACE(step.to);
    Turn(hand, step.from, step.to);
    EXPECT_EQ(hand.scene->GetDial().m_detent, step.detent);
    EXPECT_TRUE(Arrived(step.centre));
  }

  // Unlocked by a touchpad click: turning moves nothing, and the detent it
  // last stepped from stays.
  Click(hand, Button::Touchpad);
  ASSERT_FALSE(grabber->IsActive());
  vxtest::DVIDServerLog(*g_server, true);
  Turn(hand, 30.0f, 90.0f);
  // The dial itself keeps turning while unlocked. Only the detent used for stepping, checked next,
  // stays at 0.
  EXPECT_EQ(hand.scene->GetDial().m_detent, 1);
  EXPECT_EQ(hand.scene->GetPreviousDetent(), 0);
  EXPECT_TRUE(LogAfterAWhile().empty());
  // The four locked steps add up to zero (-1, +1, +1, -1), so the slice must still be at the
  // centre where it was placed.
  EXPECT_TRUE(Near(grabber->GetCurrentSlice().centre, c, 2e-3f));
  // Touches of any button are the scene's.
  EXPECT_TRUE(hand.scene->OnUntouch(hand.controller, nullptr, Button::Trigger));
}

TEST_F(DVIDSliceTool, TouchpadHeldOverASecondHidesTheSliceOnceAndTheReleaseTogglesTheLock) {
  OpenProject();
  Hand& hand = rightHand;
  ASSERT_TRUE(Place(hand));
  // Drops whatever pulses the placing gave, so that only those of the long press are counted.
  hand.controller->ClearHaptics();

  hand.controller->SetButton(Button::Touchpad, kPressed);
  EXPECT_TRUE(hand.logic->OnPress(hand.controller, nullptr, Button::Touchpad));
  // A quarter is exact in binary, so the sum is 1.0 without rounding. The slice must still be
  // visible, so hiding needs strictly more than one second. The scene is left out of these frames
  // and cannot add pulses of its own.
  for (int i = 0; i < 4; ++i) Frame(hand, 0.25f, false);  // exactly 1.0 s
  EXPECT_TRUE(grabber->IsVisible());
  EXPECT_TRUE(hand.controller->GetHaptics().empty());
  // The held time is now 1.01 s, just past the limit.
  Frame(hand, 0.01f, false);
  EXPECT_FALSE(grabber->IsVisible());
  // Two more seconds of holding must not hide the slice or pulse again, so the count of haptics
  // stays at one.
  for (int i = 0; i < 8; ++i) Frame(hand, 0.25f, false);
  ASSERT_EQ(hand.controller->GetHaptics().size(), 1u);
  EXPECT_EQ(hand.controller->GetHaptics()[0].value, 0.5f);
  EXPECT_EQ(hand.controller->GetHaptics()[0].axis, 0);

  // The release still toggles the lock, and is left to other components.
  hand.controller->SetButton(Button::Touchpad, 0);
  EXPECT_FALSE(hand.logic->OnRelease(hand.controller, nullptr, Button::Touchpad));
  // Placing had locked the slice and the long press left that alone, so this release unlocks it
  // and the click after it locks it again.
  EXPECT_FALSE(grabber->IsActive());
  Click(hand, Button::Touchpad);
  EXPECT_TRUE(grabber->IsActive());
  // Other buttons are not the tool's.
  EXPECT_FALSE(hand.logic->OnPress(hand.controller, nullptr, Button::Grip));
  EXPECT_FALSE(hand.logic->OnRelease(hand.controller, nullptr, Button::Grip));
}

// Unlocked, the slice follows the controller along its normal in whole
// voxels; the fraction of a voxel is kept for the next frame, so slow motion
// moves it too, and a still controller asks the server for nothing.
TEST_F(DVIDSliceTool, UnlockedSliceFollowsWholeVoxelsAndCarriesTheFraction) {
  OpenProject();
  Hand& hand = rightHand;
  // The tilted axis keeps the controller's y axis away from the world's axes, so a mix-up of axes
  // would show.
  const glm::mat4 orientation = glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1, 1, 0)));
  const float scale = project->GetTransformation()->GetScale();
  struct Case {
    float perFrame;  // voxels along the normal
    int frames;
    int steps;
  };
  // The steps are cut towards zero: 2.7 gives 2, ten times 0.25 is 2.5 and gives 2, seven times
  // -0.3 is -2.1 and gives -2, and -1.6 gives -1, where rounding down would give -2.
  const Case cases[] = {{2.7f, 1, 2}, {0.25f, 10, 2}, {-0.3f, 7, -2}, {-1.6f, 1, -1}, {0.0f, 10, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.perFrame << " x " << c.frames);
    // Back to the start while locked, so the return is not followed.
    grabber->SetActive(true);
    hand.controller->SetPose({0.3f, 1.2f, -0.4f}, orientation);
    Frame(hand);
    Placement placed;
    ASSERT_TRUE(Place(hand, &placed));
    Click(hand, Button::Touchpad);  // unlock
    ASSERT_FALSE(grabber->IsActive());
    // A frame at the unlocked start pose, before any motion, so that the movement is measured from
    // here.
    Frame(hand);
    vxtest::DVIDServerLog(*g_server, true);
    // A voxel along the normal is the volume's scale along the controller's y axis.
    const glm::vec3 perFrame = c.perFrame * scale * glm::vec3(orientation[1]);
    for (int i = 0; i < c.frames; ++i) {
      hand.controller->SetPosition(hand.controller->m_position + perFrame);
      Frame(hand);
    }
    const glm::vec3 expected = placed.slice.centre + float(c.steps) * placed.slice.normal;
    if (c.steps == 0) {
      EXPECT_TRUE(LogAfterAWhile().empty());
      // A slice requested by mistake would have finished during the wait. This update takes it in,
      // so the centre check below would notice it.
      grabber->Update();
    }
    EXPECT_TRUE(Arrived(expected));
  }
}

TEST_F(DVIDSliceTool, PanelStoresTheWholeValueInItsOwnHandsSetting) {
  OpenProject();
  // Each call hands over a new panel, which the unique_ptr then owns.
  std::unique_ptr<Widget> right(rightHand.menu->LoadMenu()), left(leftHand.menu->LoadMenu());
  ASSERT_TRUE(right && left);
  auto text = [](const std::unique_ptr<Widget>& panel, const char* name) {
    const Label* label = dynamic_cast<Label*>(panel->FindByName(name));
    // A missing or wrongly typed label gives a text that matches no expectation, so the test
    // reports it instead of crashing.
    return label ? label->GetText() : "<missing>";
  };
  auto slider = [](const std::unique_ptr<Widget>& panel, const char* name) {
    const Slider* s = dynamic_cast<Slider*>(panel->FindByName(name));
    // No setting in this test is negative, so -1 stands out as a missing slider.
    return s ? s->GetValue() : -1.0f;
  };
  EXPECT_EQ(text(right, "slice_size_value"), " 24 ");
  EXPECT_EQ(slider(right, "slice_size_slider"), 24.0f);
  EXPECT_EQ(text(left, "slice_dist_value"), " 7 ");
  EXPECT_EQ(slider(left, "slice_cutplane_dist"), 7.0f);

  auto act = [](Hand& hand, const char* name, float value) {
    QX::BasicEvents::GUIAction action;
    action.action = name;
    action.x = value;
    hand.menu->EventReceiver_OnEvent(action);
  };
  // The fraction is cut off, not rounded: 37.9 is stored as 37 and 5.5 as 5. Each hand changes a
  // different setting, so a write to the wrong hand would show in the two values that must stay.
  act(rightHand, "slice_size", 37.9f);
  act(leftHand, "slice_dist", 5.5f);
  std::map<std::string, std::string> config = vxtest::SavedSettings();
  EXPECT_EQ(config["sliceSizeR"], "37");
  EXPECT_EQ(config["sliceSizeL"], "40");
  EXPECT_EQ(config["sliceDistL"], "5");
  EXPECT_EQ(config["sliceDistR"], "3");
  EXPECT_EQ(text(right, "slice_size_value"), " 37 ");
  EXPECT_EQ(text(left, "slice_dist_value"), " 5 ");

  // Values no int holds are refused; other actions are not the panel's.
  vxtest::LogCapture log;
  // 3e9 is above 2147483647, the largest 32-bit int. Converting it, NaN or infinity to int is
  // undefined in C++, so they have to be refused before the conversion.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 3e9f})
    act(rightHand, "slice_size", bad);
  act(rightHand, "boxScale", 99.0f);
  EXPECT_EQ(log.Count("ignoring the value"), 3);
  // Compares all stored settings, so the foreign action with the value 99 cannot have been saved
  // under some other key either.
  EXPECT_EQ(vxtest::SavedSettings(), config);
  EXPECT_EQ(text(right, "slice_size_value"), " 37 ");
}

TEST_F(DVIDSliceTool, HostileSettingsOrPlacementSendNothingAndCutNothing) {
  OpenProject();
  Hand& hand = rightHand;
  struct Case {
    const char* name;
    int size;
    float scale;
    const char* logged;
  };
  // The accepted sizes end at 4096, so 4097 is the first one too large. In the last case the size
  // is valid again and only the volume's scale is at fault, as a scale of 0 leaves no way back
  // from world to voxel coordinates.
  const Case cases[] = {
      {"size 0", 0, 0.02f, "slice size 0"},
      {"negative size", -8, 0.02f, "slice size -8"},
      {"size beyond 4096", 4097, 0.02f, "slice size 4097"},
      {"volume of scale 0", 24, 0.0f, "gives no slice"},
  };
  // Taken once before the first case, so a change made by one of them would also show in those
  // that follow.
  const std::vector<glm::vec4> planes = project->GetOctree()->GetCutPlaneList();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigManager::SetVariable("sliceSizeR", c.size);
    project->GetTransformation()->SetScale(c.scale);
    vxtest::DVIDServerLog(*g_server, true);
    vxtest::LogCapture log;
    Click(hand, Button::Trigger);
    Frame(hand);
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    EXPECT_TRUE(LogAfterAWhile().empty());
    EXPECT_EQ(project->GetOctree()->GetCutPlaneList(), planes);
    // No placing succeeds in this test, so the slice must never have become visible or locked.
    EXPECT_FALSE(grabber->IsVisible() || grabber->IsActive());
  }
}

TEST_F(DVIDSliceTool, WithoutADVIDSourceTheToolIsGreyedAndShowsOnlyItsMessage) {
  Hand& hand = rightHand;
  GeometryRenderer& renderer = *core->GetGeometryRenderer();
  // No project at all: available, nothing drawn, the trigger not taken.
  EXPECT_FALSE(hand.logic->IsUnavailable());
  Frame(hand);
  EXPECT_TRUE(renderer.GetBillboards().empty());
  hand.controller->SetButton(Button::Trigger, 0);
  // The press is claimed even though there is no project, but the release is not.
  EXPECT_TRUE(hand.logic->OnPress(hand.controller, nullptr, Button::Trigger));
  EXPECT_FALSE(hand.logic->OnRelease(hand.controller, nullptr, Button::Trigger));

  OpenProject(false);
  EXPECT_TRUE(hand.logic->IsUnavailable());
  // The scene has to stay available, because it draws the message that explains why the tool
  // cannot be used.
  EXPECT_FALSE(hand.scene->IsUnavailable());
  const glm::mat4 orientation = glm::rotate(glm::mat4(1.0f), 0.9f, glm::vec3(1, 0, 0));
  hand.controller->SetPose({0.1f, 1.0f, 0.2f}, orientation);
  core->GetVRWorldTransform()->SetRotation(0.5f);
  core->GetVRWorldTransform()->SetPosition({1.0f, 2.0f, 0.0f});
  // Drops what was drawn before, so the count below covers one frame only.
  renderer.Clear(false);
  vxtest::DVIDServerLog(*g_server, true);
  Frame(hand);
  ASSERT_EQ(renderer.GetBillboards().size(), 1u);
  EXPECT_NE(renderer.GetBillboards()[0].texture, nullptr);
  // A billboard holds only an index into the renderer's shared vertex list, where its position,
  // size and colour are kept.
  const GeometryRenderer::Vertex& v = renderer.GetVertices().at(renderer.GetBillboards()[0].vertexIndex);
  // 0.01 above the tip along the controller's own up axis, in the world.
  const glm::mat4 world = core->GetVRWorldTransform()->RotateMatrix(orientation);
  // The tip lies 0.07 in front of the controller, along its negative z axis. The offset is added
  // in tracking space, and the result is then taken into the world as one point.
  const glm::vec3 tip = core->GetVRWorldTransform()->ToWorld(hand.controller->m_position - 0.07f * glm::vec3(orientation[2]));
  EXPECT_TRUE(Near(v.position, tip + 0.01f * glm::vec3(world[1]), 1e-5f));
  EXPECT_EQ(v.size, 0.0012f);
  EXPECT_EQ(glm::ivec4(v.color[0], v.color[1], v.color[2], v.color[3]), glm::ivec4(255, 0, 0, 255));
  EXPECT_TRUE(renderer.GetGlowPoints().empty());
  EXPECT_TRUE(LogAfterAWhile().empty());
}
