// Restoring cards in a session: the menus back to the viewer, the card's
// frame, look and placement, the user turned and moved to the card's view
// (checked against numpy), and the announcements of a shared session.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "core/core.h"
#include "datalibraries/cardmanager.h"
#include "datalibraries/cardrecord.h"
#include "datalibraries/volumelibrary.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/densevoxelviewerstate.h"
#include "menustates/mainmenustate.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projectfileio/projectio.h"
#include "projectfileio/storetestsupport.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/istateprocessor.h"
#include "statesync/worldstate.h"
#include "support/python.h"
#include "support/records.h"
#include "support/resources.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/vrsession.h"

namespace {

namespace fs = std::filesystem;

// The id at the bottom of the menu stack; the tests compare Stack() against it after a restore.
constexpr int kIdle = 0;

// A finished 16-bit project of `frames` frames of one 8^3 block in <root>/<name>.
std::string MakeFramesProject(const fs::path& root, const std::string& name, int frames) {
  fs::create_directories(root);
  ProjectIO::Project store = ProjectIO::CreateProject(root, name);
  store.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(8), frames, 0);
  for (int f = 0; f < frames; ++f) {
    // The first argument of the block is 2 * f + 2, so four frames get 2, 4, 6 and 8 and no two
    // frames share a value.
    EXPECT_TRUE(store.AddBlock(vxtest::MakeStoreBlock(uint32_t(2 * f + 2), glm::ivec3(8)), f, 0, MemoryReservation(),
                               false));
  }
  store.FinilizeConversion();
  return (root / name / (name + ".vxg")).string();
}

// Fixture with a live session whose library holds two projects: "main" with four frames, so that
// frame 3 is the last valid one, and "second" to be attached. Tests call RestoreState, look at
// what it did at once, then call RunTasks for the queued part.
class CardRestore : public vxtest::VRSession {
 protected:
  void SetUp() override {
    VRSession::SetUp();
    // A skipped base set-up ends here, before m_core is used.
    if (IsSkipped()) return;
    m_core->GetMenuStateMachine()->ResetToIdle();
    AddEntry("main", MakeFramesProject(fs::path(Home()) / "projects", "main", 4));
    AddEntry("second", vxtest::MakeSmallProject(fs::path(Home()) / "projects", "second"));
  }
  void AddEntry(const std::string& name, const std::string& path) {
    VolumeLibrary::LibraryEntry entry;
    entry.name = name;
    entry.path = path;
    entry.dataType = "volume";
    m_core->GetVolumeLibrary()->PutEntry(entry, "", true);
  }
  void RunTasks() {
    // Background work is waited for first, because Update then runs what is due on the calling
    // thread. Checks placed before RunTasks see the state from before the queued restore.
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
  }
  std::vector<int> Stack() {
    std::vector<int> ids;
    MenuStateMachine& menus = *m_core->GetMenuStateMachine();
    for (size_t i = 0; i < menus.GetStateCount(); ++i) ids.push_back(menus.GetState(i)->GetId());
    return ids;
  }
  // Read from the core on each call, because a restore can replace the project; null while none is
  // open.
  VoxelProject* Project() { return m_core->GetCurrentProject(); }
  MultiplayerClient& Client() { return *m_core->GetMultiplayerClient(); }
  CardManager& Cards() { return *m_core->GetCardManager(); }
  // The payloads of queued records of that type.
  std::vector<std::string> Queued(uint32_t type) { return vxtest::QueuedPayloads(Client(), type); }
  static bool EndsWith(const std::string& text, const std::string& tail) {
    // The size test comes first because the sizes are unsigned: with a text shorter than the tail
    // the start position would wrap around.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }
  // Puts the session's two project names straight into the world state, where a restore finds them
  // to compare with the card's.
  void SetSessionNames(const std::string& opened, const std::string& attached) {
    m_core->GetWorldState()->GetLargeRecordStore().Write(StateSync::LargeRecordStore::OPENED_PROJECT, opened);
    m_core->GetWorldState()->GetLargeRecordStore().Write(StateSync::LargeRecordStore::ATTACHED_PROJECT, attached);
  }
};

// The card's view looks along +Y: its heading is 90 degrees from +X.
CardRecord PosedCard() {
  CardRecord card;
  card.m_projectName = "main";
  card.m_hasPose = true;
  // The last of the four frames of "main", so frame 0 after a restore means the card's frame was
  // not applied.
  card.m_currentFrame = 3;
  card.m_user_position = {0.7f, -1.2f, 1.4f};
  // A quarter turn about X takes the forward direction (0, 0, -1) to (0, 1, 0).
  card.m_user_rotation = glm::angleAxis(glm::half_pi<float>(), glm::vec3(1, 0, 0));
  card.m_scene_position = {0.25f, 0.5f, 1.25f};
  card.m_scene_rotation = glm::angleAxis(0.4f, glm::normalize(glm::vec3(0.2f, 1.0f, 0.3f)));
  card.m_scene_scale = glm::vec3(0.004f);
  return card;
}

TEST_F(CardRestore, PosedCardOutsideASessionRestoresMenusFrameLookPlacementAndView) {
  // The user stands turned and moved, looking somewhere between the axes.
  QX::VRWorldTransform& world = *m_core->GetVRWorldTransform();
  world.SetRotation(0.3f);
  world.SetPosition({1.0f, 2.0f, 0.0f});
  world.SetPoseMatrix(glm::rotate(glm::mat4(1.0f), 1.1f, glm::normalize(glm::vec3(0.4f, 1.0f, 0.2f))));
  world.SetTrackedPoint({0.1f, 0.2f, 1.6f});
  // Taken before anything is restored: these are the inputs of the numpy computation further down.
  const float angleBefore = world.GetRotation();
  const glm::vec3 positionBefore = world.GetPosition();
  const glm::mat4 pose = world.GetPoseMatrix();

  // The look: one slider of the project's own document, changed.
  vxtest::UseShippedRenderSchemes();
  CardRecord card = PosedCard();
  std::string sliderRender;
  std::string sliderName;
  double sliderValue = 0.0;
  {
    // A card without look or pose opens the project first, because its render scheme document is
    // needed as the template for the changed one.
    CardRecord plain;
    plain.m_projectName = "main";
    Cards().RestoreState(plain, false, false);
    RunTasks();
    ASSERT_NE(Project(), nullptr);
    if (RenderSchemes* schemes = Project()->GetRenderSchemes()) {
      Json::Value document = schemes->Serialize();
      const Json::Value& renders = document["Renders"];
      for (const std::string& render : renders.getMemberNames()) {
        const Json::Value& sliders = renders[render]["Sliders"];
        if (!sliders.isObject()) continue;
        // Sliders are text; a float slider is one number.
        for (const std::string& name : sliders.getMemberNames()) {
          // A value such as "0.5" is taken; one with a comma holds several numbers, and std::stod
          // would read just the first.
          if (!sliders[name].isString() || sliders[name].asString().find(',') != std::string::npos) continue;
          sliderRender = render;
          sliderName = name;
          // The step of 0.125 is far above the 1e-4 tolerance of the later check, so a look that
          // was not applied cannot pass. std::to_string keeps six decimals, which is why that
          // check is not exact.
          sliderValue = std::stod(sliders[name].asString()) + 0.125;
          document["Renders"][render]["Sliders"][name] = std::to_string(sliderValue);
          break;
        }
        // The inner break leaves the slider loop; this one ends the search, so a single value
        // differs from the project's own document.
        if (!sliderName.empty()) break;
      }
      Json::StreamWriterBuilder writer;
      card.m_shaderSettings = Json::writeString(writer, document);
    }
  }
  // Restored once more, from a changed view.
  world.SetRotation(0.3f);
  // Rotation and position are back at the values held in angleBefore and positionBefore, so the
  // oracle's input still matches the start of this restore.
  world.SetPosition({1.0f, 2.0f, 0.0f});
  Cards().RestoreState(card, false, false);
  // The project left open by the first restore is still at frame 0 here; the card's frame 3
  // arrives with RunTasks.
  EXPECT_EQ(Project()->GetCurrentFrameId(), 0) << "nothing happens before the main-thread task";
  RunTasks();

  // Two restores have run, yet there is one viewer above the main menu: the second one did not
  // stack another.
  EXPECT_EQ(Stack(), (std::vector<int>{kIdle, MainMenuState::kId, DenseVoxelViewerState::kId}));
  ASSERT_NE(Project(), nullptr);
  EXPECT_EQ(Project()->GetProjectName(), "main");
  EXPECT_EQ(Project()->GetCurrentFrameId(), 3);
  // Empty when no render had a single-number slider; the lookup below would then have no name to
  // use.
  ASSERT_FALSE(sliderName.empty()) << "the session's renders have sliders";
  {
    const Json::Value after = Project()->GetRenderSchemes()->Serialize();
    EXPECT_NEAR(std::stod(after["Renders"][sliderRender]["Sliders"][sliderName].asString()), sliderValue, 1e-4)
        << sliderRender << " " << sliderName;
  }
  EXPECT_FALSE(m_core->GetKeyFrameManager()->GetPlayIntroSequence());
  EXPECT_TRUE(Project()->GetIsFrustumVisible());
  EXPECT_FALSE(Cards().GetIsRestoringSharedCard().first);
  // Placement from the card: the default scale reaches the transformation.
  const ITransformation* transformation = Project()->GetTransformation();
  ASSERT_NE(transformation, nullptr);
  EXPECT_NEAR(glm::vec3(transformation->GetScale()).x, 0.004f, 1e-6f);

  // The view, from numpy: the world turns by the card's heading less the
  // user's, then moves the tracked point onto the card's position.
  const glm::mat3 r(pose);
  // Holds 22 numbers: angle, x and y, nine matrix entries, the quaternion with w first, the card's
  // position and the tracked point. Nine significant digits bring a float back unchanged. The z of
  // the world's position is left out, because it was set to 0 and the script assumes that.
  char args[1024];
  std::snprintf(args, sizeof(args), "%.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g",
                angleBefore, positionBefore.x, positionBefore.y, r[0][0], r[0][1], r[0][2], r[1][0], r[1][1], r[1][2],
                r[2][0], r[2][1], r[2][2], card.m_user_rotation.w, card.m_user_rotation.x, card.m_user_rotation.y,
                card.m_user_rotation.z, card.m_user_position.x, card.m_user_position.y, card.m_user_position.z, 0.1, 0.2,
                1.6);
  // The script adds the difference between two headings to the angle. For this card forward is (0,
  // 1, 0), so arctan2(1, 0) gives 90 degrees, and the user's own heading is taken off. In p the
  // start position t cancels out, which leaves the card's position minus the tracked point turned
  // by the new angle.
  const vxtest::ProcessResult oracle = vxtest::RunPython(R"(
import sys, numpy as np
v = [float(x) for x in sys.argv[1].split()]
angle, tx, ty = v[0:3]
pose = np.array(v[3:12]).reshape(3, 3).T   # columns were given
w, x, y, z = v[12:16]
user = np.array(v[16:19]); tracked = np.array(v[19:22])
def rz(a):
    c, s = np.cos(a), np.sin(a)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
q = np.array([[1-2*(y*y+z*z), 2*(x*y-z*w), 2*(x*z+y*w)],
              [2*(x*y+z*w), 1-2*(x*x+z*z), 2*(y*z-x*w)],
              [2*(x*z-y*w), 2*(y*z+x*w), 1-2*(x*x+y*y)]])
forward = -q[:, 2]
facing = rz(angle) @ pose @ np.array([0, 0, -1.0])
new_angle = angle + np.arctan2(forward[1], forward[0]) - np.arctan2(facing[1], facing[0])
t = np.array([tx, ty, 0.0])
p = t + user - (rz(new_angle) @ tracked + t)
print("angle=%.9g" % new_angle)
print("p=%.9g %.9g %.9g" % tuple(p))
print("dir=%.9g %.9g %.9g" % tuple(forward))
)",
                                                         {args});
  ASSERT_ORACLE_OK(oracle);
  const auto values = vxtest::KeyValueLines(oracle.output);
  float px = 0, py = 0, pz = 0, dx = 0, dy = 0, dz = 0;
  // Three conversions are required, so a malformed line stops the test instead of comparing zeros.
  ASSERT_EQ(std::sscanf(values.at("p").c_str(), "%f %f %f", &px, &py, &pz), 3);
  ASSERT_EQ(std::sscanf(values.at("dir").c_str(), "%f %f %f", &dx, &dy, &dz), 3);
  const float expectedAngle = std::stof(values.at("angle"));
  // Headings are equal modulo a full turn.
  EXPECT_NEAR(std::remainder(world.GetRotation() - expectedAngle, glm::two_pi<float>()), 0.0f, 1e-4f);
  EXPECT_NEAR(world.GetPosition().x, px, 1e-4f);
  EXPECT_NEAR(world.GetPosition().y, py, 1e-4f);
  EXPECT_NEAR(world.GetPosition().z, pz, 1e-4f);
  // The expected direction is the card's forward, (0, 1, 0), although the user's pose pointed
  // elsewhere.
  const glm::vec3 direction = m_core->GetCamera()->GetDirection();
  EXPECT_NEAR(direction.x, dx, 1e-4f);
  EXPECT_NEAR(direction.y, dy, 1e-4f);
  EXPECT_NEAR(direction.z, dz, 1e-4f);
}

TEST_F(CardRestore, UnposedCardShowsTheFirstFrameAndKeepsTheProjectsPlacement) {
  CardRecord card;
  // m_hasPose keeps its default here, so the frame and scale set below must be ignored.
  card.m_projectName = "main";
  card.m_currentFrame = 3;
  card.m_scene_scale = glm::vec3(0.004f);
  card.m_has_2 = false;
  card.m_projectName_2 = "second";  // m_has_2 false: never attached
  const glm::vec3 userBefore = m_core->GetVRWorldTransform()->GetPosition();
  Cards().RestoreState(card, false, false);
  RunTasks();
  ASSERT_NE(Project(), nullptr);
  EXPECT_EQ(Project()->GetCurrentFrameId(), 0);
  EXPECT_EQ(m_core->GetAttachedProject(), nullptr);
  EXPECT_FALSE(Project()->GetIsFrustumVisible());
  EXPECT_EQ(m_core->GetVRWorldTransform()->GetPosition(), userBefore);
  EXPECT_NE(glm::vec3(Project()->GetTransformation()->GetScale()).x, 0.004f);
}

TEST_F(CardRestore, MissingProjectLeavesTheMainMenuAndClearsTheSharedCard) {
  CardRecord card;
  card.m_projectName = "not in the library";
  // Marked by hand first, so the last check shows that the failed restore clears the flag.
  Cards().SetIsRestoringSharedCard(true, card);
  Cards().RestoreState(card, false, false);
  RunTasks();
  EXPECT_EQ(Stack(), (std::vector<int>{kIdle, MainMenuState::kId}));
  EXPECT_EQ(m_core->GetProject(), nullptr);
  EXPECT_FALSE(Cards().GetIsRestoringSharedCard().first);
}

TEST_F(CardRestore, DirectFormAttachesTheNamedProjectAndReportsToItsCaller) {
  CardRecord card = PosedCard();
  // -1 means the callback did not run; false would give 0 and true gives 1.
  int reported = -1;
  // The project to attach comes from this argument; the card itself names none.
  Cards().RestoreState(card, "second", [&](bool opened) { reported = opened; });
  RunTasks();
  EXPECT_EQ(reported, 1);
  ASSERT_NE(m_core->GetAttachedProject(), nullptr);
  EXPECT_EQ(m_core->GetAttachedProject()->GetProjectName(), "second");
  EXPECT_EQ(Project()->GetCurrentFrameId(), 3);
}

// Connected, the card's projects differing from the session's: announced
// only, or (restoring the session's card) opened where the session puts
// them, the user staying where they are.
TEST_F(CardRestore, ConnectedRestoreAnnouncesOrOpensWithoutMovingTheUser) {
  QX::VRWorldTransform& world = *m_core->GetVRWorldTransform();
  world.SetRotation(0.5f);
  world.SetPosition({1.0f, 2.0f, 0.0f});
  SetSessionNames("other", "");
  Client().SetState(MultiplayerClient::Connected);

  CardRecord card = PosedCard();
  Cards().RestoreState(card, false, false);
  // Read before RunTasks: the announcements are queued by the call itself.
  const std::vector<std::string> opened = Queued(IStateProcessor::OpenedProject);
  const std::vector<std::string> attached = Queued(IStateProcessor::AttachedProject);
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_TRUE(EndsWith(opened[0], "main"));
  EXPECT_TRUE(EndsWith(attached[0], "\n")) << "no attached project reads as a line feed";
  EXPECT_TRUE(Cards().GetIsRestoringSharedCard().first);
  EXPECT_EQ(Cards().GetIsRestoringSharedCard().second.m_projectName, "main");
  RunTasks();
  EXPECT_EQ(m_core->GetProject(), nullptr) << "nothing opens before the session answers";

  // With the second argument true the card counts as the session's own, so the project opens
  // although the client is still connected.
  Cards().RestoreState(card, true, false);
  RunTasks();
  ASSERT_NE(Project(), nullptr);
  EXPECT_EQ(Project()->GetCurrentFrameId(), 3);
  EXPECT_FLOAT_EQ(world.GetRotation(), 0.5f);
  EXPECT_EQ(world.GetPosition(), glm::vec3(1.0f, 2.0f, 0.0f));
  EXPECT_FALSE(Cards().GetIsRestoringSharedCard().first);
  Client().SetState(MultiplayerClient::Disconnected);
}

TEST_F(CardRestore, NarrationsRestoringStateEndsWithTheWorldStateChanged) {
  NarrationPlayer& narration = *m_core->GetNarrationPlayer();
  narration.SetIsRestoringState(true);
  // Cleared first, so a dirty state at the end comes from the restore.
  m_core->GetWorldState()->SetDirty(false);
  CardRecord card;
  card.m_projectName = "main";
  Cards().RestoreState(card, false, false);
  RunTasks();
  EXPECT_FALSE(narration.GetIsRestoringState());
  EXPECT_TRUE(m_core->GetWorldState()->IsDirty());
}

// Adopting the session's names: only a real name replaces the user's, and
// the user's library entry goes only when it was replaced.
TEST_F(CardRestore, AdoptingSessionNamesNeedsANameAndKeepsTheEntryWithoutOne) {
  // In the first case the project becomes "shared" and the user's entry is gone; an empty name and
  // a lone line feed both count as no name.
  const struct {
    std::string sessionName;
    std::string projectName;
    bool entryKept;
  } cases[] = {
      {"shared", "shared", false},
      {"", "main", true},
      {"\n", "main", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("session name \"" + c.sessionName + "\"");
    // The first case removes "main", so the next one puts it back, pointing at the files of
    // "second".
    if (!m_core->GetVolumeLibrary()->HasEntry("main")) {
      AddEntry("main", m_core->GetVolumeLibrary()->GetEntry("second").path);
    }
    SetSessionNames(c.sessionName, "");
    CardRecord card;
    card.m_projectName = "main";
    Cards().RestoreState(card, false, true);
    RunTasks();
    ASSERT_NE(Project(), nullptr);
    EXPECT_EQ(Project()->GetProjectName(), c.projectName);
    EXPECT_EQ(m_core->GetVolumeLibrary()->HasEntry("main"), c.entryKept);
  }
}

TEST_F(CardRestore, ARestoreQueuedWhenTheSessionGoesIsDropped) {
  CardRecord card;
  card.m_projectName = "main";
  Cards().RestoreState(card, false, false);
  // The core goes while the restore is still queued; the test passes if running the leftover task
  // does no harm.
  m_core.reset();
  TaskManager::GetInstance()->WaitUntilIdle();
  TaskManager::GetInstance()->Update();  // would use the gone session
  SUCCEED();
}

}  // namespace
