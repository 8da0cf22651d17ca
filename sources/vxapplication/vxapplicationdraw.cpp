// vxApplication::DrawAll and the scene pass NonGUIDraw, as ordered lists of
// steps, and the view setters they use. Managers that this build does not
// have yet have no step; a manager's step goes in at its place in the list.
#include <epoxy/gl.h>

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "audio/audioscene.h"
#include "avatarmanager/avatarmanager.h"
#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/screensaver.h"
#include "foundation/drawingmanager/drawingmanager.h"
#include "foundation/meshset/meshset.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/primativemeshrenderer.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "narration/teleprompter.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcameracontroller.h"
#include "qxframework/qxcommon/platformutils.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxscene/postprocessfilters.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvr/qxvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "virtualdisplay/virtualdisplay.h"
#include "toolchain/toolchain.h"
#include "vrscene/dronecamera.h"
#include "vrscene/flipmenu.h"
#include "vrscene/hud.h"
#include "vrscene/monitorlaser.h"
#include "vrscene/podium.h"
#include "vrscene/roommanager.h"
#include "vrscene/tablet.h"
#include "vrscene/vrselector.h"
#include "vrscene/wristwatch.h"
#include "vxapplication/vxapplication.h"

namespace {

using StateSync::WorldState;

// The other users of a session (or the narrator of a playing narration):
// their avatar models where loaded, else the simple heads; seated at the
// table in mirror mode.
void DrawOtherUsers(Core& core, QX::Camera& camera, const glm::vec3& viewer) {
  const WorldState& world = *core.GetWorldState();
  const MultiplayerClient& client = *core.GetMultiplayerClient();
  NarrationPlayer* narration = core.GetNarrationPlayer();
  const int narrationState = narration ? narration->GetState() : 0;
  const bool narrationShown = narrationState == 2 || narrationState == 3;
  const int localId = client.GetUserId();
  const uint32_t slots = client.GetClientSlots();
  const bool mirror = world.Read<uint8_t>(WorldState::IS_MIRROR_MODE_ENABLED) != 0;
  AvatarManager* avatars = core.GetAvatarManager();
  GeometryRenderer* geometry = core.GetGeometryRenderer();
  const glm::mat4 upright = glm::rotate(glm::mat4(1.0f), glm::half_pi<float>(), glm::vec3(1.0f, 0.0f, 0.0f));
  for (int i = 0; i < WorldState::kUserSlots; ++i) {
    const bool shown = (narrationShown && i == 0) || (i != localId && (slots & (1u << i)) != 0);
    if (!shown) continue;
    if (mirror && i > 10) break;
    const size_t slot = static_cast<size_t>(i);
    glm::mat4 head = world.Read<glm::mat4>(WorldState::HEAD_TRANSFORM + 64 * slot);
    const glm::vec3 position(head[3]);
    const float distance = glm::distance(position, viewer);
    const float facing = glm::dot(viewer - position, glm::vec3(head[2]));
    const bool face = (facing < 0.0f && distance > 0.3f) || mirror;
    if (distance < 0.5f && !mirror) continue;
    const AudioScene* audio = core.GetAudioScene();
    const float mouth = audio ? static_cast<float>(audio->GetUserAmplitude(i)) / 16384.0f : 0.0f;
    if (mirror) {
      head[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
      head = glm::mat4_cast(glm::slerp(glm::quat_cast(head), glm::quat_cast(upright), 0.9f));
      GetSeatTransform(head, i, localId, core.GetRoom());
    }
    const int expression = world.Read<uint8_t>(WorldState::INACTIVE_USERS + slot) != 0
                               ? static_cast<int>(Avatar::EyesClosed)
                               : static_cast<int>(world.Read<uint8_t>(WorldState::USER_EMOTIONS + slot));
    const uint32_t argb = world.Read<uint32_t>(WorldState::USER_COLORS + 4 * slot);
    const glm::ivec3 color((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF);
    if (avatars && avatars->HasUserAvatar(i)) {
      avatars->Draw(&camera, i, head, mouth, static_cast<Avatar::Emotion>(expression));
      if (expression == Avatar::Party) geometry->DrawAvatarHat(color, head);
    } else {
      geometry->DrawAvatar(color, head, mouth, face, expression);
    }
  }
}

// The own avatar model as user -1 where the studio camera asks for it (its
// simple head is drawn by the camera itself).
void DrawOwnAvatar(Core& core, QX::Camera& camera) {
  const DroneCamera* drone = core.GetDroneCamera();
  AvatarManager* avatars = core.GetAvatarManager();
  if (!drone || !avatars || !drone->GetShouldDrawAvatarMesh()) return;
  const QX::VRWorldTransform& world = *core.GetVRWorldTransform();
  glm::mat4 head = glm::mat4(glm::mat3(world.GetWorldPoseMatrix()));
  head[3] = glm::vec4(world.GetWorldTrackedPoint(), 1.0f);
  const int expression = ConfigManager::GetVariable<int>("avatarEmotion");
  avatars->Draw(&camera, -1, head, drone->GetAvatarMouthOpen(), static_cast<Avatar::Emotion>(expression));
  if (expression == Avatar::Party) {
    const auto argb = static_cast<uint32_t>(ConfigManager::GetVariable<int>("avatarColorARGB"));
    core.GetGeometryRenderer()->DrawAvatarHat(glm::ivec3((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF), head);
  }
}

// The fixed camera of headset captures and of a loading volume.
const glm::vec3 kFixedCameraUp(0.0f, 0.0f, 1.0f);
const glm::vec3 kFixedCameraDirection(0.0f, 1.0f, 0.0f);
const glm::vec3 kFixedCameraPosition(0.0f, 1.5f, 2.0f);

// The monitor view's eye pose: a rotation that carries only the camera's
// pitch, so the desktop view looks along +Y of tracking space tilted up or
// down as the camera is.
glm::mat4 PitchOnlyPose(const glm::vec3& direction) {
  const float h = std::sqrt(direction.x * direction.x + direction.y * direction.y);
  const glm::mat4 pitch(glm::vec4(0.0f, -1.0f, 0.0f, 0.0f), glm::vec4(-direction.z, 0.0f, h, 0.0f),
                        glm::vec4(-h, 0.0f, -direction.z, 0.0f), glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  return glm::rotate(glm::mat4(1.0f), 1.570796f, glm::vec3(0.0f, 0.0f, 1.0f)) * pitch;
}

void SetFixedCamera(QX::Camera& camera) {
  camera.SetUpVector(kFixedCameraUp);
  camera.SetDirection(kFixedCameraDirection);
  camera.SetPosition(kFixedCameraPosition);
}

}  // namespace

const glm::vec3 vxApplication::s_defaultCameraDirection(0.0f, 1.0f, 0.0f);
const glm::vec3 vxApplication::s_defaultWorldPosition(0.0f, -1.5f, 1.5f);

float vxApplication::PixelsPerRadian(int rows, float fovDegrees) {
  // A view that is no view counts as the monitor's 60 degrees.
  const float radians = fovDegrees > 0.0f && fovDegrees < 180.0f ? glm::radians(fovDegrees) : glm::radians(60.0f);
  return static_cast<float>(rows) / radians;
}

void vxApplication::SetScreenViewportSize(const QX::ScreenBufferSizes& sizes) {
  m_screenSizes = sizes;
  if (DroneCamera* drone = m_core ? m_core->GetDroneCamera() : nullptr) drone->SetCaptureSize(sizes);
}

void vxApplication::SetVRViewportSize(const QX::ScreenBufferSizes& sizes) {
  m_vrSizes = sizes;
  if (MenuStateMachine* menus = m_core ? m_core->GetMenuStateMachine() : nullptr) menus->SetVRViewportSize(sizes);
}

void vxApplication::SetFOV(float left, float right, float up, float down) {
  QX::Camera* camera = m_core->GetCamera();
  camera->SetFOV(left, right, up, down);
  const float radians = std::atan(up) + std::atan(down);
  // A frustum without height has no pixel density; the old one stays.
  if (radians > 0.0f && std::isfinite(radians)) {
    camera->SetPixelsPerRadian(static_cast<float>(m_vrSizes.m_framebufferHeight) / radians);
  }
}

void vxApplication::SetCameraTransformation(const glm::vec3& position, const glm::vec3& direction) {
  m_cameraTransformationSet = true;
  m_core->GetCamera()->SetDirection(direction);
  // Looking straight up or down gives no heading: the world keeps its own.
  if (direction.x != 0.0f || direction.y != 0.0f) {
    m_core->GetVRWorldTransform()->SetRotation(std::atan2(direction.y, direction.x));
  }
  m_core->GetVRWorldTransform()->SetPosition(position);
}

void vxApplication::SetCameraTransformation(const glm::vec3& position, const glm::quat& rotation) {
  SetCameraTransformation(position, rotation * glm::vec3(0.0f, 0.0f, -1.0f));
}

void vxApplication::ResetCameraTransformation() {
  m_cameraTransformationSet = false;
  if (UsesVirtualDisplay()) return;
  m_core->GetCamera()->SetDirection(s_defaultCameraDirection);
  m_core->GetVRWorldTransform()->SetRotation(std::atan2(s_defaultCameraDirection.y, s_defaultCameraDirection.x));
  m_core->GetVRWorldTransform()->SetPosition(s_defaultWorldPosition);
}

void vxApplication::SendOctreeTabRefresh() {
  QX::BasicEvents::GUIAction refresh;
  refresh.action = "button_octreeTab";
  refresh.argument = "refresh";
  m_core->GetEventManager()->SendEvent(refresh, 1);
}

void vxApplication::ToggleVisibleRoom() {
  RoomManager* room = m_core->GetRoom();
  const int state = room->GetRoomVisibleState() == 0 ? 1 : 0;
  room->SetRoomVisibleState(state);
  m_core->GetMultiplayerClient()->UpdateIsRoomOn(state);
  SendOctreeTabRefresh();
}

void vxApplication::PreDrawGUI() {
  glDisable(GL_CULL_FACE);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
  glDisable(GL_DEPTH_TEST);
  m_core->GetMenuStateMachine()->PreDrawGUI();
  m_core->GetMenuStateMachine()->PreDrawPresenterGUI();
  if (HUD* hud = m_core->GetHUD()) hud->PreDrawGUI();
  if (Tablet* tablet = m_core->GetTablet()) tablet->PreDrawGUI();
  if (Teleprompter* teleprompter = m_core->GetTeleprompter()) teleprompter->PreDrawGUI();
  QX::CheckGLError(true);
}

void vxApplication::DrawGUI(bool handleMenus, bool displays) {
  glEnable(GL_FRAMEBUFFER_SRGB);
  // The local menus: not in capture renders.
  if (handleMenus) m_core->GetMenuStateMachine()->DrawGUI(m_core->GetCamera());
  // The other users' menus.
  if (displays) m_core->GetMenuStateMachine()->DrawPresenterGUI(m_core->GetCamera());
  glEnable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  glEnable(GL_DEPTH_TEST);
  QX::CheckGLError(true);
}

void vxApplication::DrawDebugGUI() {
  glEnable(GL_FRAMEBUFFER_SRGB);
  m_guiCapturedInput = false;
  QX::CheckGLError(true);
}

void vxApplication::DrawPostProcessing(bool /*unused*/) {
  if (!m_postProcessFilters) return;
  m_postProcessFilters->UpdateFromConfig();
  if (!m_postProcessFilters->IsAnyEnabled()) return;
  GLint previous = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous);
  m_postProcessFBO.BindForDrawing();
  m_postProcessFBO.Resize(m_vrSizes.m_windowWidth, m_vrSizes.m_windowHeight);
  const int w = m_vrSizes.m_framebufferWidth;
  const int h = m_vrSizes.m_framebufferHeight;
  glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  m_postProcessFilters->SetTextureSize(
      glm::vec2(static_cast<float>(m_vrSizes.m_windowWidth), static_cast<float>(m_vrSizes.m_windowHeight)));
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
  m_postProcessFBO.BindColorTexture(0);
  m_postProcessFilters->Draw();
  QX::CheckGLError(true);
}

void vxApplication::DrawMonitorOnly() {
  glViewport(0, 0, m_screenSizes.m_framebufferWidth, m_screenSizes.m_framebufferHeight);
  glDisable(GL_CULL_FACE);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_DEPTH_TEST);
  TextEngine& text = TextEngine::GetInstance();
  text.SetViewportSize(glm::ivec2(m_screenSizes.m_framebufferWidth, m_screenSizes.m_framebufferHeight));
  text.SetDPI(VRSelector::kMonitorDPI, VRSelector::kMonitorDPI);
  m_core->GetVRSelector()->Draw();
  QX::CheckGLError(true);
}

void vxApplication::ClearFrameGeometry() {
  m_core->GetGeometryRenderer()->Clear(false);
  if (PrimativeMeshRenderer* spheres = m_core->GetInstancedMeshRenderer()) spheres->ClearInstances();
  for (BaseProject* project : {m_core->GetProject(), m_core->GetAttachedProject()}) {
    if (VoxelProject* volume = BaseProject::ToVoxelProject(project)) volume->ResetDataSliceRenderer();
    if (DrawingManager* drawings = project ? project->GetDrawingManager() : nullptr) drawings->ClearGeometry();
  }
}

void vxApplication::DrawAll() {
  if (!m_core || !m_cameraController) {
    VXASSERT(m_core && m_cameraController, "vxApplication::DrawAll needs an initialised application with a window");
    return;
  }
  const bool virtualDisplay = UsesVirtualDisplay();

  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, m_screenSizes.m_framebufferWidth, m_screenSizes.m_framebufferHeight);
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

  PreDrawGUI();
  // A picture asked for off-screen is taken before the frame's own views.
  if (CaptureManager* capture = m_core->GetCaptureManager()) capture->DoOffScreenRender(this);
  // The HUD's planes join the scene geometry after the capture, so pictures leave them out.
  if (HUD* hud = m_core->GetHUD()) hud->Draw();

  // Nothing more is drawn; the next Update drops what this frame queued.
  if (m_iconified && !virtualDisplay) return;

  const std::shared_ptr<QX::VR> vr = m_core->GetVRSelector()->GetVR();
  vr->SetWindowSize(m_screenSizes);

  // The patch images do not depend on the eye: rendered once, shown in every
  // eye by the projects' slice renderers, cleared after the eyes.
  if (m_core->GetProject()) {
    for (BaseProject* project : {m_core->GetProject(), m_core->GetAttachedProject()}) {
      if (VoxelProject* volume = BaseProject::ToVoxelProject(project)) volume->GetOctree()->RenderOrthogonalPatches();
    }
  }

  QX::VRWorldTransform* world = m_core->GetVRWorldTransform();
  QX::Camera* camera = m_core->GetCamera();
  const bool msaa = ConfigManager::GetVariable<bool>("MSAA");
  const int eyes = vr->GetEyeCount();
  for (int eye = 0; eye < eyes; ++eye) {
    QX::VR::EyeInfo info;
    vr->BeginEye(eye, info);
    SetVRViewportSize(QX::ScreenBufferSizes{info.width, info.height, info.width, info.height});
    SetFOV(info.tanLeft, info.tanRight, info.tanUp, info.tanDown);
    vr->RefreshSettings();
    if (!virtualDisplay) info.eyePose = PitchOnlyPose(camera->GetDirection());
    world->SetPoseMatrix(info.eyePose);
    world->SetEyePoint(info.eyePosition);
    const uint32_t depthTexture = vr->GetEyeDepthTexture(eye);
    vr->BindRenderTarget();
    NonGUIDraw(static_cast<int>(depthTexture), vr->IsMultisampled(), true, false, false, 60.0f);
    if (eye % 2 == 0) {
      m_core->GetMonitorLaser()->SetLeftEyeProjection(camera->GetProjectionMatrix());
    } else {
      m_core->GetMonitorLaser()->SetRightEyeProjection(camera->GetProjectionMatrix());
    }
    if (msaa) {
      vr->EndEyeScaled(eye, 16);
    } else {
      vr->EndEye(eye);
    }
  }

  const glm::mat4 head = glm::translate(glm::mat4(1.0f), world->GetWorldTrackedPoint()) * world->GetWorldPoseMatrix();
  m_core->GetMultiplayerClient()->UpdateHeadTransform(head);

  // The studio camera's view takes the window; the headset gives no mirror then.
  const bool droneShown = m_core->GetDroneCamera()->GetIsDroneEnabled() && !IsCapturing();
  vr->Present(droneShown ? QX::ScreenBufferSizes{0, 0, 0, 0} : m_screenSizes);

  // Both eyes drew the same primitives; the next frame starts empty.
  ClearFrameGeometry();
  m_frameDrawn = true;

  if (!m_iconified) DrawMonitorOnly();
  // A receiver that takes the finished on-screen image gets it now.
  if (CaptureManager* capture = m_core->GetCaptureManager()) capture->OnScreenRenderDone(this);

  glEnable(GL_FRAMEBUFFER_SRGB);
  m_guiCapturedInput = false;
  QX::CheckGLError(true);
  QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
}

// The volumes blend over what is behind them: with two projects the one
// farther from the viewer goes first (the main one at equal distance).
void vxApplication::DrawVolumes(int framebuffer, bool multisampled, QX::Camera* camera, bool skip) {
  BaseProject* main = m_core->GetProject();
  if (!main || skip) return;
  BaseProject* attached = m_core->GetAttachedProject();
  if (!attached) {
    main->OnNonUIRender(framebuffer, multisampled, camera);
    return;
  }
  const glm::vec3 viewer = m_core->GetVRWorldTransform()->GetWorldPosePosition();
  auto distance = [&viewer](BaseProject* project) {
    ITransformation* placement = project->GetTransformation();
    return placement ? glm::distance(placement->GetPosition(), viewer) : 0.0f;
  };
  BaseProject* first = distance(attached) > distance(main) ? attached : main;
  BaseProject* second = first == main ? attached : main;
  first->OnNonUIRender(framebuffer, multisampled, camera);
  second->OnNonUIRender(framebuffer, multisampled, camera);
}

void vxApplication::NonGUIDraw(int framebuffer, bool multisampled, bool /*unused*/, bool offscreen,
                               bool captureRender, float fov) {
  if (multisampled) {
    glEnable(GL_MULTISAMPLE);
  } else {
    glDisable(GL_MULTISAMPLE);
  }

  const bool capturing = IsCapturing();
  const bool narrationPlaying = IsNarrationPlaying();
  const bool virtualDisplay = UsesVirtualDisplay();
  const int state = m_core->GetMultiplayerClient()->GetState();

  glViewport(0, 0, m_vrSizes.m_framebufferWidth, m_vrSizes.m_framebufferHeight);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glEnable(GL_FRAMEBUFFER_SRGB);
  glDepthFunc(GL_LEQUAL);
  glDepthMask(GL_TRUE);
  glEnable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glEnable(GL_CULL_FACE);
  glCullFace(GL_BACK);

  // The camera for the kind of view.
  QX::Camera* camera = m_core->GetCamera();
  const ScreenSaver* saver = m_core->GetScreenSaver();
  const bool screenSaverOn = saver && saver->GetIsScreenSaverOn();
  if (virtualDisplay && !captureRender && !offscreen && !screenSaverOn) {
    if (capturing) SetFixedCamera(*camera);
    m_cameraController->ApplyPose();
  } else {
    if (!offscreen || captureRender) camera->SetUpVector(kFixedCameraUp);
    if (!(narrationPlaying && capturing)) {
      m_smoothedHeadPosition = glm::vec3(0.0f);
      m_smoothedHeadTransform = glm::mat4(1.0f);
    }
    const int height = m_vrSizes.m_framebufferHeight;
    const float aspect =
        height > 0 ? static_cast<float>(m_vrSizes.m_framebufferWidth) / static_cast<float>(height) : 1.0f;
    camera->SetPerspective(fov, aspect);
    camera->SetPixelsPerRadian(PixelsPerRadian(height, fov));
  }
  camera->UpdateProjection();

  // The room and the skybox: the shared ones in a session, else the local ones.
  int skybox = 0;
  if (state == MultiplayerClient::Connected) {
    const WorldState& world = *m_core->GetWorldState();
    m_core->GetRoom()->SetRoomVisibleState(world.Read<uint8_t>(WorldState::IS_ROOM_ON));
    const int shared = world.Read<int32_t>(WorldState::SKYBOX_ID);
    const bool keepFloorAndTV = shared / 8 != 0;
    skybox = shared ^ (keepFloorAndTV ? 8 : 0);
  } else {
    skybox = ConfigManager::GetVariable<int>("skyboxID");
  }
  if (state != MultiplayerClient::Recording && skybox != m_lastSkyboxId) SendOctreeTabRefresh();
  m_lastSkyboxId = skybox;
  m_renderQueue->DrawSkybox(*camera, skybox);

  // The meeting room, its tables and its chairs.
  if (RoomManager* room = m_core->GetRoom()) {
    if (QX::SceneNode* node = room->GetNode()) m_renderQueue->AddNode(*node);
    for (QX::SceneNode* table : {room->GetTable(), room->GetRoundTable()})
      if (table && table->m_visible) m_renderQueue->AddNode(*table);
    m_renderQueue->Draw(*camera);
    room->RenderNodes(*m_renderQueue);
  }

  // The podium in the headset; its resume button while a narration is paused.
  if (Podium* podium = m_core->GetPodium(); podium && virtualDisplay && !capturing) {
    if (podium->GetIsShown()) podium->Draw(*m_renderQueue);
    QX::SceneNode* resume = podium->GetPlayButtonModel();
    const NarrationPlayer* player = m_core->GetNarrationPlayer();
    if (resume && resume->m_visible && player && player->GetState() == NarrationPlayer::Paused) {
      m_renderQueue->AddNode(*resume);
      m_renderQueue->Draw(*camera);
    }
  }

  if (m_toolchain) m_toolchain->Draw(*camera);
  // The watch is worn while a left controller exists.
  Wristwatch* watch = m_core->GetWristwatch();
  if (watch && m_toolchain && m_toolchain->GetLeftController() && !(capturing && narrationPlaying)) watch->Draw();
  if (FlipMenu* flip = m_core->GetFlipMenu(); flip && !(capturing && narrationPlaying)) flip->Draw(*m_renderQueue);
  if (Tablet* tablet = m_core->GetTablet()) tablet->Draw();

  // Avatars and overlays, unless key frames are captured in the first person.
  const bool narrationShown = narrationPlaying || (m_core->GetNarrationPlayer() &&
                                                   m_core->GetNarrationPlayer()->GetState() == 3);
  if ((state == MultiplayerClient::Connected || state == MultiplayerClient::Paused || narrationShown) &&
      !capturing) {
    const glm::vec3 viewer =
        captureRender ? camera->GetPosition() : m_core->GetVRWorldTransform()->GetWorldTrackedPoint();
    DrawOtherUsers(*m_core, *camera, viewer);
  }
  // The user's own avatar model, for the studio camera to film: in its
  // off-screen pictures, never in the user's own eyes.
  if (offscreen && !(capturing && narrationPlaying)) DrawOwnAvatar(*m_core, *camera);
  m_core->GetGeometryRenderer()->Draw(camera);
  for (BaseProject* project : {m_core->GetProject(), m_core->GetAttachedProject()}) {
    if (DrawingManager* drawings = project ? project->GetDrawingManager() : nullptr) drawings->Draw(*camera);
  }

  if (!offscreen && !captureRender) DrawPostProcessing(false);

  DrawGUI(!captureRender, true);
  glDepthRange(0.0, 0.0);
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  // The open menu into the depth buffer at the near plane: nothing drawn
  // later covers it.
  if (VirtualDisplay* display = m_core->GetVirtualDisplay();
      display && !captureRender && m_core->GetMenuStateMachine()->IsTopMenuOpen())
    display->Draw(camera, true);
  glDepthRange(0.0, 1.0);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

  // The instanced spheres show through everything drawn so far.
  if (PrimativeMeshRenderer* spheres = m_core->GetInstancedMeshRenderer()) {
    glDisable(GL_DEPTH_TEST);
    spheres->NonGUIDraw(*m_renderQueue);
    glEnable(GL_DEPTH_TEST);
  }

  // Outlines of the selected meshes, before any project draws itself.
  for (VoxelProject* project : {m_core->GetCurrentProject(), BaseProject::ToVoxelProject(m_core->GetAttachedProject())}) {
    if (project && project->GetMeshSetPtr()) project->GetMeshSetPtr()->DrawHighlighted(camera);
  }

  // The show's volumes are streamed for a fixed head, not for the idle headset.
  if (screenSaverOn) {
    for (BaseProject* project : {m_core->GetProject(), m_core->GetAttachedProject()}) {
      if (VoxelProject* volume = BaseProject::ToVoxelProject(project)) volume->GetOctree()->SetUseFakeHeadPosition(true);
    }
  }
  DrawVolumes(framebuffer, multisampled, camera, capturing && !captureRender);
  // The menus stay out of the picture a starting recording takes as its thumbnail.
  const NarrationPlayer* narration = m_core->GetNarrationPlayer();
  if (!(narration && narration->InterfacesShouldHide())) m_core->GetMenuStateMachine()->DrawScene(camera);

  QX::CheckGLError(true);
}
