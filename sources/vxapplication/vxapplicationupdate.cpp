// vxApplication::Update: the application logic of one frame, as one ordered
// list of steps. Managers that this build does not have yet have no step; a
// manager's step goes in at its place in the list.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_access.hpp>

#include "audio/audioscene.h"
#include "aws/s3handler.h"
#include "capture/capturemanager.h"
#include "ddehandler/ddehandler.h"
#include "avatarmanager/avatarmanager.h"
#include "foundation/meshset/meshset.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/screensaver.h"
#include "projects/mousemanipulator.h"
#include "projects/usercoordinateframetransformation.h"
#include "geometryrenderer/usergeometrysync.h"
#include "interactiveobject/objectscene.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustatemachine.h"
#include "narration/narrationplayer.h"
#include "presentations/learningmodulestate.h"
#include "presentations/presentationmanager.h"
#include "presentations/preview.h"
#include "multiplayer/multiplayerclient.h"
#include "multiplayer/multiplayerserver.h"
#include "narration/narrationplayer.h"
#include "narration/teleprompter.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcameracontroller.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxframestatistics.h"
#include "qxframework/qxvr/qxvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "vrscene/confettimanager.h"
#include "vrscene/confirmationprompt.h"
#include "taskmanager/taskmanager.h"
#include "sphinxvoicecontroller/voicecommandmanager.h"
#include "toolchain/toolchain.h"
#include "tutorial/tutorial.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/dronecamera.h"
#include "vrscene/flipmenu.h"
#include "vrscene/imagearc.h"
#include "vrscene/imagerender.h"
#include "vrscene/hud.h"
#include "vrscene/monitorlaser.h"
#include "vrscene/podium.h"
#include "datalibraries/supplementalfilemanager.h"
#include "vrscene/roommanager.h"
#include "vrscene/tablet.h"
#include "vrscene/vrselector.h"
#include "vrscene/wristwatch.h"
#include "vxapplication/vxapplication.h"

#include "usagereporter/usagereporter.h"

namespace {

using StateSync::WorldState;

constexpr float kPi = 3.14159265358979f;
// A shared name is listed with at most this many characters.
constexpr size_t kListedNameCharacters = 24;
// Below this length the horizontal part of a direction gives no heading.
constexpr float kMinHorizontal = 1e-6f;

// The first n characters of a UTF-8 text (a broken sequence counts as one
// character per byte).
std::string FirstCharacters(const std::string& text, size_t n) {
  size_t end = 0;
  for (size_t count = 0; end < text.size() && count < n; ++count) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

}  // namespace

int vxApplication::s_lastTrackingMode = 1;

std::string vxApplication::ColorToHexString(uint32_t argb) {
  char text[9];
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x", (argb >> 16) & 0xFFu, (argb >> 8) & 0xFFu, argb & 0xFFu,
                (argb >> 24) & 0xFFu);
  return std::string(text, 8);
}

float vxApplication::CaptureSmoothingFactor(float cameraSmoothing, int captureFrameRate) {
  if (captureFrameRate <= 0 || !std::isfinite(cameraSmoothing)) return 1.0f;
  const float n = static_cast<float>(captureFrameRate);
  const float t = (n + 0.25f * (1.0f - n) * (cameraSmoothing - 1.0f)) / n;
  return std::isfinite(t) ? t : 1.0f;
}

bool vxApplication::GuideToDrone(const glm::mat4& drone, QX::VRWorldTransform& world) {
  if (!IsFinite(drone)) return false;
  const glm::vec4 along = drone * glm::vec4(0.0f, 0.0f, 1.0f, 0.0f);
  const glm::vec4 looking = world.GetPoseMatrix() * glm::vec4(0.0f, 0.0f, -1.0f, 0.0f);
  const glm::vec2 a(along.x, along.y);
  const glm::vec2 b(looking.x, looking.y);
  // A drone (or a viewer) looking straight up or down has no heading to turn
  // to: the heading stays and only the position follows.
  if (glm::length(a) > kMinHorizontal && glm::length(b) > kMinHorizontal) {
    const glm::vec2 an = glm::normalize(a);
    const glm::vec2 bn = glm::normalize(b);
    // Rounding can carry the sine just past 1.
    float angle = std::asin(std::clamp(an.y * bn.x - bn.y * an.x, -1.0f, 1.0f));
    if (glm::dot(an, bn) < 0.0f) angle = kPi - angle;
    world.SetRotation(angle);
  }
  const glm::vec3 tracked = world.GetWorldTrackedPoint();
  world.SetPosition(glm::vec3(drone[3]) - tracked + world.GetPosition());
  world.StopAnimations();
  return true;
}

bool vxApplication::UsesVirtualDisplay() const {
  const VRSelector* selector = m_core->GetVRSelector();
  return selector && selector->ShouldUseVirtualDisplay();
}

void vxApplication::Update(float dt) {
  if (!m_core || !m_cameraController || !m_mouseManipulator) {
    VXASSERT(m_core && m_cameraController, "vxApplication::Update needs an initialised application with a window");
    return;
  }
  m_usageReporter->Update(dt);
  // A frame that was not drawn (the window in the background, or a host that
  // skipped DrawAll) did not clear its geometry either: it must not pile up.
  if (!m_frameDrawn) ClearFrameGeometry();
  m_frameDrawn = false;

  MultiplayerClient* client = m_core->GetMultiplayerClient();
  WorldState* world = m_core->GetWorldState();
  QX::VRWorldTransform* worldTransform = m_core->GetVRWorldTransform();
  RoomManager* room = m_core->GetRoom();

  client->Update(dt);

  if (client->GetShowTCPWarning()) {
    m_core->GetHUD()->ShowWarning("Check Firewall (TCP)", 5000);
    client->SetShowTCPWarning(false);
  }

  MenuStateMachine* menus = m_core->GetMenuStateMachine();
  if (client->GetState() != m_lastMultiplayerState) {
    // Leaving a session closes the shared menu.
    if (m_lastMultiplayerState == MultiplayerClient::Connected) {
      world->Write<uint16_t>(WorldState::NARRATION_MENU_STATE, 0);
      menus->SetMenu(0);
    }
    m_lastMultiplayerState = client->GetState();
    // Tools may depend on the session.
    menus->SetToolListDirty(true);
  }
  // The presenter's menu, mirrored.
  const NarrationPlayer* narration = m_core->GetNarrationPlayer();
  if (client->GetState() == MultiplayerClient::Connected && !(narration && narration->GetState() == 2))
    menus->SetMenu(world->Read<uint16_t>(WorldState::NARRATION_MENU_STATE));

  if (client->GetUserId() != m_lastUserId) m_lastUserId = client->GetUserId();

  if (AudioScene* audio = m_core->GetAudioScene()) {
    // The viewer hears from where it looks.
    if (const QX::VRWorldTransform* viewer = m_core->GetVRWorldTransform()) {
      const glm::mat4 pose = viewer->GetWorldPoseMatrix();
      audio->SetListenerPosition(glm::vec3(pose[3]));
      audio->SetListenerOrientation(-glm::vec3(pose[2]), glm::vec3(pose[1]));
    }
    audio->Update(dt);
  }

  // Fixed for the rest of the frame.
  const int state = client->GetState();
  const bool capturing = IsCapturing();
  const bool virtualDisplay = UsesVirtualDisplay();

  worldTransform->Update(dt);

  // A headset or an open menu takes the keys; held keys are let go.
  m_cameraController->SetInputBlocked(virtualDisplay);

  Tutorial::GetInstance().Update(dt);
  m_core->GetObjectScene()->RemoveUnused();
  QX::FrameStatistics::Get().EndFrame(dt);
  TaskManager::GetInstance()->Update();
  m_cameraController->Update(dt, m_guiCapturedInput);
  if (VirtualDisplay* display = m_core->GetVirtualDisplay()) {
    display->SetMode(virtualDisplay ? 0 : 1);
    display->Update(dt);
  }
  if (Tablet* tablet = m_core->GetTablet()) tablet->Update(dt);
  m_toolchain->UpdateWristwatch();
  m_core->GetWristwatch()->Update(dt);
  if (FlipMenu* flip = m_core->GetFlipMenu()) flip->Update(dt);
  m_core->GetConfirmationPrompt()->Update(dt);

  PushStatusLines(state);
  FollowSharedProjects();
  UpdateProjects(dt);
  // After the projects: the pivot draws into the front renderer their update cleared.
  if (KeyFrameManager* keyFrames = m_core->GetKeyFrameManager()) keyFrames->Update(dt);
  // No menus yet: only a missing project or a headset keeps the mouse off.
  m_mouseManipulator->SetDisabled(!m_core->GetProject() || virtualDisplay);
  m_mouseManipulator->Update();
  // A moved mesh set is shared once.
  if (VoxelProject* current = m_core->GetCurrentProject()) {
    const std::shared_ptr<MeshSet> meshes = current->GetMeshSetPtr();
    if (meshes && meshes->GetTransformChanged()) {
      if (current->GetIsAttached()) {
        client->UpdateAttachedMeshTransform(meshes->GetTransform());
      } else {
        client->UpdateMeshTransform(meshes->GetTransform());
      }
      meshes->SetTransformChanged(false);
    }
  }
  if (ScreenSaver* saver = m_core->GetScreenSaver(); saver && saver->GetIsExhibitMode()) saver->Update(dt);
  PushLocalServerLines();
  if (state == MultiplayerClient::Connected) {
    room->PushTextline("<b>Connected to Voxenta Server:</b>");
  } else if (state == MultiplayerClient::Recording) {
    room->PushTextline("<b>Recording...</b>");
  }
  ExchangePlacements();
  if (virtualDisplay || state == MultiplayerClient::Connected) m_toolchain->Update(dt);

  if (state == MultiplayerClient::Connected) PushUserList();

  UserGeometrySync* sync = m_core->GetUserGeometrySync();
  sync->SendUserGeometry();
  sync->ApplyPeerGeometry();

  m_core->GetMenuStateMachine()->Update(dt, m_core->GetCamera());
  VoiceCmd::VoiceCommandManager* voice = m_core->GetVoiceCommandManager();
  // Speech needs someone to speak to the application: a window of its own or
  // a headset. Off-screen hosts never open the microphone.
  if (!voice->GetController() && (m_hwnd || m_core->GetVRSelector()->ShouldUseVirtualDisplay())) {
    voice->InitVoiceController();
  }
  voice->Update(dt);
  m_core->GetDroneCamera()->Update(dt);
  m_core->GetVRSelector()->Update(m_screenSizes, m_normalizedCursor, dt);
  room->Update(dt);
  if (SupplementalFileManager* files = m_core->GetSupplementalFileManager()) files->Update(dt);
  m_core->GetMonitorLaser()->Update(dt);
  if (CaptureManager* capture = m_core->GetCaptureManager()) capture->Update(dt);
  if (NarrationPlayer* player = m_core->GetNarrationPlayer()) player->Update(dt);
  if (LearningModuleState* learning = m_core->GetLearningModuleState()) learning->Update(dt);
  if (PresentationManager* presentations = m_core->GetPresentationManager()) presentations->Update();
  if (Preview* preview = m_core->GetPreview()) preview->Update(dt);
  if (Podium* podium = m_core->GetPodium()) podium->Update(dt);
  // After the podium and the studio camera have moved it.
  if (Teleprompter* teleprompter = m_core->GetTeleprompter()) teleprompter->Update(dt);
  if (ImageArc* arc = m_core->GetImageArc()) arc->Update(dt);
  if (ImageRender* images = m_core->GetImageRender()) images->Update(dt);
  if (AvatarManager* avatars = m_core->GetAvatarManager()) avatars->Update(dt);

  const std::shared_ptr<QX::VR> vr = m_core->GetVRSelector()->GetVR();
  bool keepBackEndStill = false;
  if (capturing) {
    const std::string mode = ConfigManager::GetVariable<std::string>("videoCaptureMode");
    keepBackEndStill = ConfigManager::GetVariable<bool>("useHighDataQuality") || mode == "Stereo for PC" ||
                       mode == "Stereo for Phone";
  }
  if (!keepBackEndStill) {
    vr->Update(dt);
    vr->ProcessEvents(*m_toolchain);
  }
  worldTransform->SetTrackedPoint(vr->GetHeadPosition());

  if (world->Read<uint8_t>(WorldState::IS_MIRROR_MODE_ENABLED) != 0) {
    worldTransform->SetPosition(GetRoomFocusPoint() - worldTransform->GetEyePoint());
    worldTransform->SetRotation(0.0f);
  }

  m_core->GetConfettiManager()->Update(dt);
  FollowDroneCamera();
  FollowTrackingMode(vr->GetTrackingSpace());

  if (!capturing && !IsNarrationRestoringState()) world->SetDirty(false);
  if (S3Handler* storage = m_core->GetS3Handler()) storage->Update();

  // Launch requests that other programs sent since the last frame, then the
  // pending room join and the pending shared link.
  DDEHandler::ProcessRequests();
  DDEHandler* dde = m_core->GetDDEHandler();
  dde->CheckForPrivateServerLaunch();
  dde->CheckForCorvaneLaunch();
}

void vxApplication::PushStatusLines(int state) {
  RoomManager* room = m_core->GetRoom();
  const bool demo = ConfigManager::GetVariable<bool>("demoMode");
  static const char* const kDemoLines[] = {
      "<b><c#FF3333FF>Demo Mode</c></b>",
      "<c#FF4444FF>No annotations will save.</c>",
      "<c#FF4444FF>Press the <b>O</b> key on your keyboard to exit demo mode.</c>",
  };
  if (m_core->GetProject()) {
    if (demo) {
      for (const char* line : kDemoLines) room->PushTextline("%s", line);
      room->PushTextline("<n>");
    }
  } else if (state != MultiplayerClient::Connected) {
    room->PushTextline("<b>Welcome to Voxenta!</b>");
    if (demo) {
      room->PushTextline("<n>");
      for (const char* line : kDemoLines) room->PushTextline("%s", line);
    }
    room->PushTextline("<n>");
    room->PushTextline(
        "Press the menu button to open the Project Menu.<n>In 2D mode, the keyboard menu button is the <b>CTRL</b> "
        "button.");
    room->PushTextline(
        "Launch VR mode at the bottom-right corner of this screen,<n>or move around with the <b>WASD</b> or "
        "<b>Arrow</b> keys and mouse. ");
  }
}

void vxApplication::PushLocalServerLines() {
  MultiplayerServer* server = m_core->GetLocalServer();
  if (!server || !server->IsRunning()) return;
  RoomManager* room = m_core->GetRoom();
  room->PushTextline("<b>Running server: %s</b>", server->GetServerName().c_str());
  room->PushTextline("Users:");
  for (const MultiplayerServer::ClientInfo& client : server->GetClientInfo()) {
    room->PushTextline("%s:%d \t loss: %d%% \t %s", ip2str(client.ip).c_str(), int(client.port), int(client.loss),
                       client.name.c_str());
  }
}

void vxApplication::UpdateProjects(float dt) {
  BaseProject* main = m_core->GetProject();
  if (!main) return;
  main->Update(dt);
  if (BaseProject* attached = m_core->GetAttachedProject()) attached->Update(dt);
}

// A changed local placement is sent; a shared one is taken when the session
// changed it. A shared placement that no placement can be made of (a NaN, a
// singular rotation and scale part) is overwritten by ours for the main
// project and refused by the attached one's placement; the all-zero one is
// a closed project's and left alone.
void vxApplication::ExchangePlacements() {
  MultiplayerClient* client = m_core->GetMultiplayerClient();
  const WorldState& world = *m_core->GetWorldState();
  struct Row {
    BaseProject* project;
    size_t offset;
    bool repair;
    void (MultiplayerClient::*send)(const glm::mat4&);
  };
  const Row rows[] = {
      {m_core->GetProject(), WorldState::PROJECT_TRANSFORMATION, true, &MultiplayerClient::UpdateProjectTransform},
      {m_core->GetAttachedProject(), WorldState::ATTACHED_PROJECT_TRANSFORMATION, false,
       &MultiplayerClient::UpdateAttachedProjectTransform},
  };
  for (const Row& row : rows) {
    ITransformation* placement = row.project ? row.project->GetTransformation() : nullptr;
    if (!placement) continue;
    const glm::mat4 shared = world.Read<glm::mat4>(row.offset);
    const bool broken = shared != glm::mat4(0.0f) && UserCoordinateFrameTransformation::IsDegenerate(shared);
    if (row.project->GetIsTransformationDirty() || (row.repair && broken)) {
      (client->*row.send)(placement->GetTransform());
      row.project->SetIsTransformationDirty(false);
    } else if (world.IsDirty() && shared != glm::mat4(0.0f)) {
      placement->SetTransform(shared);
    }
  }
}

void vxApplication::PushUserList() {
  MultiplayerClient* client = m_core->GetMultiplayerClient();
  const WorldState* world = m_core->GetWorldState();
  std::vector<std::string> names;
  try {
    world->GetLargeRecordStore().ReadStringList(StateSync::LargeRecordStore::USER_NAMES, names);
  } catch (const std::exception& error) {
    // Names a peer sent in a broken form are left out, not trusted.
    names.clear();
  }
  const uint32_t slots = client->GetClientSlots();
  for (int slot = 0; slot < WorldState::kUserSlots; ++slot) {
    if ((slots & (1u << slot)) == 0) continue;
    uint32_t color = 0;
    std::string name;
    if (slot == client->GetUserId()) {
      color = static_cast<uint32_t>(ConfigManager::GetVariable<int>("avatarColorARGB"));
      name = ConfigManager::GetVariable<std::string>("avatarName");
    } else {
      color = world->Read<uint32_t>(WorldState::USER_COLORS + 4 * static_cast<size_t>(slot));
      if (static_cast<size_t>(slot) < names.size()) name = names[static_cast<size_t>(slot)];
    }
    name = FirstCharacters(name, kListedNameCharacters);
    m_core->GetRoom()->PushTextline("<b><c#%s>%s </c></b>", ColorToHexString(color).c_str(), name.c_str());
  }
}

void vxApplication::FollowDroneCamera() {
  const glm::mat4 drone = m_core->GetWorldState()->Read<glm::mat4>(WorldState::DRONE_CAMERA_TRANSFORM);
  if (drone != glm::mat4(1.0f) && drone != m_lastDroneCameraTransform && ConfigManager::GetVariable<bool>("demoMode")) {
    GuideToDrone(drone, *m_core->GetVRWorldTransform());
  }
  m_lastDroneCameraTransform = drone;
}

void vxApplication::FollowTrackingMode(int mode) {
  if (mode == s_lastTrackingMode) return;
  // Standing, the user walks; seated or uncalibrated, the keys move the view.
  m_cameraController->SetMovementLocked(mode == QX::VR::Standing);
  m_cameraController->ApplyPose();
  s_lastTrackingMode = mode;
}
