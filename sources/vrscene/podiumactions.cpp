// The actions of the podium's buttons: what a press on each of them does to
// the narration player, the presentation, the slides, the teleprompter, the
// studio camera and the podium itself.
#include <algorithm>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/narrationlibrary.h"
#include "interactiveobject/interactiveobject.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "narration/teleprompter.h"
#include "presentations/presentationmanager.h"
#include "presentations/preview.h"
#include "projects/baseproject.h"
#include "qxframework/qxvrworldtransform.h"
#include "vrscene/dronecamera.h"
#include "vrscene/flipmenu.h"
#include "vrscene/hud.h"
#include "vrscene/imagearc.h"
#include "vrscene/imagerender.h"
#include "vrscene/podium.h"
#include "vrscene/podiumbutton.h"

namespace {

// The script before or after the current one, wrapping; nothing when the
// current one is not listed. At the end of a script the first press only
// rewinds it.
void StepScript(Teleprompter* teleprompter, int step) {
  if (!teleprompter) return;
  const std::vector<std::string> names = teleprompter->GetScriptNames();
  const auto found = std::find(names.begin(), names.end(), teleprompter->GetCurrentScriptName());
  if (found == names.end()) return;
  if (teleprompter->GetIsAtEnd()) {
    teleprompter->ResetScroll();
    return;
  }
  const int count = static_cast<int>(names.size());
  const int index = static_cast<int>(found - names.begin());
  // Adding count before the remainder keeps the index from going negative: with 3 scripts, index 0
  // and step -1 give (0 - 1 + 3) % 3 = 2, the last script, and index 2 with step 1 gives 6 % 3 =
  // 0.
  teleprompter->SetScript(names[static_cast<size_t>((index + step + count) % count)]);
}

void ToggleSetting(const char* name) { ConfigManager::SetVariable(name, !ConfigManager::GetVariable<bool>(name)); }

}  // namespace

// Each action fetches its manager through core at the moment of the press, so a manager that is
// missing then is handled in the action and not here. m_buttons must already hold every name used
// below, because at() throws for an unknown one.
void Podium::InstallActions() {
  Core* core = m_core;
  const auto on = [this](const char* name, std::function<void()> action) {
    m_buttons.at(name)->SetCallback(std::move(action));
  };
  on("prevSlide", [core]() {
    if (Preview* preview = core->GetPreview()) preview->Previous();
  });
  on("nextSlide", [core]() {
    if (Preview* preview = core->GetPreview()) preview->Next();
  });
  on("autoScroll", [this, core]() {
    Teleprompter* teleprompter = core->GetTeleprompter();
    if (!teleprompter) return;
    teleprompter->ToggleScrolling();
    m_buttons.at("autoScroll")->SetLabel(teleprompter->GetIsScrolling() ? "Auto Scroll ON" : "Auto Scroll OFF", "Medium");
  });
  on("prevScript", [core]() { StepScript(core->GetTeleprompter(), -1); });
  on("nextScript", [core]() { StepScript(core->GetTeleprompter(), 1); });
  on("record", [this]() { Record(); });
  on("recordAccept", [core]() {
    if (NarrationPlayer* player = core->GetNarrationPlayer()) {
      player->SaveRecording();
      player->SetHidePrompt({true, true});
    }
  });
  on("recordDecline", [core]() {
    if (NarrationPlayer* player = core->GetNarrationPlayer()) {
      player->DiscardRecording();
      player->SetHidePrompt({true, true});
    }
  });
  on("minimize", [this]() { Minimize(); });
  on("fullScript", [core]() {
    if (Teleprompter* teleprompter = core->GetTeleprompter())
      teleprompter->SetSingleScript(!teleprompter->GetSingleScript());
  });
  on("toggleTeleprompter", [core]() {
    if (Teleprompter* teleprompter = core->GetTeleprompter()) teleprompter->SetIsVisible(!teleprompter->GetIsVisible());
  });
  on("toggleDroneCamera", [core]() {
    if (DroneCamera* drone = core->GetDroneCamera()) drone->SetDroneEnabled(!drone->GetIsDroneEnabled());
  });
  on("toggleFixedPosition", []() { ToggleSetting("toggleFixedLocation"); });
  on("resetPosition", [this]() { ResetPosition(); });
  on("showPreview", [this]() { ShowPreviewToggle(); });
  // Leaving the recorder is possible at any time, but the way back needs an idle player: a
  // narration that is playing or paused would otherwise lose the viewer controls that stop it.
  on("stateSwitch", [this, core]() {
    if (m_mode == Recorder) {
      SetMode(Viewer);
    } else if (m_mode == Viewer) {
      NarrationPlayer* player = core->GetNarrationPlayer();
      if (!player || player->GetState() == NarrationPlayer::Idle) SetMode(Recorder);
    }
  });
  on("togglePlay", [core]() {
    NarrationPlayer* player = core->GetNarrationPlayer();
    if (!player) return;
    switch (player->GetState()) {
      case NarrationPlayer::Paused:
        player->ResumePlaying();
        break;
      case NarrationPlayer::Playing:
        player->PausePlaying();
        break;
      case NarrationPlayer::Idle:
        if (NarrationLibrary* library = core->GetNarrationLibrary()) {
          // With several narrations in the library the press plays the last name in its list; an
          // empty list leaves the player idle.
          const std::vector<std::string> names = library->GetFileNames();
          if (!names.empty()) player->Play(names.back());
        }
        break;
      default:
        break;
    }
  });
  on("stop", [core]() {
    PresentationManager* presentations = core->GetPresentationManager();
    // Taken before the narration is stopped, so that the decision to stop the presentation rests
    // on its state at the press and not on what stopping the narration leaves behind.
    const bool presenting = presentations && presentations->GetState() == PresentationManager::Playing;
    NarrationPlayer* player = core->GetNarrationPlayer();
    if (player && (player->GetState() == NarrationPlayer::Playing || player->GetState() == NarrationPlayer::Paused))
      player->StopPlaying();
    if (presenting) presentations->StopPlaying(false);
  });
  // "toggleFastForward" has none: it acts while held, which the update polls.
  on("resetTeleprompterPosition", [core]() {
    Teleprompter* teleprompter = core->GetTeleprompter();
    QX::VRWorldTransform* world = core->GetVRWorldTransform();
    if (!teleprompter || !world) return;
    // The third column of the world pose is taken as pointing backwards, so subtracting its unit
    // vector puts the teleprompter one unit in front of the head: head (0, 0, 1.7) and back (0,
    // -2, 0) give (0, 1, 1.7). A zero column cannot be normalized, and the head position itself is
    // used then.
    const glm::vec3 back(world->GetWorldPoseMatrix()[2]);
    const glm::vec3 head = world->GetWorldTrackedPoint();
    teleprompter->SetPosition(glm::length(back) > 0.0f ? head - glm::normalize(back) : head);
  });
}

// The order of the checks matters: a running recording is stopped first, even during a multiplayer
// session, and a finished one has to be saved or deleted before the next can start. Only after
// that does a connected or paused multiplayer client block a new recording.
void Podium::Record() {
  NarrationPlayer* player = m_core->GetNarrationPlayer();
  if (!player) return;
  const int state = player->GetState();
  if (state == NarrationPlayer::Recording) {
    player->StopRecording();
    return;
  }
  if (state == NarrationPlayer::Recorded) {
    if (HUD* hud = m_core->GetHUD()) hud->ShowMessage("Select \"Save\" or \"Delete\"", 2000);
    return;
  }
  const MultiplayerClient* client = m_core->GetMultiplayerClient();
  if (client && (client->GetState() == MultiplayerClient::Connected || client->GetState() == MultiplayerClient::Paused))
    return;
  std::string name;
  const Teleprompter* teleprompter = m_core->GetTeleprompter();
  // The name comes from the current script if the teleprompter is visible and has scripts, else
  // from the open project, else from a time stamp.
  if (teleprompter && teleprompter->GetIsVisible() && !teleprompter->GetScriptNames().empty()) {
    name = teleprompter->GetCurrentScriptName();
  } else if (const BaseProject* project = m_core->GetProject()) {
    name = project->GetProjectName();
  } else {
    name = NarrationPlayer::GetTimeStampFilename();
  }
  player->RecordWithCountdown(name);
}

// m_isShown is flipped first because the arc, the preview and the flip menu's button all take its
// new value. In demo mode the press does nothing, which keeps the podium as it is.
void Podium::Minimize() {
  if (ConfigManager::GetVariable<bool>("demoMode")) return;
  m_isShown = !m_isShown;
  if (ImageArc* arc = m_core->GetImageArc()) arc->SetVisible(m_isShown);
  if (Preview* preview = m_core->GetPreview()) preview->SetActive(m_isShown);
  if (FlipMenu* flip = m_core->GetFlipMenu()) flip->SetButtonState("Podium", m_isShown);
}

void Podium::ShowPreviewToggle() {
  m_showPreview = !m_showPreview;
  if (ImageArc* arc = m_core->GetImageArc()) arc->SetVisible(m_showPreview);
  if (Preview* preview = m_core->GetPreview()) preview->SetActive(m_showPreview);
  if (ImageRender* images = m_core->GetImageRender()) images->SetGroupShown(m_mode == Viewer ? 1 : 0, m_showPreview);
}

void Podium::ResetPosition() {
  QX::VRWorldTransform* world = m_core->GetVRWorldTransform();
  if (!world) return;
  const glm::vec3 head = world->GetWorldTrackedPoint();
  // The offsets run along fixed world axes, whichever way the user looks: head (0, 0, 1.7) puts
  // the podium at (0, 0.5, 1.55).
  m_position = glm::vec3(head.x, head.y + 0.5f, head.z - 0.15f);
  // The move handle goes along, since it decides the podium's place while "toggleFixedLocation" is
  // on and would otherwise still stand at the old spot.
  m_moveHandle->SetPositionAndRotation(m_position, glm::mat4(1.0f));
}
