// The look and time of a volume project: frames and playback, channel
// colours, shader presets in the metadata, the settings shared with the
// other users of a session, and cut planes and the slab.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <limits>
#include <memory>
#include <thread>

#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include <json/json.h>

#include "datalibraries/volumelibrary.h"
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/densevoxelactionmenustate.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projectfileio/dbaccessor.h"
#include "projectfileio/projectio.h"
#include "projectfileio/storetestsupport.h"
#include "projects/cutplanemanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxevents.h"
#include "sphinxvoicecontroller/grammarrule.h"
#include "sphinxvoicecontroller/voicecommandmanager.h"
#include "statesync/worldstate.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/records.h"
#include "support/resources.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"

namespace {

namespace fs = std::filesystem;
using W = StateSync::WorldState;
using L = StateSync::LargeRecordStore;

class VoxelProjectLookTest : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
  }
  void TearDown() override {
    m_others.clear();
    m_core.reset();
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    vxtest::SettingsHomeTest::TearDown();
  }


  // A store of 8^3 voxels per frame.
  std::string MakeProject(const std::string& name, int frames, int channels = 1) {
    const fs::path root = fs::path(Home()) / "projects";
    fs::create_directories(root);
    ProjectIO::Project p = ProjectIO::CreateProject(root, name);
    const auto layout = static_cast<ProjectIO::Channels>(channels);
    const ProjectIO::DataType type = channels == 1 ? ProjectIO::UINT16 : ProjectIO::UINT8;
    p.Init(type, layout, glm::ivec3(8), frames, 0);
    for (int frame = 0; frame < frames; ++frame) {
      Raster block = channels == 1 ? vxtest::MakeStoreBlock(2 + frame, glm::ivec3(8))
                                   : Raster::ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(type, layout),
                                                            glm::ivec3(8));
      EXPECT_TRUE(p.AddBlock(block, frame, 0, MemoryReservation(), false));
    }
    p.FinilizeConversion();
    return (root / name).string();
  }

  // The main project of the session (or its attached one).
  VoxelProject* Open(const std::string& path, bool attached = false) {
    auto* project = new VoxelProject(m_core.get(), attached);
    project->Init();
    attached ? m_core->SetAttachedProject(project) : m_core->SetProject(project);
    EXPECT_TRUE(project->OpenProjectFile(path.c_str(), attached));
    return project;
  }
  // A project of the same session that the session does not hold.
  VoxelProject* OpenOther(const std::string& path) {
    m_others.push_back(std::make_unique<VoxelProject>(m_core.get(), false));
    m_others.back()->Init();
    EXPECT_TRUE(m_others.back()->OpenProjectFile(path.c_str(), false, false));
    return m_others.back().get();
  }
  void Close() {
    m_core->SetProject(nullptr);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
  }

  // Updates without time passing until the shown frame is complete.
  static bool Settle(VoxelProject* project) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (project->IsBusy()) {
      if (std::chrono::steady_clock::now() > end) return false;
      project->Update(0.0f);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  MultiplayerClient& Client() { return *m_core->GetMultiplayerClient(); }
  W& World() { return *m_core->GetWorldState(); }
  std::vector<uint32_t> QueuedTypes() { return vxtest::QueuedRecordTypes(Client()); }

  std::unique_ptr<Core> m_core;
  std::vector<std::unique_ptr<VoxelProject>> m_others;
};

TEST_F(VoxelProjectLookTest, PlaybackTurnsAroundStepsAtItsRateAndWaitsForCompleteFrames) {
  VoxelProject* project = Open(MakeProject("Movie", 4));
  EXPECT_EQ(project->GetFrameCount(), 4);
  EXPECT_TRUE(project->IsBusy());  // no frame yet
  project->LoadFirstFrame();
  EXPECT_TRUE(project->IsBusy());
  ASSERT_TRUE(Settle(project));

  // Back and forth: one step per update once the shown frame is complete.
  project->ToggleLoop();
  project->SetFrameHzIndex(8, false);
  project->SetPlayState(true, false);
  std::vector<int> shown{project->GetCurrentFrameId()};
  while (shown.size() < 8) {
    project->Update(1.0f);
    ASSERT_TRUE(Settle(project));
    shown.push_back(project->GetCurrentFrameId());
  }
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 2, 3, 2, 1, 0, 1}));

  // The clock must pass one period: at 15 per second with 0.05 s frames a
  // step every second update, at 60 every update, at 0.5 every third 1 s one.
  struct Case {
    int index;
    float dt;
    std::vector<bool> steps;
  };
  for (const Case& c : {Case{5, 0.05f, {false, true, false, true}}, Case{8, 0.05f, {true, true, true}},
                        Case{0, 1.0f, {false, false, true, false, false, true}}}) {
    project->SetFrameHzIndex(c.index, false);
    project->Update(10.0f);  // a step that restarts the clock
    ASSERT_TRUE(Settle(project));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const int before = project->GetCurrentFrameId();
      project->Update(c.dt);
      EXPECT_EQ(project->GetCurrentFrameId() != before, c.steps[i]) << "rate " << c.index << " update " << i;
      ASSERT_TRUE(Settle(project));
    }
  }

  // Stopped, time passes without steps.
  project->SetPlayState(false, false);
  const int stopped = project->GetCurrentFrameId();
  project->Update(10.0f);
  EXPECT_EQ(project->GetCurrentFrameId(), stopped);
  EXPECT_FALSE(project->IsMovieStalling());
}

// A frame still loading holds the movie: the update after a step asks for
// the new frame's block, which cannot have arrived yet, so the clock restarts
// without a step and the movie reports stalling; once the frame is complete
// the next update steps on.
TEST_F(VoxelProjectLookTest, ASlowFrameHoldsTheMovie) {
  VoxelProject* project = Open(MakeProject("Slow", 4));
  project->LoadFirstFrame();
  ASSERT_TRUE(Settle(project));
  project->SetFrameHzIndex(8, false);  // 60 per second: a step every 1 s update
  project->SetPlayState(true, false);
  for (int frame = 1; frame < 4; ++frame) {
    project->Update(1.0f);
    ASSERT_EQ(project->GetCurrentFrameId(), frame);
    project->Update(1.0f);
    EXPECT_EQ(project->GetCurrentFrameId(), frame) << "held";
    EXPECT_TRUE(project->IsBusy()) << frame;
    EXPECT_TRUE(project->IsMovieStalling()) << frame;
    ASSERT_TRUE(Settle(project));
  }
  project->Update(1.0f);
  EXPECT_EQ(project->GetCurrentFrameId(), 0);
}

// The two frame textures start empty and nothing fills them:
// the host operations that bind them to units 0 and 1 and off again leave
// both units as they were.
TEST_F(VoxelProjectLookTest, EmptyFrameTexturesLeaveUnitsZeroAndOneAlone) {
  VoxelProject* project = Open(MakeProject("Bound", 1));
  const auto bound = [](int unit) {
    GLint name = 0;
    glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    glGetIntegerv(GL_TEXTURE_BINDING_3D, &name);
    return static_cast<uint32_t>(name);
  };
  GLuint others[2] = {};
  glGenTextures(2, others);
  for (int unit = 0; unit < 2; ++unit) {
    glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    glBindTexture(GL_TEXTURE_3D, others[unit]);
  }
  project->BindFrame();
  EXPECT_EQ(bound(0), others[0]);
  EXPECT_EQ(bound(1), others[1]);
  project->UnBindFrame();
  EXPECT_EQ(bound(0), others[0]);
  EXPECT_EQ(bound(1), others[1]);
  for (int unit = 0; unit < 2; ++unit) {
    glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    glBindTexture(GL_TEXTURE_3D, 0);
  }
  glDeleteTextures(2, others);
  glActiveTexture(GL_TEXTURE0);
}

TEST_F(VoxelProjectLookTest, FramesStepWrapAndAreSharedOnlyWhenTheyChange) {
  VoxelProject* project = Open(MakeProject("Steps", 4));
  project->LoadFirstFrame();
  struct Step {
    bool looping;
    int from;
    bool forward;
    int to;
  };
  for (const Step& s : {Step{true, 3, true, 0}, Step{true, 0, false, 3}, Step{false, 3, true, 3},
                        Step{false, 0, false, 0}, Step{true, 1, true, 2}}) {
    if (project->IsLooping() != s.looping) project->ToggleLoop();
    project->LoadFrame(s.from, false);
    s.forward ? project->LoadNextFrame() : project->LoadPreviousFrame();
    EXPECT_EQ(project->GetCurrentFrameId(), s.to) << s.from << (s.forward ? " forward" : " back");
  }
  // The key-frame timeline follows the movie time: frame position / rate.
  EXPECT_EQ(m_core->GetKeyFrameManager()->GetTime(), 2 * 1000 / 15);
  EXPECT_EQ(m_core->GetKeyFrameManager()->GetAreMenusDirty(), std::make_pair(true, true));

  // Frames outside the project and the current one send nothing.
  Client().SetState(MultiplayerClient::Connected);
  Client().ClearQueuedRecords();
  for (int frame : {-1, 4, 2}) project->LoadFrame(frame, true);
  EXPECT_EQ(project->GetCurrentFrameId(), 2);
  EXPECT_TRUE(Client().GetQueuedRecords().empty());
  project->LoadFrame(3, true);
  EXPECT_EQ(QueuedTypes(), std::vector<uint32_t>{IStateProcessor::TimepointID});
  // During playback peers play on their own.
  Client().ClearQueuedRecords();
  project->SetPlayState(true, false);
  project->LoadFrame(1, true);
  EXPECT_TRUE(Client().GetQueuedRecords().empty());

  // Rates wrap into the table.
  Client().SetState(MultiplayerClient::Disconnected);
  for (auto [index, wrapped, rate] : {std::tuple{-1, 8, 60.0f}, {9, 0, 0.5f}, {17, 8, 60.0f}, {-9, 0, 0.5f}}) {
    project->SetFrameHzIndex(index, true);
    EXPECT_EQ(project->GetFrameHzIndex(), wrapped) << index;
    EXPECT_EQ(project->GetFrameHzValue(), rate) << index;
    EXPECT_EQ(World().Read<uint8_t>(W::FRAME_HZ), wrapped) << index;
  }
  project->ResetFrameHz();
  EXPECT_EQ(project->GetFrameHzIndex(), 5);

  // One frame: stepping is refused with a warning.
  VoxelProject* single = OpenOther(MakeProject("Single", 1));
  single->LoadFirstFrame();
  vxtest::LogCapture log;
  single->LoadNextFrame();
  EXPECT_EQ(single->GetCurrentFrameId(), 0);
  EXPECT_NE(log.Text().find("Can not load next frame! There only one frame."), std::string::npos);
}

TEST_F(VoxelProjectLookTest, FollowsTheSessionsPlayStateRateAndFrame) {
  VoxelProject* project = Open(MakeProject("Follow", 4));
  project->LoadFirstFrame();
  World().Write<uint8_t>(W::FRAME_HZ, 12);
  World().Write<uint32_t>(W::TIMEPOINT_ID, 2);
  project->Update(0.0f);
  EXPECT_EQ(project->GetCurrentFrameId(), 0);  // alone, nothing is followed

  Client().SetState(MultiplayerClient::Connected);
  project->Update(0.0f);
  EXPECT_EQ(project->GetFrameHzIndex(), 3);
  EXPECT_EQ(project->GetCurrentFrameId(), 2);
  EXPECT_TRUE(project->AreMovieControlsDirty());
  World().Write<uint32_t>(W::TIMEPOINT_ID, 99);  // no such frame
  World().Write<uint8_t>(W::IS_MOVIE_PLAYING, 1);
  project->Update(0.0f);
  EXPECT_TRUE(project->IsPlaying());
  EXPECT_EQ(project->GetCurrentFrameId(), 2);
}

TEST_F(VoxelProjectLookTest, ChannelColoursOpenHideAndShowInTheRenderer) {
  EXPECT_EQ(VoxelProject::GetColorTypeFromStr("Red"), VoxelProject::kBlack);
  EXPECT_EQ(VoxelProject::GetColorTypeFromStr("light blue"), VoxelProject::kLightBlue);
  EXPECT_EQ(VoxelProject::GetColorNameStr(VoxelProject::kViolet), "violet");
  EXPECT_EQ(VoxelProject::GetColorNameStr(static_cast<VoxelProject::Colors>(10)), "");

  VoxelProject* one = OpenOther(MakeProject("One", 1, 1));
  EXPECT_EQ(one->GetColorIdForChannel(0), VoxelProject::kWhite);
  EXPECT_EQ(one->GetColorForChannel(0), glm::vec3(1.0f));

  const std::string fourPath = MakeProject("Four", 1, 4);
  VoxelProject* four = Open(fourPath);
  ASSERT_EQ(four->GetChannelCount(), 4);
  const VoxelProject::Colors opened[] = {VoxelProject::kRed, VoxelProject::kGreen, VoxelProject::kBlue,
                                         VoxelProject::kViolet};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(four->GetColorIdForChannel(i), opened[i]) << i;

  // A hidden channel reaches the renderer as zero and comes back in its colour.
  const auto shown = [&] { return four->GetDVR().lock()->GetColorMatrix()[1]; };
  EXPECT_EQ(shown(), glm::vec4(0.0f, 1.0f, 0.0f, 1.0f));
  four->ToggleColorChannelSwitch(1);
  EXPECT_EQ(shown(), glm::vec4(0.0f));
  EXPECT_EQ(four->GetColorForChannel(1), glm::vec3(0.0f, 1.0f, 0.0f));
  four->ToggleColorChannelSwitch(1);
  EXPECT_EQ(shown(), glm::vec4(0.0f, 1.0f, 0.0f, 1.0f));
  four->ToggleColorChannelSwitch(7);  // no such channel

  // Chosen colours are shared; not while a narration plays back.
  four->SetColorIdForChannel(2, VoxelProject::kOrange);
  EXPECT_EQ(World().Read<glm::ivec4>(W::COLOR_MATRIX), glm::ivec4(0, 3, 1, 6));
  m_core->GetNarrationPlayer()->SetState(NarrationPlayer::Playing);
  four->SetColorIdForChannel(2, VoxelProject::kGrey);
  EXPECT_EQ(four->GetColorIdForChannel(2), VoxelProject::kOrange);
  m_core->GetNarrationPlayer()->SetState(NarrationPlayer::Idle);

  // Colour-blind mode wins over the stored choice.
  four->SaveShaderSettings();
  Close();
  ConfigManager::SetVariable("useColorBlindMode", true);
  four = Open(fourPath);
  const VoxelProject::Colors blind[] = {VoxelProject::kViolet, VoxelProject::kYellow, VoxelProject::kLightBlue,
                                        VoxelProject::kBlue};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(four->GetColorIdForChannel(i), blind[i]) << i;
}

// Saying a channel's colour (through the session's voice commands) hides or
// shows every channel of that colour in the renderer; the words to say are
// the colours the channels have now.
TEST_F(VoxelProjectLookTest, ASpokenColourNameHidesOrShowsTheChannelsOfThatColour) {
  VoxelProject* four = Open(MakeProject("Voice", 1, 4));
  VoiceCmd::VoiceCommandManager& voice = *m_core->GetVoiceCommandManager();
  QX::EventManager& events = *m_core->GetEventManager();
  const auto shown = [&](int c) { return four->GetDVR().lock()->GetColorMatrix()[c]; };
  const auto switches = [&] {
    std::vector<bool> on;
    for (int c = 0; c < 4; ++c) on.push_back(four->GetColorChannelSwitch(c));
    return on;
  };
  ASSERT_EQ(shown(1), glm::vec4(0.0f, 1.0f, 0.0f, 1.0f));

  EXPECT_TRUE(voice.SendCommand("green", events));
  EXPECT_EQ(switches(), (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(shown(1), glm::vec4(0.0f));
  EXPECT_EQ(shown(0), glm::vec4(1.0f, 0.0f, 0.0f, 1.0f));
  EXPECT_TRUE(voice.SendCommand("green", events));
  EXPECT_EQ(shown(1), glm::vec4(0.0f, 1.0f, 0.0f, 1.0f));
  EXPECT_TRUE(voice.SendCommand("violet", events));
  EXPECT_EQ(switches(), (std::vector<bool>{true, true, true, false}));

  // Two orange channels go together; blue is no channel's colour any more.
  four->SetColorIdForChannel(0, VoxelProject::kOrange);
  four->SetColorIdForChannel(2, VoxelProject::kOrange);
  EXPECT_FALSE(voice.SendCommand("blue", events));
  EXPECT_TRUE(voice.SendCommand("orange", events));
  EXPECT_EQ(switches(), (std::vector<bool>{false, true, false, false}));
  const std::string words = voice.GetGrammarRegistry()->BuildStateRule(VoiceCmd::DenseVoxelViewer)->ToJsgfText("g");
  EXPECT_NE(words.find("orange|green|orange|violet"), std::string::npos) << words;

  // Another command, or a colour command without its word, changes nothing.
  VoiceCmd::VoiceCommandEvent other{3, {"green", "green"}};
  VoiceCmd::VoiceCommandEvent lone{2, {"green"}};
  events.SendEvent(other);
  events.SendEvent(lone);
  EXPECT_EQ(switches(), (std::vector<bool>{false, true, false, false}));
}

// A menu of the stack below the volume menu.
class LowerMenu : public MenuState {
 public:
  using MenuState::MenuState;
  uint8_t GetId() const override { return 40; }
};

// Sharing the project also sends its region box (with the next update of
// the region manager) and its onion series; a received render or variant
// gives the volume menu, open on top of the stack, the new render's sliders.
TEST_F(VoxelProjectLookTest, SharedSettingsCarryTheRegionAndOnionSeriesAndRebuildTheVolumeMenu) {
  vxtest::UseShippedRenderSchemes();
  VoxelProject* project = Open(MakeProject("Region", 1, 2));
  ROIManager& roi = *project->GetROIManager();
  roi.SetRoiBB(glm::vec3(-2.0f, -1.0f, 0.5f), glm::vec3(1.0f, 2.0f, 3.0f), false);
  const glm::vec3 low = roi.GetMin();
  ASSERT_NE(low, glm::vec3(0.0f));
  project->Update(0.0f);
  OnionTrackingManager& onion = *project->GetOnionTrackingManager();
  onion.CreatePointSeries(0, glm::vec3(1, 2, 3), glm::ivec3(240, 0, 15));
  // The session has forgotten both.
  for (size_t i = 0; i < 6; ++i) World().Write<float>(W::ROI + 4 * i, 0.0f);
  World().Write(W::MULTI_TRACKING_HASH, std::array<char, MultiplayerClient::kMultiTrackingHashBytes>{});
  project->Update(0.0f);
  EXPECT_EQ(World().Read<glm::vec3>(W::ROI), glm::vec3(0.0f));

  project->ShareProjectSettings();
  const char* digest = reinterpret_cast<const char*>(World().GetFixedBlock() + W::MULTI_TRACKING_HASH);
  EXPECT_EQ(std::string(digest), OnionTrackingManager::SeriesDigest(onion.GetSeries()));
  project->Update(0.0f);
  EXPECT_EQ(World().Read<glm::vec3>(W::ROI), low);

  // The volume menu at its place: on top, three menus below it.
  MenuStateMachine& menus = *m_core->GetMenuStateMachine();
  menus.ClearStates();
  for (int i = 0; i < 3; ++i) menus.PushState<LowerMenu>();
  auto* menu = menus.PushState<DenseVoxelActionMenuState>();
  ASSERT_TRUE(menus.IsVolumeActionMenuAtDepth4());
  RenderSchemes* schemes = project->GetRenderSchemes();
  ASSERT_GE(schemes->GetRenderCount(), 2);
  const int other = schemes->GetCurrentRenderID() == 0 ? 1 : 0;
  int rebuilds = menu->GetRebuildCount();
  World().Write<int32_t>(W::SHADER_RENDER_ID, other);
  project->ReceiveSharedProjectSettings();
  EXPECT_EQ(schemes->GetCurrentRenderID(), other);
  EXPECT_EQ(menu->GetRebuildCount(), rebuilds + 1);

  RenderSchemes::Render* render = schemes->GetCurrentRender();
  ASSERT_GE(render->GetVariantCount(), 2);
  rebuilds = menu->GetRebuildCount();
  World().Write<int32_t>(W::SHADER_VARIANT, render->GetActiveVariant() == 0 ? 1 : 0);
  project->ReceiveSharedProjectSettings();
  EXPECT_EQ(menu->GetRebuildCount(), rebuilds + 1);
  // Nothing new received: nothing rebuilt.
  project->ReceiveSharedProjectSettings();
  EXPECT_EQ(menu->GetRebuildCount(), rebuilds + 1);

  // Below another menu the volume menu is left as it is.
  menus.PushState<LowerMenu>();
  World().Write<int32_t>(W::SHADER_RENDER_ID, schemes->GetCurrentRenderID() == 0 ? 1 : 0);
  project->ReceiveSharedProjectSettings();
  EXPECT_EQ(menu->GetRebuildCount(), rebuilds + 1);
  menus.ClearStates();
}

// Saving the look of a project whose library entry has no picture captures
// the next frame at 135 x 135 and stores it, as Base64 PNG text, in the
// entry; a capture under way is not cut short for it.
TEST_F(VoxelProjectLookTest, SavingTheLookGivesTheLibraryEntryAThumbnail) {
  VoxelProject* project = Open(MakeProject("Thumb", 1));
  VolumeLibrary& library = *m_core->GetVolumeLibrary();
  VolumeLibrary::LibraryEntry entry;
  entry.name = project->GetProjectName();
  entry.path = project->GetPathToProjectFile().string();
  library.PutEntry(entry, "", false);
  CaptureManager& capture = *m_core->GetCaptureManager();

  ASSERT_TRUE(project->SaveShaderSettings());
  const std::shared_ptr<CaptureReciever> receiver = capture.GetCaptureReceiver();
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver->GetSize(), glm::ivec2(135, 135));
  EXPECT_TRUE(receiver->IsOffscreen());
  EXPECT_TRUE(capture.GetIsThumbnailCapture());
  // What the off-screen render hands over: rows bottom-up, pixel (x, y) = (x, y, 7).
  Raster picture = Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(135, 135, 1));
  for (int y = 0; y < 135; ++y) {
    uint8_t* row = picture.GetScanLinePtr(y, 0);
    for (int x = 0; x < 135; ++x) {
      row[4 * x] = uint8_t(x);
      row[4 * x + 1] = uint8_t(y);
      row[4 * x + 2] = 7;
      row[4 * x + 3] = 255;
    }
  }
  receiver->PushFrame(picture);
  EXPECT_FALSE(capture.GetIsThumbnailCapture());
  Close();  // the picture is stored even when the project is gone
  TaskManager::GetInstance()->WaitUntilIdle();
  TaskManager::GetInstance()->Update();
  const std::string text = library.GetEntry("Thumb").thumbnail;
  ASSERT_FALSE(text.empty());
  const std::string file = Home() + "/thumbnail.b64";
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  const vxtest::ProcessResult decoded = vxtest::RunPython(
      "import sys, base64, io\nfrom PIL import Image\n"
      "im = Image.open(io.BytesIO(base64.b64decode(open(sys.argv[1]).read()))).convert('RGB')\n"
      "print(im.size[0], im.size[1], *im.getpixel((0, 0)), *im.getpixel((134, 134)))\n",
      {file});
  ASSERT_ORACLE_OK(decoded);
  // The picture's top row is the raster's last.
  EXPECT_EQ(decoded.output, "135 135 0 134 7 134 0 7\n");

  // A library entry with a picture gets no other.
  project = Open(MakeProject("Kept", 1));
  entry.name = project->GetProjectName();
  entry.thumbnail = "kept";
  library.PutEntry(entry, "", false);
  capture.SetReciever(nullptr);
  ASSERT_TRUE(project->SaveShaderSettings());
  EXPECT_FALSE(capture.GetCaptureReceiver());
  // Nor while another capture runs.
  entry.thumbnail.clear();
  library.PutEntry(entry, "", false);
  auto running = std::make_shared<CallbackCaptureReceiver>(glm::ivec2(64, 64), false, [](Raster) {});
  capture.SetReciever(running);
  ASSERT_TRUE(project->SaveShaderSettings());
  EXPECT_EQ(capture.GetCaptureReceiver(), running);
  EXPECT_FALSE(capture.GetIsThumbnailCapture());
  capture.SetReciever(nullptr);
}

// Presets, stored colours and planes as the metadata holds them, read back
// with plyvel and struct.
TEST_F(VoxelProjectLookTest, PresetsColoursAndPlanesAreStoredUnderTheirKeys) {
  vxtest::UseShippedRenderSchemes();
  const std::string path = MakeProject("Stored", 1, 2);
  {
    // Colour lists under the oldest key names, and one damaged.
    ProjectIO::Project store = ProjectIO::OpenProject(path.c_str());
    ProjectIO::DBAccessor db = store.GetDBAccessor();
    db.PutIntList("default::colorMatrix", {5, 2});
    db.PutIntList("default::olorMatrix", {8, 8, 8, 8});
    db.Put("default::lorMatrix", std::string("\xff\xff", 2));
  }
  VoxelProject* project = Open(path);
  EXPECT_EQ(project->GetColorIdForChannel(0), VoxelProject::kBlue);  // two entries: channels 0 and 1 only
  EXPECT_EQ(project->GetColorIdForChannel(1), VoxelProject::kYellow);
  EXPECT_EQ(project->GetColorIdForChannel(2), VoxelProject::kBlue);
  EXPECT_EQ(project->GetColorIdForChannel(3), VoxelProject::kViolet);

  EXPECT_FALSE(project->HasShaderPreset(1));
  project->SetShaderPreset(1);  // never saved: the look stays, saves go there
  EXPECT_EQ(project->GetShaderPreset(), 1);
  project->SetColorIdForChannel(0, VoxelProject::kOrange);
  project->SetFrameHzIndex(2, false);
  project->SaveShaderSettings();
  EXPECT_TRUE(project->HasShaderPreset(1));

  project->SetCutPlaneObject(glm::vec4(1, 0, 0, 0.5f));
  project->NextCutplaneObject();
  project->NextCutplaneObject();
  project->SetCutPlaneObject(glm::vec4(0, 1, 0, -0.25f));
  project->SaveCutPlanes();
  Close();

  std::string archive;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
    if (entry.path().extension() == ".vxm") archive = entry.path().string();
  }
  ASSERT_FALSE(archive.empty());
  const vxtest::ProcessResult read = vxtest::RunPython(
      "import sys, zipfile, struct, plyvel\n"
      "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\n"
      "db = plyvel.DB(sys.argv[2], create_if_missing=False)\n"
      "def ints(v):\n"
      "    n = struct.unpack_from('<i', v)[0]\n"
      "    return list(struct.unpack_from('<%di' % n, v, 4))\n"
      "print('rate=%d' % struct.unpack('<i', db.get(b'default::laybackHz'))[0])\n"
      "print('colours1=%s' % ints(db.get(b'default::olorSwitch::')))\n"
      "print('colours0=%s' % ints(db.get(b'default::colorSwitch::')))\n"
      "print('render1=%s' % (db.get(b'default::activeRenderer1') is not None))\n"
      "print('old=%s' % [k for k in (b'colorMatrix', b'olorMatrix', b'lorMatrix') if db.get(b'default::' + k)])\n"
      "v = db.get(b'default::cutPlaneList')\n"
      "n = struct.unpack_from('<i', v)[0]\n"
      "print('planes=%s' % [list(struct.unpack_from('<4f', v, 4 + 16 * i)) for i in range(n)])\n",
      {archive, Home() + "/unpacked"});
  ASSERT_ORACLE_OK(read);
  const auto values = vxtest::KeyValueLines(read.output);
  EXPECT_EQ(values.at("rate"), "2");
  EXPECT_EQ(values.at("colours1"), "[1, 2, 5, 6]");
  EXPECT_EQ(values.at("colours0"), "[5, 2]");
  EXPECT_EQ(values.at("render1"), "True");
  EXPECT_EQ(values.at("old"), "[]");
  EXPECT_EQ(values.at("planes"), "[[1.0, 0.0, 0.0, 0.5], [0.0, 1.0, 0.0, -0.25]]");

  // Reopened: planes in the first slots, preset 0's rate until preset 1 is chosen.
  project = Open(path);
  const std::vector<glm::vec4> planes = project->GetPlaneList();
  EXPECT_EQ(project->GetPlaneCount(), 2);
  EXPECT_EQ(planes[0], glm::vec4(1, 0, 0, 0.5f));
  EXPECT_EQ(planes[1], glm::vec4(0, 1, 0, -0.25f));
  EXPECT_EQ(project->GetFrameHzIndex(), 5);
  project->SetShaderPreset(1);
  EXPECT_EQ(project->GetFrameHzIndex(), 2);
  EXPECT_EQ(project->GetColorIdForChannel(0), VoxelProject::kOrange);
  project->SetShaderPreset(3);  // no such preset
  EXPECT_EQ(project->GetShaderPreset(), 1);
}

// Every save says whether the project database took it: a refused write
// is false with an error line, not a silent success.
TEST_F(VoxelProjectLookTest, SavesReportARefusedWrite) {
  vxtest::UseShippedRenderSchemes();
  VoxelProject* project = Open(MakeProject("Refusing", 1));
  ASSERT_GT(project->GetRenderSchemes()->GetRenderCount(), 0);
  project->SetCutPlaneObject(glm::vec4(1, 0, 0, 0.5f));
  EXPECT_TRUE(project->SaveShaderSettings());
  EXPECT_TRUE(project->SaveCutPlanes());
  EXPECT_TRUE(project->SaveCutPlanesColorList());

  project->GetProject().GetDBAccessor().CloseDB();  // every write is refused from here on
  vxtest::LogCapture log;
  EXPECT_FALSE(project->SaveShaderSettings());
  EXPECT_TRUE(log.Contains("E: Render settings not saved: the project database refused activeRenderer."))
      << log.Text();
  EXPECT_FALSE(project->SaveCutPlanes());
  EXPECT_TRUE(log.Contains("E: Cut planes not saved: the project database refused cutPlaneList."))
      << log.Text();
  EXPECT_FALSE(project->SaveCutPlanesColorList());
  EXPECT_TRUE(
      log.Contains("E: Cut-plane colours not saved: the project database refused cutPlanesColorList."))
      << log.Text();
  Close();
}

// A volume shown for the first time gets the window of its data (the
// coarsest block's range), not its type's whole range: 16-bit values of 0
// to 2000 would otherwise be all but black. A look saved before is kept.
TEST_F(VoxelProjectLookTest, AFirstOpeningWindowsTheDataRangeAndASavedLookIsKept) {
  vxtest::UseShippedRenderSchemes();
  const fs::path root = fs::path(Home()) / "projects";
  fs::create_directories(root);
  const struct {
    const char* name;
    ProjectIO::DataType type;
    Raster::DataType raster;
    double scale;
  } cases[] = {{"sixteen", ProjectIO::UINT16, Raster::R16, 65535.0}, {"eight", ProjectIO::UINT8, Raster::R8, 255.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ProjectIO::Project store = ProjectIO::CreateProject(root, c.name);
      store.Init(c.type, ProjectIO::SingleChannel, glm::ivec3(8), 1, 0);
      Raster block = Raster::ConstructEmpty(c.raster, glm::ivec3(8));
      // A bright rod (the top of the range) on a dim background.
      for (int z = 0; z < 8; ++z) {
        for (int y = 0; y < 8; ++y) {
          unsigned char* line = block.GetScanLinePtr(y, z);
          for (int x = 0; x < 8; ++x) {
            const int value = (x == 4 && y == 4) ? (c.type == ProjectIO::UINT16 ? 2000 : 200) : 10 + z;
            if (c.type == ProjectIO::UINT16) {
              const uint16_t v = static_cast<uint16_t>(value);
              std::memcpy(line + 2 * x, &v, 2);
            } else {
              line[x] = static_cast<unsigned char>(value);
            }
          }
        }
      }
      ASSERT_TRUE(store.AddBlock(block, 0, 0, MemoryReservation(), false));
      store.FinilizeConversion();
    }
    const std::string path = (root / c.name).string();
    const double high = c.type == ProjectIO::UINT16 ? 2000.0 : 200.0;
    VoxelProject* project = Open(path);
    for (int i = 0; i < project->GetRenderSchemes()->GetRenderCount(); ++i) {
      const auto* window = project->GetRenderSchemes()->GetRender(i)->FindVect2Parameter("Window");
      if (!window) continue;
      EXPECT_NEAR(window->value.x, 10.0 / c.scale, 1e-6) << i;
      EXPECT_NEAR(window->value.y, high / c.scale, 1e-6) << i;
      // The low threshold lies within the data, or nothing would show.
      if (const auto* threshold = project->GetRenderSchemes()->GetRender(i)->FindVect2Parameter("Threshold")) {
        EXPECT_GE(threshold->value.x, window->value.x) << i;
        EXPECT_LT(threshold->value.x, window->value.y) << i;
      }
    }
    auto* window = project->GetRenderSchemes()->GetCurrentRender()->FindVect2Parameter("Window");
    ASSERT_NE(window, nullptr);
    window->value = glm::vec2(0.0f, 0.5f);
    project->SaveShaderSettings();
    Close();
    project = Open(path);
    EXPECT_EQ(project->GetRenderSchemes()->GetCurrentRender()->FindVect2Parameter("Window")->value,
              glm::vec2(0.0f, 0.5f));
    Close();
  }
}

// Stored values of the wrong length or with hostile counts open as defaults.
TEST_F(VoxelProjectLookTest, HostileStoredValuesOpenAsDefaults) {
  const std::string path = MakeProject("Damaged", 2, 2);
  {
    ProjectIO::Project store = ProjectIO::OpenProject(path.c_str());
    ProjectIO::DBAccessor db = store.GetDBAccessor();
    db.Put("default::cutPlaneList", std::string("\xff\xff\xff\x7f\0\0\0\0", 8));
    db.Put("default::playbackHz", std::string("\x01", 1));
    db.Put("default::colorSwitch::", std::string("\x00\x00\x00\x40\x01\x00\x00\x00", 8));
    db.Put("default::cutPlanesColorList", std::string("\x05\0\0\0", 4));
  }
  vxtest::LogCapture log;
  VoxelProject* project = Open(path);
  EXPECT_EQ(project->GetPlaneCount(), 0);
  EXPECT_EQ(project->GetFrameHzIndex(), 5);
  EXPECT_EQ(project->GetColorIdForChannel(0), VoxelProject::kRed);
  EXPECT_EQ(project->GetCutPlaneManager()->GetColors(), CutPlaneManager::DefaultColors());
  EXPECT_NE(log.Text().find("could not be read"), std::string::npos);
}

TEST_F(VoxelProjectLookTest, SharedSettingsGiveAnotherProjectTheSameLook) {
  vxtest::UseShippedRenderSchemes();
  const std::string path = MakeProject("Shared", 1, 4);
  VoxelProject* a = Open(path);
  RenderSchemes* schemes = a->GetRenderSchemes();
  ASSERT_GE(schemes->GetRenderCount(), 2);
  schemes->ActivateRender(1, false);
  RenderSchemes::Render* render = schemes->GetCurrentRender();
  ASSERT_FALSE(render->GetFloatVect().empty());
  RenderSchemes::FloatParameter& slider = render->GetFloatVect()[0];
  const float range = slider.max - slider.min;
  slider.value = slider.min + 0.25f * range;
  // Every option but the region box, which follows the receiver's own box.
  render->SetActiveVariant(render->GetVariantCount() - 1);
  render->EnableOption("ROI", false, false);
  schemes->SetCurrentPalette(3);
  schemes->GetTransferFunction()->SetControlPoints({{0.0f, glm::vec3(1, 0, 0)}, {1.0f, glm::vec3(0, 0, 1)}},
                                                   {{0.0f, 0.0f}, {0.5f, 0.25f}, {1.0f, 1.0f}});
  const VoxelProject::Colors chosen[] = {VoxelProject::kOrange, VoxelProject::kLightBlue, VoxelProject::kYellow,
                                         VoxelProject::kGrey};
  for (int i = 0; i < 4; ++i) a->SetColorIdForChannel(i, chosen[i]);
  a->ResetCutPlaneObject();
  for (const glm::vec4& plane : {glm::vec4(1, 0, 0, 0), glm::vec4(0, 1, 0, 0.5f), glm::vec4(0, 0, 1, -1)}) {
    a->SetCutPlaneObject(plane);
    a->NextCutplaneObject();
  }
  a->ShareProjectSettings();

  VoxelProject* b = OpenOther(path);
  for (int i = 0; i < 4; ++i) b->NextCutplaneObject();
  b->ReceiveSharedProjectSettings();
  RenderSchemes* bSchemes = b->GetRenderSchemes();
  EXPECT_EQ(bSchemes->GetCurrentRenderID(), 1);
  EXPECT_EQ(bSchemes->GetCurrentRender()->GetActiveVariant(), render->GetActiveVariant());
  EXPECT_EQ(bSchemes->GetCurrentRender()->Serialize(), render->Serialize());
  EXPECT_EQ(bSchemes->GetCurrentPaletteID(), schemes->GetCurrentPaletteID());
  EXPECT_EQ(bSchemes->GetTransferFunction()->GetColorPoints(), schemes->GetTransferFunction()->GetColorPoints());
  EXPECT_EQ(bSchemes->GetTransferFunction()->GetOpacityPoints(), schemes->GetTransferFunction()->GetOpacityPoints());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b->GetColorIdForChannel(i), chosen[i]) << i;
  EXPECT_EQ(b->GetPlaneCount(), 3);
  EXPECT_EQ(b->GetPlaneList(), a->GetPlaneList());
  EXPECT_EQ(b->GetOctree()->GetCutplaneIndex(), 4);

  // Sliders received while the user drags one are ignored; colours of -1 change nothing.
  const Json::Value before = bSchemes->GetCurrentRender()->Serialize();
  slider.value += 0.25f * range;
  a->ShareShaderSettings();
  b->SetIsAdjustingUniforms(true);
  World().Write(W::COLOR_MATRIX, glm::ivec4(-1));
  b->ReceiveSharedProjectSettings();
  EXPECT_EQ(bSchemes->GetCurrentRender()->Serialize(), before);
  EXPECT_EQ(b->GetColorIdForChannel(1), VoxelProject::kLightBlue);
  b->SetIsAdjustingUniforms(false);
  b->ReceiveSharedProjectSettings();
  EXPECT_EQ(bSchemes->GetCurrentRender()->Serialize(), render->Serialize());

  // The attached project sends the attached records and no palette image.
  VoxelProject* attached = Open(MakeProject("Beside", 1), true);
  Client().SetState(MultiplayerClient::Connected);
  Client().ClearQueuedRecords();
  attached->ShareShaderSettings();
  const std::vector<uint32_t> types = QueuedTypes();
  for (uint32_t type : {IStateProcessor::AttachedShaderRenderID, IStateProcessor::AttachedShaderVariant,
                        IStateProcessor::AttachedColorMatrix, IStateProcessor::AttachedPaletteHash}) {
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
  }
  for (uint32_t type : {IStateProcessor::PaletteRaster, IStateProcessor::ShaderRenderID,
                        IStateProcessor::ColorMatrix, IStateProcessor::PaletteHash}) {
    EXPECT_EQ(std::find(types.begin(), types.end(), type), types.end()) << type;
  }
}

// What peers send is checked: each bad record is skipped with a log line,
// and nothing crashes or allocates what the record claims.
TEST_F(VoxelProjectLookTest, HostilePeerSettingsAreIgnored) {
  vxtest::UseShippedRenderSchemes();
  VoxelProject* project = Open(MakeProject("Peer", 2, 2));
  RenderSchemes* schemes = project->GetRenderSchemes();
  // The world state holds this project's look, as received once.
  project->ShareProjectSettings();
  project->ReceiveSharedProjectSettings();
  const Json::Value sliders = schemes->GetCurrentRender()->Serialize();
  const int render = schemes->GetCurrentRenderID();
  const std::string palette = schemes->GetCurrentPaletteID();
  const auto colours = schemes->GetTransferFunction()->GetColorPoints();

  std::string deep(100000, '[');
  Raster wrong = Raster::ConstructEmpty(Raster::R16, glm::ivec3(4, 4, 1));
  std::vector<TransferFunction::ColorPoint> many(5000, {0.5f, glm::vec3(1.0f)});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(W&)> write;
  };
  const Case cases[] = {
      {"render", [](W& w) { w.Write<int32_t>(W::SHADER_RENDER_ID, 99); }},
      {"variant", [](W& w) { w.Write<int32_t>(W::SHADER_VARIANT, 1 << 20); }},
      {"malformed json", [](W& w) { w.GetLargeRecordStore().Write(L::SHADER_UNIFORMS, std::string("{\"a\": ")); }},
      {"deep json", [&](W& w) { w.GetLargeRecordStore().Write(L::SHADER_UNIFORMS, deep); }},
      {"huge json", [](W& w) { w.GetLargeRecordStore().Write(L::SHADER_UNIFORMS, std::string(3 << 20, ' ')); }},
      {"wrong sliders", [](W& w) { w.GetLargeRecordStore().Write(L::SHADER_UNIFORMS, std::string("{\"u\": [1]}")); }},
      {"palette image",
       [&](W& w) {
         w.GetLargeRecordStore().Write(L::PALETTE_HASH, std::string("unknown"));
         w.GetLargeRecordStore().Write(L::PALETTE_RASTER, wrong);
       }},
      {"control points", [&](W& w) { w.GetLargeRecordStore().Write(L::TRANSFER_FUNCTION_COLORS, many); }},
      {"colours", [](W& w) { w.Write(W::COLOR_MATRIX, glm::ivec4(12, -5, 1 << 30, -1)); }},
      {"plane", [&](W& w) { w.Write(W::CUTPLANES, glm::vec4(nan, 0, 0, 1)); }},
  };
  for (const Case& c : cases) {
    project->ShareProjectSettings();
    c.write(World());
    vxtest::LogCapture log;
    project->ReceiveSharedProjectSettings();
    EXPECT_FALSE(log.Text().empty()) << c.what;
    EXPECT_EQ(schemes->GetCurrentRenderID(), render) << c.what;
    EXPECT_EQ(schemes->GetCurrentRender()->Serialize(), sliders) << c.what;
    EXPECT_EQ(schemes->GetCurrentPaletteID(), palette) << c.what;
    EXPECT_EQ(schemes->GetTransferFunction()->GetColorPoints(), colours) << c.what;
    EXPECT_EQ(project->GetColorIdForChannel(0), VoxelProject::kRed) << c.what;
    EXPECT_EQ(project->GetPlaneCount(), 0) << c.what;
  }
  // Peers' frames and rates out of range.
  Client().SetState(MultiplayerClient::Connected);
  World().Write<uint8_t>(W::FRAME_HZ, 255);
  World().Write<uint32_t>(W::TIMEPOINT_ID, 0xffffffffu);
  project->Update(0.0f);
  EXPECT_EQ(project->GetFrameHzIndex(), 255 % 9);
  EXPECT_LT(project->GetCurrentFrameId(), 2);
}

TEST_F(VoxelProjectLookTest, CutPlanesAndTheSlabShareSlots) {
  VoxelProject* project = Open(MakeProject("Cut", 1));
  const glm::vec4 first(0, 0, -1, -0.4f), second(0, 0, 1, 0.6f), single(1, 0, 0, 0);
  project->SetSlab(first, second, true);
  EXPECT_EQ(project->GetPlaneCount(), 2);
  EXPECT_EQ(project->GetOctree()->GetCutplaneIndex(), 0);
  EXPECT_EQ(World().Read<glm::vec4>(W::CUTPLANES), first);
  EXPECT_EQ(World().Read<glm::vec4>(W::CUTPLANES + 16), second);
  // The next plane replaces the slab.
  project->SetCutPlaneObject(single);
  EXPECT_EQ(project->GetPlaneCount(), 1);
  EXPECT_EQ(project->GetPlaneList()[0], single);
  EXPECT_EQ(project->GetPlaneList()[1], glm::vec4(0.0f));

  for (int i = 0; i < 10; ++i) project->NextCutplaneObject();
  EXPECT_EQ(project->GetOctree()->GetCutplaneIndex(), 0);
  project->PreviousCutplaneObject();
  EXPECT_EQ(project->GetOctree()->GetCutplaneIndex(), 0);

  // Plane colours: a removed plane's colour moves to the end, and is stored.
  CutPlaneManager* colours = project->GetCutPlaneManager();
  colours->MoveColorToEnd(10);
  EXPECT_EQ(colours->GetColors(), CutPlaneManager::DefaultColors());
  colours->MoveColorToEnd(0);
  EXPECT_EQ(colours->GetColor(9), glm::vec4(255, 51, 51, 255));
  EXPECT_EQ(colours->GetColor(0), glm::vec4(0, 102, 0, 255));
  project->SaveCutPlanesColorList();
  const std::vector<glm::vec4> moved = colours->GetColors();
  Close();
  EXPECT_EQ(Open((fs::path(Home()) / "projects" / "Cut").string())->GetCutPlaneManager()->GetColors(), moved);
}

}  // namespace
