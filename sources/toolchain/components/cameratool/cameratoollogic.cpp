/*
 * Turns a trigger press and release into a picture and carries it through preview, prompt and
 * storage. The button handlers mostly set flags, and Update reads them each frame to draw the
 * viewfinder, install a receiver, wait for its frame, upload it and show it. The receiver's
 * callback writes into a Delivery that Update polls; the prompt's callbacks then save, discard or
 * share the picture. One static flag makes both hands share a single undecided picture. Initialise
 * must run first, since it builds the callbacks and frustum corners used later.
 */
#include "toolchain/components/cameratool/cameratoollogic.h"

#include <epoxy/gl.h>

#include <string>
#include <utility>

#include <glm/gtc/matrix_transform.hpp>

#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/cardmanager.h"
#include "foundation/roimanager/roimanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/tool.h"
#include "vrscene/confirmationprompt.h"
#include "vrscene/hud.h"
#include "vrscene/roommanager.h"
#include "vrscene/vrselector.h"

// Update raises this while a picture is undecided; MarkDecided and the destructor lower it. While
// it is up, a trigger press on either hand takes no picture.
bool CameraToolLogic::s_pictureAwaitingDecision = false;

namespace {

const glm::ivec4 kPanelColor(255, 255, 255, 255);

void ShowHudMessage(Core* core, const std::string& text, int durationMs) {
  if (HUD* hud = core ? core->GetHUD() : nullptr) hud->ShowMessage(text, durationMs);
}

}  // namespace

CameraToolLogic::CameraToolLogic(Tool* tool) : ToolComponent(tool) {}

// The shared flag is lowered only if this instance holds the waiting picture; otherwise removing
// one hand's tool would unblock a picture that the other hand still has to decide.
CameraToolLogic::~CameraToolLogic() {
  *m_alive = false;
  // A picture of this hand that still waits must not block the other hand.
  if (m_captureRequested && !m_decisionMade && m_previewReady) s_pictureAwaitingDecision = false;
}

std::size_t CameraToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

void CameraToolLogic::Initialise(const pugi::xml_node&) {
  m_captureRequested = false;
  m_armed = false;
  m_captureStartPending = false;
  m_previewReady = false;
  m_decisionMade = true;
  m_flashTimer = 0.0f;
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_flashTexture = textures.GetTexture("cameraFlash.pvr", false);
  m_tvIconTexture = textures.GetTexture("tvIcon.pvr", true);
  // The order is a bit code: bit 0 of the index picks x, bit 1 y and bit 2 z. Index 5 is binary
  // 101, hence (1, -1, 1). Corners k and k + 4 differ only in depth, which DrawViewfinder relies
  // on for its long edges.
  m_frustumCorners = {glm::vec3(-1, -1, -1), glm::vec3(1, -1, -1), glm::vec3(-1, 1, -1), glm::vec3(1, 1, -1),
                      glm::vec3(-1, -1, 1),  glm::vec3(1, -1, 1),  glm::vec3(-1, 1, 1),  glm::vec3(1, 1, 1)};
  m_inverseViewfinderProjection = glm::inverse(glm::perspective(glm::radians(60.0f), 1.6f, 0.07f, 100.0f));
  // The prompt may outlive this component: the callbacks check it is alive.
  const std::weak_ptr<bool> alive = m_alive;
  m_saveCallback = [this, alive] {
    if (!alive.expired()) SavePicture();
  };
  m_discardCallback = [this, alive] {
    if (!alive.expired()) DiscardPicture();
  };
  m_showOnTvCallback = [this, alive] {
    if (!alive.expired()) ShowPictureOnTv();
  };
}

// Returns true when the press is used up. An active prompt makes it return false, a picture
// waiting on either hand answers with a message, and otherwise the tool arms itself and forgets
// its previous capture.
bool CameraToolLogic::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button != kTrigger) return false;
  Core* core = GetTool()->GetCore();
  ConfirmationPrompt* prompt = core ? core->GetConfirmationPrompt() : nullptr;
  if (prompt && prompt->IsActive()) return false;
  if (s_pictureAwaitingDecision) {
    ShowHudMessage(core, "Picture already taken with other camera hand", 2000);
    return true;
  }
  // A capture of this hand still under way is given up: its boxes come back
  // and its receiver, when still installed, renders nothing more.
  if (m_captureRequested && !m_previewReady && !m_decisionMade) {
    ShowRoiBoxes(true);
    CaptureManager* capture = core ? core->GetCaptureManager() : nullptr;
    // Without the comparison this could remove a receiver that someone else has installed since.
    if (capture && m_receiver && capture->GetCaptureReceiver() == m_receiver) capture->SetReciever(nullptr);
    m_receiver.reset();
    m_delivery.reset();
  }
  m_captureRequested = false;
  m_armed = true;
  m_previewReady = false;
  m_captureStartPending = false;
  if (ConfigManager::GetVariable<bool>("useHighDataQuality")) {
    if (HUD* hud = core ? core->GetHUD() : nullptr)
      hud->ShowFadingMessage("<b>High-Res Capture:</b>\nThis may take a while!", 1500, 0.00025f);
  }
  return true;
}

bool CameraToolLogic::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  Core* core = GetTool()->GetCore();
  ConfirmationPrompt* prompt = core ? core->GetConfirmationPrompt() : nullptr;
  const bool promptActive = prompt && prompt->IsActive();
  if (button == kGrip) {
    if (!promptActive) return false;
    prompt->SetActive(false);
    return true;
  }
  if (button != kTrigger || promptActive || s_pictureAwaitingDecision) return false;
  return Release(controller);
}

// Update installs the receiver afterwards. The boxes are hidden here, before the frame is
// rendered, and come back when a picture arrives, in AbandonCapture or on a new press.
bool CameraToolLogic::Release(const QX::VR::IControllerPtr& controller) {
  // Only a press of this tool arms it: a release alone (the press went to
  // the prompt) takes no picture.
  if (!m_armed) return false;
  if (controller) controller->TriggerHaptic(2.0f, 0);
  m_captureRequested = true;
  m_armed = false;
  m_captureStartPending = true;
  m_decisionMade = false;
  ShowRoiBoxes(false);
  return true;
}

void CameraToolLogic::ShowRoiBoxes(bool show) {
  Core* core = GetTool()->GetCore();
  if (!core) return;
  if (VoxelProject* main = BaseProject::ToVoxelProject(core->GetProject())) {
    if (ROIManager* roi = main->GetROIManager()) roi->SetDrawBoundingBox(show);
  }
  if (BaseProject* attached = core->GetAttachedProject()) {
    if (ROIManager* roi = attached->GetROIManager()) roi->SetDrawBoundingBox(show);
  }
}

// The order of the tests selects the stage: armed, start, wait, then undecided picture. The first
// three return early, so a capture spans several updates: one installs the receiver, a later one
// uploads the picture and the next opens the prompt.
void CameraToolLogic::Update(float dt) {
  Core* core = GetTool()->GetCore();
  if (!core) return;
  const QX::VR::IControllerPtr& controller = GetTool()->GetController();

  VRSelector* selector = core->GetVRSelector();
  // With a virtual display the trigger is also polled, so an armed tool fires even if no release
  // event came. The tests mirror OnRelease, and whichever path comes first clears m_armed, so the
  // other does nothing. A missing button counts as released.
  if (selector && selector->ShouldUseVirtualDisplay() && controller && m_armed) {
    const std::vector<int>& buttons = controller->GetButtons();
    const int trigger = buttons.size() > kTrigger ? buttons[kTrigger] : 0;
    if (trigger < QX::VR::IController::kPressed) {
      ConfirmationPrompt* prompt = core->GetConfirmationPrompt();
      if (!(prompt && prompt->IsActive()) && !s_pictureAwaitingDecision) Release(controller);
    }
  }

  QX::VRWorldTransform* world = core->GetVRWorldTransform();
  const glm::vec3 head = world ? world->GetWorldTrackedPoint() : glm::vec3(0.0f);
  const glm::mat4 pose = world ? world->GetWorldPoseMatrix() : glm::mat4(1.0f);

  if (m_armed) {
    m_flashTimer = 0.0f;
    DrawViewfinder(head, pose);
    return;
  }

  if (m_captureStartPending && !m_previewReady) {
    m_hasCard = false;
    if (core->GetProject() && core->GetCardManager()) {
      m_card = core->GetCardManager()->CreateCard();
      m_hasCard = true;
    }
    // Each capture gets a fresh Delivery, and the callback holds that instead of this. A late
    // frame of an abandoned capture therefore lands in the old object and cannot pass for the new
    // picture.
    auto delivery = std::make_shared<Delivery>();
    m_delivery = delivery;
    m_receiver = std::make_shared<CallbackCaptureReceiver>(glm::ivec2(kPictureWidth, kPictureHeight), false,
                                                           [delivery](Raster picture) {
                                                             delivery->picture = std::move(picture);
                                                             delivery->arrived = true;
                                                           });
    if (CaptureManager* capture = core->GetCaptureManager()) capture->SetReciever(m_receiver);
    m_captureStartPending = false;
    return;
  }

  if (m_captureRequested && !m_previewReady && !m_decisionMade) {
    // A picture that has arrived counts even if the receiver was replaced meanwhile. Without one,
    // a receiver still in place means wait, and a replaced one means giving up.
    if (!m_delivery || !m_delivery->arrived) {
      CaptureManager* capture = core->GetCaptureManager();
      if (capture && m_receiver && capture->GetCaptureReceiver() == m_receiver) return;  // not rendered yet
      AbandonCapture("the capture was replaced before a picture arrived");
      return;
    }
    Raster picture = TakeDeliveredPicture();
    if (!picture.Valid()) {
      AbandonCapture("the captured picture cannot be used");
      return;
    }
    m_picture = std::move(picture);
    m_previewReady = true;
    UploadPreview();
    ShowRoiBoxes(true);
    return;
  }

  if (!m_captureRequested || m_decisionMade) return;

  // Runs on each update until a decision clears m_captureRequested, so a prompt closed without a
  // decision is opened again.
  s_pictureAwaitingDecision = true;
  const bool skip = ConfigManager::GetVariable<bool>("cameraToolSkipConfirmation");
  ConfirmationPrompt* prompt = core->GetConfirmationPrompt();
  if (!skip && prompt) {
    SetUpPrompt();
    prompt->Open(false);
  }
  m_flashTimer += dt;
  // The flash is measured in frames, not seconds. At a steady dt of 0.011 the timer reads 0.011,
  // 0.022, 0.033 and 0.044, all below 0.055, so it shows for about four updates.
  if (m_flashTimer < 5.0f * dt) {
    DrawPanel(head, pose, m_flashTexture, glm::ivec2(16, 16), glm::ivec2(8, 8));
  } else if (skip) {
    m_saveCallback();
    if (prompt) prompt->SetActive(false);
  } else if (m_previewReady) {
    DrawPanel(head, pose, m_previewTexture, glm::ivec2(kPictureWidth, kPictureHeight),
              glm::ivec2(kPictureWidth / 2, kPictureHeight / 2));
  }
}

// Requires a non-null m_delivery, and drops it with the receiver whatever the outcome. RGB8 passes
// unchanged, RGBA8 loses its alpha, and any other type, or more than one slice, gives the empty
// Raster on which Update abandons the capture.
Raster CameraToolLogic::TakeDeliveredPicture() {
  Raster picture = std::move(m_delivery->picture);
  m_delivery.reset();
  m_receiver.reset();
  const glm::ivec3 size = picture.GetSize();
  if (!picture.Valid() || size.z != 1 || size.x <= 0 || size.y <= 0) return Raster();
  if (picture.GetDataType() == Raster::RGB8) return picture;
  if (picture.GetDataType() != Raster::RGBA8) {
    LOG_WITH_POSITION(LOG_WARNING, "Camera tool: a captured picture of voxel type %d is not kept.",
                      static_cast<int>(picture.GetDataType()));
    return Raster();
  }
  Raster rgb = Raster::ConstructEmpty(Raster::RGB8, size);
  for (int y = 0; y < size.y; ++y) {
    const unsigned char* from = picture.GetScanLinePtr(y, 0);
    unsigned char* to = rgb.GetScanLinePtr(y, 0);
    // Source pixels are 4 bytes apart and target pixels 3: at x = 2, bytes 8 to 10 go to 6 to 8,
    // and the alpha in byte 11 stays behind.
    for (int x = 0; x < size.x; ++x) {
      to[3 * x] = from[4 * x];
      to[3 * x + 1] = from[4 * x + 1];
      to[3 * x + 2] = from[4 * x + 2];
    }
  }
  return rgb;
}

// Leaves m_captureRequested clear and m_decisionMade set, which keeps Update idle until the next
// press.
void CameraToolLogic::AbandonCapture(const char* why) {
  LOG_WITH_POSITION(LOG_WARNING, "Camera tool: no picture taken: %s.", why);
  ShowHudMessage(GetTool()->GetCore(), "The picture could not be taken", 2000);
  m_delivery.reset();
  m_receiver.reset();
  ShowRoiBoxes(true);
  m_captureRequested = false;
  m_decisionMade = true;
}

void CameraToolLogic::UploadPreview() {
  m_previewTexture = QX::Texture::Create();
  const glm::ivec3 size = m_picture.GetSize();
  m_previewTexture->Bind(0);
  // A row of the requested width takes 2560 x 3 = 7680 bytes, a multiple of 4, so this alignment
  // adds no padding. Check it again if kPictureWidth changes.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8, size.x, size.y, 0, GL_RGB, GL_UNSIGNED_BYTE, m_picture.GetScanLinePtr(0, 0));
  // Filtered as the TV's framebuffer is: the TV shows this texture too.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  m_previewTexture->Unbind();
}

void CameraToolLogic::DrawViewfinder(const glm::vec3& headPosition, const glm::mat4& headPose) {
  GeometryRenderer* renderer = GetTool()->GetCore()->GetGeometryRenderer();
  if (!renderer) return;
  const glm::ivec4 color(GUILoader::GetInstance().GetColorVariable("AccentSolid") * 255.0f);
  const glm::mat4 world = glm::translate(glm::mat4(1.0f), headPosition) * headPose;
  std::array<glm::vec3, 8> p;
  for (size_t k = 0; k < p.size(); ++k) {
    const glm::vec4 q = m_inverseViewfinderProjection * glm::vec4(m_frustumCorners[k], 1.0f);
    p[k] = glm::vec3(world * glm::vec4(glm::vec3(q) / q.w, 1.0f));
  }
  // The sequence 0, 1, 3, 2 walks round the near rectangle, where 0, 1, 2, 3 would cross it
  // diagonally. The final 0 closes the strip.
  for (size_t k : {0, 1, 3, 2, 0}) renderer->AddVertex(p[k], kLineSize, color);
  renderer->CommitLineStrip();
  for (auto [a, b] : {std::pair{0, 4}, std::pair{1, 5}, std::pair{3, 7}, std::pair{2, 6}}) {
    renderer->AddVertex(p[a], kLineSize, color);
    renderer->AddVertex(p[b], kLineSize, color);
    renderer->CommitLineStrip();
  }
}

// The head looks along its negative z axis, so the centre lies kPanelDistance that way. The half
// extents, about 0.218 and 0.123, give the 16:9 shape of the picture.
void CameraToolLogic::DrawPanel(const glm::vec3& headPosition, const glm::mat4& headPose,
                                const std::shared_ptr<QX::Texture>& texture, const glm::ivec2& a,
                                const glm::ivec2& b) {
  GeometryRenderer* renderer = GetTool()->GetCore()->GetGeometryRenderer();
  if (!renderer) return;
  const glm::vec3 x(headPose[0]), y(headPose[1]), z(headPose[2]);
  const glm::vec3 centre = headPosition - kPanelDistance * z;
  const glm::vec3 u = kPanelHalfWidth * x;
  const glm::vec3 v = kPanelHalfHeight * y;
  renderer->AddVertex(centre - u - v, kLineSize, kPanelColor);
  renderer->AddVertex(centre + u - v, kLineSize, kPanelColor);
  renderer->AddVertex(centre - u + v, kLineSize, kPanelColor);
  renderer->SetTexture(texture, a, b);
  renderer->CommitUnlitTriangles();
}

// The caller must have checked that the prompt exists.
void CameraToolLogic::SetUpPrompt() {
  ConfirmationPrompt* prompt = GetTool()->GetCore()->GetConfirmationPrompt();
  prompt->SetAcceptCallback(m_saveCallback);
  prompt->SetRejectCallback(m_discardCallback);
  prompt->SetThirdCallback(m_showOnTvCallback);
  prompt->SetThirdIcon(m_tvIconTexture);
  prompt->SetThirdText("Show on TV");
  prompt->SetAcceptText("Save");
  prompt->SetRejectText("Discard");
}

// Ends the wait for both hands but keeps m_picture, which SavePicture reads afterwards.
void CameraToolLogic::MarkDecided() {
  m_previewReady = false;
  s_pictureAwaitingDecision = false;
  m_decisionMade = true;
  // The picture is handled: the next update must not fetch it again.
  m_captureRequested = false;
}

// With a project and a card manager the picture becomes a card, otherwise a PNG file. The record
// is reset either way, so the next capture cannot reuse it.
void CameraToolLogic::SavePicture() {
  MarkDecided();
  Core* core = GetTool()->GetCore();
  if (core->GetCurrentProject() && core->GetCardManager()) {
    // A project opened after the capture started gets its card now.
    if (!m_hasCard) m_card = core->GetCardManager()->CreateCard();
    core->GetCardManager()->SaveCard(m_card, m_picture);
  } else {
    const std::weak_ptr<bool> alive = m_alive;
    WritePngFile(m_picture, QX::FileSystem::GenDateTimeSecStr() + ".png", QX::Location::UserPictures, true,
                 [core, alive](const std::string& path) {
                   if (path.empty() && !alive.expired()) ShowHudMessage(core, "The picture could not be saved", 2000);
                 });
  }
  m_hasCard = false;
  m_card = CardRecord();
}

void CameraToolLogic::DiscardPicture() {
  MarkDecided();
  m_hasCard = false;
  m_card = CardRecord();
}

// Does not call MarkDecided: the picture goes on waiting and can still be saved or discarded.
void CameraToolLogic::ShowPictureOnTv() {
  Core* core = GetTool()->GetCore();
  if (RoomManager* room = core->GetRoom()) {
    // The preview texture already holds the picture, laid out as the TV's
    // own upload would be: showing it spares the frame a new picture-sized
    // texture and its upload (tens of milliseconds on a software renderer).
    if (m_previewTexture && m_previewTexture->GetName() != 0)
      room->DisplayTexture(m_previewTexture, false);
    else
      room->DisplayRaster(m_picture, false);
  }
  // The encoding takes longer than a frame: it runs on the pool, and the
  // session hears of the picture once it is done.
  auto bytes = std::make_shared<std::string>();
  // The task works on its own Raster and a shared string, not on this, because a new capture or
  // the tool's destruction may come while it encodes. The first function fills the string and the
  // second sends it.
  const Raster picture = m_picture;
  const std::weak_ptr<bool> alive = m_alive;
  TaskManager::GetInstance()->AddTask(new TaskManager::Task(
      [picture, bytes](std::function<void()>&) { *bytes = Raster2PNG(picture); },
      [core, bytes, alive]() {
        if (alive.expired() || bytes->empty()) return;
        auto* file = new MemoryFileAppenable();
        QX::FileHandle handle(file, std::string());
        handle.Write(bytes->data(), bytes->size());
        if (MultiplayerClient* client = core->GetMultiplayerClient()) client->UpdateSupplementalImage(kTvImageName, handle);
      }));
}
