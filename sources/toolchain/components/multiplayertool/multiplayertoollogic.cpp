/*
 * Turns controller buttons and radial menu picks into confetti, slide steps, muting and file
 * launches. Menu changes are deferred: slide steps, prompt answers and thumbstick presses set
 * m_refreshPending, and the next Update runs RefreshRadialMenu, where m_launchSettled decides
 * between the normal buttons and the launch prompt. A slide step clears m_launchSettled, the
 * answer to the prompt sets it again, and m_declinedFile keeps the thumbstick from offering a
 * refused file. Confetti goes a separate way: the trigger hands the cannon to the confetti
 * manager, and Update aims it anew while the trigger is held.
 */
#include "toolchain/components/multiplayertool/multiplayertoollogic.h"

#include <vector>

#include <glm/mat4x4.hpp>

#include "core/core.h"
#include "datalibraries/supplementalfilemanager.h"
#include "datalibraries/supplementallibrary.h"
#include "interactiveobject/interactiveobject.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "presentations/preview.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "vrscene/confettimanager.h"
#include "vrscene/confirmationprompt.h"
#include "vrscene/podium.h"

namespace {

using Button = QX::VR::IController::Button;

// The narration player's state while it records.
constexpr int kNarrationRecording = 1;

}  // namespace

MultiplayerToolLogic::MultiplayerToolLogic(Tool* tool) : ToolComponent(tool) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_nextIcon = textures.GetTexture("next_icon.pvr", true);
  m_confettiIcon = textures.GetTexture("confetti.pvr", true);
  m_previousIcon = textures.GetTexture("previous_icon.pvr", true);
  m_micOffIcon = textures.GetTexture("micOff.pvr", true);
  m_micOnIcon = textures.GetTexture("micOn.pvr", true);
  m_cannon = std::make_shared<InteractivePoint>();
  // Never registered in the object scene: nothing points at it.
  m_cannon->enabled = false;
  // Comes after the icons, which the sections take over. If the tool has no radial menu yet,
  // nothing is marked as filled and Initialise tries again.
  FillRadialMenu();
}

MultiplayerToolLogic::~MultiplayerToolLogic() = default;

std::size_t MultiplayerToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

void MultiplayerToolLogic::Initialise(const pugi::xml_node&) { FillRadialMenu(); }

void MultiplayerToolLogic::FillRadialMenu() {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial || m_radialFilled) return;
  // Set only once a radial menu exists. Party Mode and Mute are left out below: m_refreshPending
  // and m_launchSettled start as true, so the first Update fills them through RefreshRadialMenu.
  m_radialFilled = true;
  radial->SetButtonLabel(Cancel, "Cancel");
  radial->SetButtonIcon(NextSlide, m_nextIcon);
  radial->SetButtonCallback(NextSlide, RadialMenuComponent::Select, [this] { OnSlideStep(true); });
  radial->SetButtonLabel(NextSlide, "Next Slide");
  radial->SetButtonIcon(PreviousSlide, m_previousIcon);
  radial->SetButtonCallback(PreviousSlide, RadialMenuComponent::Select, [this] { OnSlideStep(false); });
  radial->SetButtonLabel(PreviousSlide, "Previous Slide");
}

bool MultiplayerToolLogic::IsUnavailable() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  return !client || client->GetState() != MultiplayerClient::Connected;
}

bool MultiplayerToolLogic::CurrentFile(std::string& path) const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const SupplementalFileManager* manager = core ? core->GetSupplementalFileManager() : nullptr;
  const SupplementalLibrary* library = core ? core->GetSupplementalLibrary() : nullptr;
  if (!manager || !library) return false;
  const int32_t index = manager->GetSlideIndex();
  const std::vector<SupplementalLibrary::Path> files = library->GetActiveFilesList();
  // The sign is tested before the cast, which would turn -1 into a huge index; with three files,
  // index 3 is refused as well. On failure path is left as it was.
  if (index < 0 || static_cast<size_t>(index) >= files.size()) return false;
  path = files[static_cast<size_t>(index)].string();
  return true;
}

bool MultiplayerToolLogic::IsLaunchable(const std::string& path) {
  return SupplementalLibrary::GetFileFormat(path) == SupplementalLibrary::kCard;
}

bool MultiplayerToolLogic::IsEmitting() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const ConfettiManager* confetti = core ? core->GetConfettiManager() : nullptr;
  // Compares with this tool's own cannon, so an emitter set by the other hand does not count.
  return confetti && confetti->GetEmitter() == m_cannon;
}

void MultiplayerToolLogic::StopEmitting() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  // Clears the emitter whoever set it. The trigger release and Update ask IsEmitting first; the
  // grip does not.
  if (ConfettiManager* confetti = core ? core->GetConfettiManager() : nullptr) confetti->SetEmitter(nullptr);
}

void MultiplayerToolLogic::AimCannon() {
  const QX::VR::IControllerPtr& controller = GetTool() ? GetTool()->GetController() : nullptr;
  if (!controller) return;
  // The manager turns the pose from tracking space into the world and fires
  // along minus the third axis: the controller's pointing direction.
  glm::mat4 rotation = controller->GetTransform();
  // The fourth column holds the translation; it is reset because the tip position is passed
  // separately.
  rotation[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  m_cannon->SetPositionAndRotation(controller->GetTipPosition(), rotation);
}

void MultiplayerToolLogic::SendConfettiStop() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  if (client && client->IsActiveState()) client->UpdateConfetti({0.0, GetTool()->IsRight()});
}

bool MultiplayerToolLogic::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  switch (button) {
    case Button::Trigger:
      if (ConfettiManager* confetti = core ? core->GetConfettiManager() : nullptr) {
        // Aimed before it is handed over, so the manager does not start with the pose of an
        // earlier shot.
        AimCannon();
        confetti->SetEmitter(m_cannon);
      }
      return true;
    case Button::Touchpad: {
      std::string path;
      // A declined file leaves m_launchSettled as it is, so the refresh brings the normal buttons.
      // An accepted one is not remembered, and pressing the thumbstick on it opens the offer
      // again.
      if (CurrentFile(path) && IsLaunchable(path) && path != m_declinedFile) {
        m_launchSettled = false;
        m_declinedFile.clear();
      }
      m_refreshPending = true;
      return true;
    }
    case Button::Grip:
      StopEmitting();
      SendConfettiStop();
      // The other components see the grip too (teleporting, moving).
      return false;
    default:
      return false;
  }
}

bool MultiplayerToolLogic::OnRelease(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button == Button::Touchpad && m_launchSettled) {
    ShowMuteButton();
    return true;
  }
  if (button == Button::Trigger) {
    // Stops this hand's cannon alone, but the stop message goes out in an active session even if
    // nothing was firing here.
    if (IsEmitting()) StopEmitting();
    SendConfettiStop();
    return true;
  }
  return false;
}

void MultiplayerToolLogic::Update(float) {
  if (IsEmitting()) {
    const QX::VR::IControllerPtr& controller = GetTool()->GetController();
    // Catches a trigger that is up although no release arrived here; while it is held, the cannon
    // follows the hand frame by frame.
    if (QX::VR::IController::IsPressed(controller, Button::Trigger)) {
      AimCannon();
    } else {
      StopEmitting();
    }
  }
  if (m_refreshPending) RefreshRadialMenu();
}

void MultiplayerToolLogic::ShowMuteButton() {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  if (!radial) return;
  const bool muted = client && client->GetIsMuted();
  // The button offers the opposite of the present state: when muted it shows "Unmute" and the
  // microphone-on icon. Without a client it reads "Mute".
  radial->SetButtonLabel(Mute, muted ? "Unmute" : "Mute");
  radial->SetButtonIcon(Mute, muted ? m_micOnIcon : m_micOffIcon);
}

void MultiplayerToolLogic::RefreshRadialMenu() {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  std::string path;
  const bool current = CurrentFile(path);
  // After a step onto a card file m_launchSettled is false and the prompt opens; the answer sets
  // the flag and asks for another refresh, which takes this branch and restores the buttons. Any
  // other slide lands here at once.
  if (!current || m_launchSettled || !IsLaunchable(path)) {
    if (RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr) {
      radial->SetButtonCallback(PartyMode, RadialMenuComponent::Select, [this] { OnPartyMode(); });
      radial->SetButtonIcon(PartyMode, m_confettiIcon);
      radial->SetButtonLabel(PartyMode, "Party Mode");
      radial->SetButtonCallback(Mute, RadialMenuComponent::Select, [this] { OnToggleMute(); });
    }
    ShowMuteButton();
    m_launchSettled = true;
  } else if (ConfirmationPrompt* prompt = core ? core->GetConfirmationPrompt() : nullptr) {
    prompt->SetAcceptText("Launch Data");
    prompt->SetRejectText("Don't Launch Data");
    prompt->SetAcceptCallback([this] { OnLaunchAccepted(); });
    prompt->SetRejectCallback([this] { OnLaunchDeclined(); });
    prompt->Open(false);
  }
  // Cleared in the prompt case too, so the prompt is opened once and not on every frame.
  m_refreshPending = false;
}

void MultiplayerToolLogic::OnPartyMode() {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (!core) return;
  MultiplayerClient* client = core->GetMultiplayerClient();
  const bool active = client && client->IsActiveState();
  if (active) client->UpdatePartyMode(client->GetTime());
  // In a session the shower comes back through the shared party record,
  // except into a recording, which hears no echo.
  const NarrationPlayer* player = core->GetNarrationPlayer();
  const bool recording = player && player->GetState() == kNarrationRecording;
  // Outside a session, or in one while recording, the burst is spawned here; otherwise it would
  // come on top of the echo.
  if (!active || recording) {
    if (ConfettiManager* confetti = core->GetConfettiManager()) confetti->SpawnBorderBurst();
  }
}

void MultiplayerToolLogic::OnToggleMute() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  if (!client) return;
  // The radial button keeps its text until ShowMuteButton runs again, at a refresh or a settled
  // thumbstick release.
  client->SetIsMuted(!client->GetIsMuted());
  // Both hands' panels show the microphone.
  client->SetAreMenusDirty({true, true});
}

void MultiplayerToolLogic::OnSlideStep(bool next) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (!core) return;
  // Stepping presents: the podium's recorder mode installs its preview.
  if (Podium* podium = core->GetPodium(); podium && podium->GetMode() != Podium::Recorder)
    podium->SetMode(Podium::Recorder);
  // Fetched after the podium's mode change, which may have just installed the preview.
  if (Preview* preview = core->GetPreview()) {
    if (next) {
      preview->Next();
    } else {
      preview->Previous();
    }
  }
  // A step starts the offer over, so moving away from a declined file and back asks again.
  m_declinedFile.clear();
  m_refreshPending = true;
  m_launchSettled = false;
}

void MultiplayerToolLogic::OnLaunchAccepted() {
  m_refreshPending = true;
  m_declinedFile.clear();
  std::string path;
  // Asks for the current file anew, because the slide may have changed while the prompt was open;
  // if it is no longer a card file, nothing is launched.
  if (CurrentFile(path) && IsLaunchable(path)) {
    const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
    if (SupplementalFileManager* manager = core ? core->GetSupplementalFileManager() : nullptr)
      manager->LaunchVXC(path);
  }
  // Back to the normal menu: an open offer would ask again at the next
  // refresh and launch the same file once more.
  m_launchSettled = true;
}

void MultiplayerToolLogic::OnLaunchDeclined() {
  m_refreshPending = true;
  m_launchSettled = true;
  std::string path;
  // Remembers the file that is current at the answer; OnPress compares with it, so another file
  // still gets its own offer.
  if (CurrentFile(path)) {
    m_declinedFile = path;
  } else {
    m_declinedFile.clear();
  }
}
