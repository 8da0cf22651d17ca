/*
 * Runs the narrator's panel: it turns GUI actions into calls on the narration player and
 * presentation manager, and shows the player's state on the buttons. OnGUIAction changes the
 * selection, the folder and the filter but does not touch the rows; it marks the list dirty, and
 * Update rebuilds it at the end of the frame. The selection is a name plus a flag telling a
 * presentation from a narration, and the two have to change together. Deleting takes a held
 * trigger, begun in OnButtonDown and timed in Update. The two hands' panels keep in step through
 * paired flags in the player, of which each clears its own half.
 */
#include "toolchain/components/narratortool/narratortoolmenuhandler.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "audio/audioscene.h"
#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/narrationlibrary.h"
#include "datalibraries/presentationlibrary.h"
#include "datalibraries/supplementalfilemanager.h"
#include "datalibraries/volumelibrary.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "narration/teleprompter.h"
#include "presentations/presentationfile.h"
#include "presentations/presentationmanager.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/tool.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRowStyle = 1;

std::string Lower(std::string text) {
  // The character goes through unsigned char because tolower is undefined for negative values
  // other than EOF. The text is changed byte by byte.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// Compares the spelling only, without case and with forward slashes; the disk is not asked.
// "Talks/A" equals "talks/a", but "Talks/A/" with its trailing slash does not.
bool SameFolder(const fs::path& a, const fs::path& b) {
  return Lower(a.generic_string()) == Lower(b.generic_string());
}

// One decimal is kept: 1.5 becomes "1.5x" and 0.333 becomes "0.3x".
std::string VolumeText(float volume) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fx", double(volume));
  return text;
}

// A gain the audio scene can take: a number, not below 0.
bool UsableGain(float gain) { return std::isfinite(gain) && gain >= 0.0f; }

glm::vec4 Colour(const char* name) { return GUILoader::GetInstance().GetColorVariable(name); }

void Paint(Widget* widget, const glm::vec4& colour) {
  if (widget) widget->GetProxy().SetColor(colour);
}

// The removed child is deleted here. Deleting null does nothing, so a null result needs no test.
void DeleteNamed(Widget* row, const char* name) { delete row->RemoveChildByName(name); }

// A constraint of that kind changed in place, or added when the row has none.
void Constrain(Widget* widget, int kind, int unit, float value) {
  if (!widget) return;
  // The loop is left right after the change, so the constraints are not walked any further once
  // they have been written to.
  for (const LayoutConstraint& c : widget->GetLayoutConstraints()) {
    if (c.kind == kind) {
      widget->SetLayoutConstraint(kind, unit, value);
      return;
    }
  }
  widget->AddLayoutConstraint(kind, unit, value);
}

// A missing controller or a button list too short to hold the trigger counts as released, which
// ends a delete hold.
bool TriggerHeld(const QX::VR::IControllerPtr& controller) {
  if (!controller) return false;
  const std::vector<int>& buttons = controller->GetButtons();
  return buttons.size() > size_t(QX::VR::IController::Trigger) &&
         (buttons[QX::VR::IController::Trigger] & QX::VR::IController::kPressed) != 0;
}

}  // namespace

NarratorToolMenuHandler::NarratorToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {
  // The row layout is loaded once and cloned for each row of the list. Without it RebuildList
  // empties the list and stops there.
  m_rowTemplate.reset(GUILoader::GetInstance().LoadDOC(kRowTemplate));
  if (!m_rowTemplate) LOG_WITH_POSITION(LOG_WARNING, "%s did not load: the narration list stays empty", kRowTemplate);
}

NarratorToolMenuHandler::~NarratorToolMenuHandler() = default;

template <class T>
T* NarratorToolMenuHandler::Find(const char* name) {
  // Widgets are looked up at each use instead of being kept, so no pointer outlives the tree when
  // LoadMenu replaces it. The result can be null, and callers test it.
  return FindMenuWidget<T>(m_menuRoot, name, kLayout, m_missing);
}

NarrationPlayer* NarratorToolMenuHandler::Player() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetNarrationPlayer() : nullptr;
}

// An unknown state gives an empty string, which Update takes as a sign to leave the label as it
// is.
std::string NarratorToolMenuHandler::StateText(int state) {
  switch (state) {
    case NarrationPlayer::Idle: return "<b><c#FFFFFF88>IDLE</c></b>";
    case NarrationPlayer::Recording: return "<b><c#FFFFFF88>RECORDING</c></b>";
    case NarrationPlayer::Playing: return "<b><c#FFFFFF88>PLAYING</c></b>";
    case NarrationPlayer::Paused: return "<b><c#FFFFFF88>PAUSED</c></b>";
    case NarrationPlayer::Recorded: return "<b><c#FFFFFF88>CONFIRM</c></b>";
    default: return std::string();
  }
}

// The first source that applies wins: the current script of a visible teleprompter that has
// scripts, then the open project's name, then a time stamp. The radial menu's record button uses
// this too, so both ways of recording name alike.
std::string NarratorToolMenuHandler::NewRecordingName(Core* core) {
  if (!core) return NarrationPlayer::GetTimeStampFilename();
  if (const Teleprompter* prompter = core->GetTeleprompter();
      prompter && prompter->GetIsVisible() && !prompter->GetScriptNames().empty())
    return prompter->GetCurrentScriptName();
  if (const BaseProject* project = core->GetProject()) return project->GetProjectName();
  return NarrationPlayer::GetTimeStampFilename();
}

// Drops the folder and the last extension only: "tour.v2.xml" becomes "tour.v2". The list selects
// presentations by file name, while the manager's calls here take this shorter form.
std::string NarratorToolMenuHandler::PresentationName(const std::string& fileName) {
  return fs::path(fileName).stem().string();
}

void NarratorToolMenuHandler::ShowButton(Widget* button, Widget* background, bool enabled, const char* onColour,
                                         const char* onBackground) {
  // The background is painted even if the button is missing, so the two widgets are independent of
  // each other.
  if (button) {
    button->SetEnabled(enabled);
    Paint(button, Colour(enabled ? onColour : "InactiveLightGray"));
  }
  Paint(background, Colour(enabled ? onBackground : "TransparentGray"));
}

void NarratorToolMenuHandler::ShowCaptureButton(bool enabled) {
  ShowButton(Find<Widget>("recording_capture_button"), Find<Widget>("capture_background"), enabled);
}

void NarratorToolMenuHandler::ShowStopButton(bool enabled) {
  ShowButton(Find<Widget>("recording_stop_button"), Find<Widget>("recording_stop_background"), enabled);
}

void NarratorToolMenuHandler::ShowTrimButton(bool enabled) {
  ShowButton(Find<Widget>("trim_remaining_button"), Find<Widget>("trim_remaining_background"), enabled);
}

void NarratorToolMenuHandler::ShowDeleteButton(bool enabled) {
  // Presentations cannot be deleted from this panel; DeleteSelected refuses them as well.
  const bool on = enabled && !m_selectionIsPresentation;
  if (Widget* button = Find<Widget>("delete_current_recording_button")) {
    button->SetEnabled(on);
    Paint(button, Colour(on ? "RedButton" : "TransparentGray"));
  }
}

void NarratorToolMenuHandler::ShowSelectionButtons(bool enabled, bool playing) {
  // Redubbing and restoring need a single narration, while a video can also be made of a
  // presentation. With playing set, only pause/play stays enabled. A selected presentation at rest
  // enables pause/play and video; a narration at rest enables all four.
  const bool single = enabled && !playing && !m_selectionIsPresentation;
  const bool video = enabled && !playing;
  if (CheckBox* box = Find<CheckBox>("recording_pause_play_checkbox")) box->SetChecked(playing);
  ShowButton(Find<Widget>("recording_pause_play_checkbox"), Find<Widget>("recording_pause_play_background"), enabled,
             "AccentSolid", "AccentDarker");
  ShowButton(Find<Widget>("record_audio_button"), Find<Widget>("record_audio_background"), single);
  ShowButton(Find<Widget>("restore_state_button"), Find<Widget>("restore_state_background"), single, "AccentSolid",
             "AccentDarker");
  ShowButton(Find<Widget>("record_video_button"), Find<Widget>("record_video_background"), video);
}

void NarratorToolMenuHandler::SetStateDescription(const std::string& text) {
  // Update calls this each frame, so the text is set only when it differs.
  if (Label* label = Find<Label>("state_description"); label && label->GetText() != text) label->SetText(text, false);
}

void NarratorToolMenuHandler::ShowVolume(float volume) {
  if (Slider* slider = Find<Slider>("volume_slider")) slider->SetValue(volume);
  if (Label* label = Find<Label>("volume_value")) label->SetText(VolumeText(volume), false);
}

void NarratorToolMenuHandler::SetBackButtonVisible(bool visible) {
  if (Widget* back = Find<Widget>("BackButton")) back->SetVisible(visible);
}

void NarratorToolMenuHandler::ScrollToTop() {
  if (ScrollWindow* list = Find<ScrollWindow>("recordings_scrollwindow")) list->SetScrollPosition(0.0f);
}

Widget* NarratorToolMenuHandler::LoadMenu() {
  // The list of missing widgets belongs to the previous tree and is cleared before the first
  // lookup. The new root must be stored before Find is used, since Find searches m_menuRoot.
  m_missing.clear();
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  if (!m_menuRoot) return nullptr;
  if (CheckBox* box = Find<CheckBox>("filter_opened_projects_checkbox")) box->SetChecked(m_filterByOpenedProjects);
  // The stored setting is checked before it reaches the audio scene: a negative, infinite or NaN
  // value would otherwise become the gain. In that case the scene and the slider are both left
  // alone.
  const float volume = ConfigManager::GetVariable<float>("narratorVolume");
  if (UsableGain(volume)) {
    const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
    if (AudioScene* scene = core ? core->GetAudioScene() : nullptr) scene->SetUserGain(0, volume);
    ShowVolume(volume);
  } else {
    LOG_WITH_POSITION(LOG_WARNING, "The setting \"narratorVolume\" is %g, no usable gain; the narration volume stays",
                      double(volume));
  }
  // The current folder is a member and outlives the widgets, so a reloaded menu opens where the
  // user was, with the matching back button.
  SetBackButtonVisible(!SameFolder(m_currentFolder, kRootFolder));
  m_listDirty = true;
  return m_menuRoot;
}

// The copy is not stored in m_menuRoot, so Update and the Show methods do not reach it.
Widget* NarratorToolMenuHandler::CreateMenuCopy() { return GUILoader::GetInstance().LoadDOC(kLayout); }

// Notes only that the hold began and with which pointer; UpdateDeleteHold counts the time and
// decides.
void NarratorToolMenuHandler::OnButtonDown(const QX::GUIPressEvent& press) {
  if (press.action != "recording_delete_current") return;
  m_deleteHeld = true;
  m_deletePointer = press.pointer;
}

// Serves a released trigger, a click and a completed hold alike: after it, deleting needs a new
// press and counts from zero.
void NarratorToolMenuHandler::CancelDelete() {
  m_deleteHoldTime = 0.0f;
  m_deleteHeld = false;
  if (Widget* progress = Find<Widget>("delete_current_recording_progress"))
    progress->SetLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::REL, 0.0f);
}

void NarratorToolMenuHandler::OnGUIAction(const QX::BasicEvents::GUIAction& event) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  NarrationPlayer* player = Player();
  if (!core || !player) return;
  PresentationManager* presentations = core->GetPresentationManager();
  const std::string& name = event.action;
  const int state = player->GetState();
  const std::string& s = m_selectedName;
  // Taken before any stop call, so the stop branches still know that a presentation was playing
  // even if stopping the narration changes the manager's state.
  const bool presentationPlays = presentations && presentations->GetState() == PresentationManager::Playing;

  if (name == "recording_pause_play") {
    // One button serves three states: Idle starts the selection, Playing pauses and Paused
    // resumes. In Recording and Recorded the press has no effect.
    if (state == NarrationPlayer::Idle && !s.empty()) {
      if (m_selectionIsPresentation) {
        if (presentations) presentations->PlayPresentation(PresentationName(s), 0);
      } else {
        player->Play(s);
      }
    } else if (state == NarrationPlayer::Playing) {
      player->PausePlaying();
    } else if (state == NarrationPlayer::Paused) {
      player->ResumePlaying();
    }
  } else if (name == "recording_capture") {
    if (state == NarrationPlayer::Idle) {
      player->RecordWithCountdown(NewRecordingName(core));
    } else if (state != NarrationPlayer::Recorded) {
      VXASSERT(false, "Cannot start recording in current state.");
    }
  } else if (name == "recording_stop") {
    if (state == NarrationPlayer::Idle) {
      VXASSERT(false, "Cannot stop recording while idle.");
    } else if (state == NarrationPlayer::Recording) {
      // The name is fetched while the recording still runs, so the list can highlight it after the
      // stop.
      m_selectedName = player->GetCurrentRecordingName();
      player->StopRecording();
      m_listDirty = true;
    } else if (state == NarrationPlayer::Playing) {
      player->StopPlaying();
      if (presentationPlays) presentations->StopPlaying(false);
      // When playback is being captured as a key-frame film, stopping it also sets the receiver's
      // end time and the display image. The Paused branch does not do this.
      const KeyFrameManager* keyFrames = core->GetKeyFrameManager();
      if (keyFrames && keyFrames->GetIsCapturing()) {
        if (CaptureManager* capture = core->GetCaptureManager()) {
          if (const std::shared_ptr<CaptureReciever> receiver = capture->GetCaptureReceiver()) receiver->SetEndTime(0);
        }
        if (SupplementalFileManager* files = core->GetSupplementalFileManager()) files->SetDisplayImage(std::string());
      }
    } else if (state == NarrationPlayer::Paused) {
      player->StopPlaying();
      if (presentationPlays) presentations->StopPlaying(false);
    }
  } else if (name == "trim_remaining") {
    if (!m_selectionIsPresentation) player->TrimRemaining();
  } else if (name == "redub_audio") {
    // The conditions are tested from left to right, so redubbing is switched on only after
    // playback has really started.
    if (!s.empty() && !m_selectionIsPresentation && player->Play(s)) player->SetIsRedubbingAudio(true);
  } else if (name == "recording_delete_current") {
    // A click ends the hold before it is long enough.
    if (event.pointer == m_deletePointer) CancelDelete();
  } else if (name == "selected_recording") {
    m_selectedName = event.argument;
    m_selectionIsPresentation = false;
    m_listDirty = true;
  } else if (name == "selected_presentation") {
    m_selectedName = event.argument;
    m_selectionIsPresentation = true;
    m_listDirty = true;
    // It warns of missing projects itself.
    if (presentations) presentations->CheckProjects(PresentationName(event.argument));
  } else if (name == "recording_deleted") {
    m_listDirty = true;
  } else if (name == "record_video") {
    if (s.empty()) return;
    if (!m_selectionIsPresentation) {
      // Playback has to start before the video recording is asked for; if it fails, no video is
      // made. Presentations follow the same order.
      if (player->Play(s)) player->RecordVideo();
    } else if (presentations && presentations->PlayPresentation(PresentationName(s), 0)) {
      presentations->RecordVideo(PresentationName(s));
    }
  } else if (name == "narration_rootfolder") {
    m_narrationsOpen = !m_narrationsOpen;
    m_listDirty = true;
  } else if (name == "narration_subfolder") {
    // The argument is the folder's full library path, which RebuildList stored in the row's
    // button.
    m_currentFolder = fs::path(event.argument);
    SetBackButtonVisible(true);
    ScrollToTop();
    m_listDirty = true;
  } else if (name == "previous_dir") {
    if (!SameFolder(m_currentFolder, kRootFolder)) {
      // Goes up one level, from "A/B/C" to "A/B". The back button disappears once the root is
      // reached.
      m_currentFolder = m_currentFolder.parent_path();
      // A folder outside the library has no way back but to its root.
      if (m_currentFolder.empty()) m_currentFolder = kRootFolder;
      m_listDirty = true;
      if (SameFolder(m_currentFolder, kRootFolder)) SetBackButtonVisible(false);
      ScrollToTop();
    }
  } else if (name == "presentation_folder") {
    m_presentationsOpen = !m_presentationsOpen;
    m_listDirty = true;
  } else if (name == "filter_opened_projects") {
    if (const CheckBox* box = Find<CheckBox>("filter_opened_projects_checkbox"))
      m_filterByOpenedProjects = box->IsChecked();
    // The filter may hide the selected row, so the selection is dropped; RebuildList then chooses
    // one from what remains visible.
    m_listDirty = true;
    m_selectionIsPresentation = false;
    m_selectedName.clear();
  } else if (name == "change_volume") {
    const float volume = event.x;
    // An unusable value ends the action before the scene, the slider or the stored setting is
    // touched, so the three stay in agreement.
    if (!UsableGain(volume)) {
      LOG_WITH_POSITION(LOG_WARNING, "The narration volume %g is no usable gain; it stays", double(volume));
      return;
    }
    if (AudioScene* scene = core->GetAudioScene()) scene->SetUserGain(0, volume);
    ShowVolume(volume);
    ConfigManager::SetVariable("narratorVolume", volume);
    // A slider sends its value with the flag while dragged and without it
    // once let go.
    if (!event.flag) player->PerformVolumeCallback();
  } else if (name == "restore_state") {
    if (!s.empty() && !m_selectionIsPresentation) player->RestoreState(s);
  }
}

void NarratorToolMenuHandler::Update(float dt) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  NarrationPlayer* player = Player();
  if (!core || !player) return;
  const bool right = GetTool()->IsRight();

  // A closed project changes what counts as open for the filter, so the list is rebuilt. In that
  // frame the player's dirty flag is left untouched and is handled at the next one.
  if (m_hadProject && !core->GetProject()) {
    m_listDirty = true;
    m_hadProject = false;
  } else {
    // First belongs to the right hand, second to the left. This hand's half is cleared and the
    // pair written back, so the other panel still sees its own request. The half is cleared in any
    // state, but the list is rebuilt for it only while Idle.
    std::pair<bool, bool> dirty = player->GetAreMenusDirty();
    bool& own = right ? dirty.first : dirty.second;
    if (own) {
      if (player->GetState() == NarrationPlayer::Idle) m_listDirty = true;
      own = false;
      player->SetAreMenusDirty(dirty);
    }
  }
  m_hadProject = core->GetProject() != nullptr;

  // Placed after the flags, so they are taken in even with no menu loaded. m_listDirty then stays
  // set until there is a list to rebuild.
  if (!m_menuRoot) return;
  const int state = player->GetState();
  const MultiplayerClient* client = core->GetMultiplayerClient();
  const bool inSession = client && (client->GetState() == MultiplayerClient::Connected ||
                                    client->GetState() == MultiplayerClient::Recording);
  const PresentationManager* presentations = core->GetPresentationManager();
  // Each known state sets all five button groups, so none keeps a look from the state before. Add
  // a state here and in StateText together.
  switch (state) {
    case NarrationPlayer::Idle:
      ShowStopButton(false);
      ShowSelectionButtons(!m_selectedName.empty(), false);
      // No recording is offered while a multiplayer session is connected or recording, the same
      // condition under which the radial menu's record button does nothing.
      ShowCaptureButton(!inSession);
      ShowDeleteButton(!m_selectedName.empty());
      ShowTrimButton(false);
      // Covers a recording that returns straight to Idle, without the Recorded step in between.
      if (m_previousState == NarrationPlayer::Recording) m_listDirty = true;
      break;
    case NarrationPlayer::Recording:
      ShowStopButton(true);
      ShowSelectionButtons(false, false);
      ShowCaptureButton(false);
      ShowDeleteButton(false);
      ShowTrimButton(false);
      // The selection follows the running recording, so once that is saved it is already the one
      // to play.
      m_selectedName = player->GetCurrentRecordingName();
      m_selectionIsPresentation = false;
      break;
    case NarrationPlayer::Playing:
      ShowStopButton(true);
      ShowSelectionButtons(true, true);
      ShowCaptureButton(false);
      ShowDeleteButton(false);
      ShowTrimButton(false);
      break;
    case NarrationPlayer::Paused:
      ShowStopButton(true);
      ShowSelectionButtons(true, false);
      ShowCaptureButton(false);
      ShowDeleteButton(false);
      // Trimming applies to a paused narration on its own, not to one that is part of a playing
      // presentation.
      ShowTrimButton(!presentations || presentations->GetState() != PresentationManager::Playing);
      break;
    case NarrationPlayer::Recorded:
      ShowStopButton(false);
      ShowSelectionButtons(false, false);
      ShowCaptureButton(false);
      ShowDeleteButton(false);
      ShowTrimButton(false);
      break;
    default:
      LOG_WITH_POSITION(LOG_ERROR, "Unhandled state in NarratorToolMenuHandler::Update()");
      break;
  }
  if (const std::string text = StateText(state); !text.empty()) SetStateDescription(text);
  m_previousState = state;

  if (m_deleteHeld) UpdateDeleteHold(dt);

  SetBackButtonVisible(!SameFolder(m_currentFolder, kRootFolder));

  std::pair<bool, bool> volume = player->GetShouldUpdateVolumeSlider();
  // The slider is refreshed when either half is set, but only this hand's half is cleared. The
  // other one stays until that hand's panel has run.
  if (volume.first || volume.second) {
    if (const AudioScene* scene = core->GetAudioScene()) ShowVolume(scene->GetUserGain(0));
    (right ? volume.first : volume.second) = false;
    player->SetShouldUpdateVolumeSlider(volume);
  }

  // Rebuilding comes last, so several changes within a frame cost one rebuild and the rows show
  // the final selection and folder.
  if (m_listDirty) {
    RebuildList();
    m_listDirty = false;
  }
}

void NarratorToolMenuHandler::UpdateDeleteHold(float dt) {
  const DefaultToolDevices* devices = GetTool()->GetDevices();
  QX::VR::IControllerPtr controller;
  // Pointer 0 is resolved to the right controller, any other to the left. Without tool devices the
  // controller stays null, which counts as a released trigger.
  if (devices)
    controller = m_deletePointer == 0 ? devices->GetResolvedRightController() : devices->GetResolvedLeftController();
  if (!TriggerHeld(controller)) {
    CancelDelete();
    return;
  }
  m_deleteHoldTime += dt;
  if (m_deleteHoldTime > kDeleteHold) {
    // The hold is ended before the deletion, so a trigger that stays down cannot delete the next
    // selection too. The controller is not null here, because TriggerHeld has returned true for
    // it.
    CancelDelete();
    controller->TriggerHaptic(kDeletePulse, 0);
    DeleteSelected();
    return;
  }
  if (Widget* progress = Find<Widget>("delete_current_recording_progress"))
    progress->SetLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::REL, m_deleteHoldTime * 50.0f);
}

// Works on the selection alone, so a narration must be selected. If the removal fails, the
// selection and the list stay as they were.
void NarratorToolMenuHandler::DeleteSelected() {
  Core* core = GetTool()->GetCore();
  NarrationLibrary* library = core->GetNarrationLibrary();
  if (!library || m_selectedName.empty() || m_selectionIsPresentation) return;
  // Only the file the library lists under that name, by its listed path.
  const fs::path path = library->GetPathFromFilename(m_selectedName + NarrationLibrary::kExtension);
  // The form of exists with an error code does not throw. The check only decides on the warning: a
  // file that has vanished still goes on to RemoveFile, so its entry can leave the library.
  std::error_code error;
  if (!path.empty() && !fs::exists(NarrationLibrary::Folder().parent_path() / path, error))
    LOG_WITH_POSITION(LOG_WARNING, "The narration file %s was already gone; its entry is removed",
                      path.generic_string().c_str());
  if (path.empty() || !library->RemoveFile(path)) {
    LOG_WITH_POSITION(LOG_WARNING, "The narration \"%s\" could not be deleted", m_selectedName.c_str());
    return;
  }
  m_listDirty = true;
  // Cleared before the rebuild, which would otherwise look for a row that no longer exists; with
  // an empty selection it picks a new one.
  m_selectedName.clear();
  if (QX::EventManager* events = core->GetEventManager()) {
    QX::BasicEvents::GUIAction deleted;
    deleted.action = "recording_deleted";
    deleted.flag = true;
    // The numbers are the reverse of those in RebuildList: a right-hand tool registers its list
    // with 8 and sends this with 16, the left hand's number. The other panel thereby learns that
    // its list is out of date.
    events->SendEvent(deleted, GetTool()->IsRight() ? 16 : 8);
  }
  library->NarrationDeletedFromVR();
}

void NarratorToolMenuHandler::RebuildList() {
  ScrollWindow* list = Find<ScrollWindow>("recordings_scrollwindow");
  if (!list) return;
  // Input is unregistered before the rows are deleted, so no press can be delivered to a row that
  // is gone. It is registered again only at the very end, so a return in between leaves an empty
  // list without input.
  list->UnregisterInput();
  list->DeleteChildren();
  Core* core = GetTool()->GetCore();
  NarrationPlayer* player = Player();
  const NarrationLibrary* library = core->GetNarrationLibrary();
  if (!m_rowTemplate || !player) return;
  const std::vector<std::string> names = player->GetRecordingNames();
  const std::vector<fs::path> folders = library ? library->GetFolders() : std::vector<fs::path>();
  const VoxelProject* current = core->GetCurrentProject();
  const BaseProject* attached = core->GetAttachedProject();
  const std::string currentName = current ? current->GetProjectName() : std::string();
  const std::string attachedName = attached ? attached->GetProjectName() : std::string();
  // An empty name counts as not open; otherwise a required project without a name would match the
  // empty string that stands for no current or attached project.
  auto isOpen = [&](const std::string& project) {
    return !project.empty() && (project == currentName || project == attachedName);
  };
  // The factor scales all four components, the alpha included.
  const glm::vec4 highlight = Colour("Accent") * 0.9f;

  float y = 0.0f;
  // The row is placed at the present y, and the caller moves y on after adding it. The first row
  // is at 0, the third at 2 * kRowPitch. Until AddChild the row belongs to nobody else, so each
  // caller must add it.
  auto newRow = [&]() {
    Widget* row = m_rowTemplate->DeepClone();
    Constrain(row, LayoutConstraint::TOP, LayoutConstraint::PT, y);
    return row;
  };
  auto header = [&](const std::string& text, bool open, const char* action, const std::string& argument) {
    Widget* row = newRow();
    if (auto* label = dynamic_cast<Label*>(row->FindByName("ButtonLabel"))) {
      label->SetText(text, false);
      Constrain(label, LayoutConstraint::LEFT, LayoutConstraint::REL, 15.0f);
    }
    // The template carries both icons, and the one that does not fit the state is deleted.
    DeleteNamed(row, open ? "ButtonIconClosed" : "ButtonIconOpen");
    if (auto* button = dynamic_cast<InputWidget*>(row->FindByName("Button"))) {
      button->SetAction(action);
      button->SetArgument(argument);
      Constrain(button, LayoutConstraint::LEFT, LayoutConstraint::PT, 0.0f);
      Constrain(button, LayoutConstraint::RIGHT, LayoutConstraint::PT, 0.0f);
    }
    list->AddChild(row);
    y += kRowPitch;
  };
  auto item = [&](const std::string& text, const char* action, bool selected) {
    Widget* row = newRow();
    DeleteNamed(row, "ButtonIconOpen");
    DeleteNamed(row, "ButtonIconClosed");
    auto* button = dynamic_cast<InputWidget*>(row->FindByName("Button"));
    if (button) {
      button->SetAction(action);
      // The visible text is also the argument, so OnGUIAction receives exactly the name that later
      // rebuilds compare with the selection.
      button->SetArgument(text);
    }
    if (auto* label = dynamic_cast<Label*>(row->FindByName("ButtonLabel"))) label->SetTextAndStyle(text, kRowStyle, false);
    if (button && selected) Paint(button, highlight);
    list->AddChild(row);
    y += kRowPitch;
  };

  // The header shows the last part of the current path, with a readable title in place of the root
  // folder's name.
  std::string title = m_currentFolder.filename().string();
  if (title == kRootFolder) title = "Narrations";
  header(title, m_narrationsOpen, "narration_rootfolder", m_currentFolder.generic_string());

  if (m_narrationsOpen) {
    // Folders and narrations of the current folder, in library order.
    std::multimap<int, std::pair<bool, std::string>> entries;
    if (library) {
      // Only direct children of the current folder are taken; deeper folders appear once their
      // parent is opened.
      for (const fs::path& folder : folders)
        if (SameFolder(folder.parent_path(), m_currentFolder))
          entries.emplace(library->GetIndexByPath(folder), std::make_pair(true, folder.generic_string()));
      for (const std::string& name : names) {
        // The player's names lack the extension that the library lists files under. A recording
        // the library does not know is left out.
        const fs::path path = library->GetPathFromFilename(name + NarrationLibrary::kExtension);
        if (!path.empty() && SameFolder(path.parent_path(), m_currentFolder))
          entries.emplace(library->GetIndexByPath(path), std::make_pair(false, name));
      }
    }
    // The multimap sorts by library index and keeps equal indexes in the order of insertion, so a
    // folder comes before a narration with the same index.
    for (const auto& [index, entry] : entries) {
      const auto& [isFolder, text] = entry;
      if (!isFolder) {
        if (m_filterByOpenedProjects) {
          const std::vector<std::string> required = player->GetRecordingRequiredProjects(text);
          // none_of is true for an empty list, so with the filter on a narration that requires no
          // project is hidden as well.
          if (std::none_of(required.begin(), required.end(), isOpen)) continue;
        }
        // With nothing selected, the first narration to pass the filter triggers a default: the
        // last name the player lists, not the row at hand. That name may belong to another folder,
        // and then no row here is highlighted.
        if (m_selectedName.empty() && !names.empty()) {
          m_selectedName = names.back();
          m_selectionIsPresentation = false;
        }
        // Name and kind are both compared, so a selected presentation does not highlight a
        // narration that happens to share its name.
        item(text, "selected_recording", text == m_selectedName && !m_selectionIsPresentation);
      } else {
        const fs::path folder(text);
        Widget* row = newRow();
        if (auto* label = dynamic_cast<Label*>(row->FindByName("ButtonLabel"))) {
          label->SetText(folder.filename().string(), false);
          Constrain(label, LayoutConstraint::LEFT, LayoutConstraint::REL, 15.0f);
        }
        // A subfolder is entered, not unfolded, so its row has the closed icon whatever the state.
        // Its label is the last part of the path, while the argument keeps the whole path for
        // OnGUIAction.
        DeleteNamed(row, "ButtonIconOpen");
        if (auto* button = dynamic_cast<InputWidget*>(row->FindByName("Button"))) {
          button->SetAction("narration_subfolder");
          button->SetArgument(text);
          Constrain(button, LayoutConstraint::LEFT, LayoutConstraint::REL, 3.0f);
          Constrain(button, LayoutConstraint::RIGHT, LayoutConstraint::PT, 0.0f);
        }
        list->AddChild(row);
        y += kRowPitch;
      }
    }
  }

  header("Presentations", m_presentationsOpen, "presentation_folder", std::string());
  const PresentationLibrary* presentations = core->GetPresentationLibrary();
  if (m_presentationsOpen && presentations) {
    const std::vector<std::string> files = presentations->GetFiles();
    const VolumeLibrary* volumes = core->GetVolumeLibrary();
    for (const std::string& path : files) {
      if (m_filterByOpenedProjects) {
        const PresentationManager* manager = core->GetPresentationManager();
        // With the filter on, each presentation file is read at every rebuild to learn its
        // projects; without the filter none is read.
        const PresentationFile presentation =
            manager ? manager->ReadPresentationFile(path, QX::Location::WorkingDir) : PresentationFile();
        const bool shown = volumes && std::any_of(presentation.projects.begin(), presentation.projects.end(),
                                                  [&](const PresentationFile::NarrationProject& project) {
                                                    // The file names its projects by hash, so the volume
                                                    // library has to turn each hash into the name that
                                                    // isOpen compares. One open project is enough, and
                                                    // without the library no presentation passes.
                                                    return isOpen(volumes->GetProjectByHash(project.hash).name);
                                                  });
        if (!shown) continue;
      }
      const std::string fileName = fs::path(path).filename().string();
      // Reached with an empty selection only if no narration row set one, so narrations take
      // precedence as the default.
      if (m_selectedName.empty() && !files.empty()) {
        m_selectedName = fs::path(files.back()).filename().string();
        m_selectionIsPresentation = true;
      }
      item(fileName, "selected_presentation", fileName == m_selectedName && m_selectionIsPresentation);
    }
  }

  // y is now the sum of all row pitches, since each row added one; the tail is taken off so
  // scrolling ends closer to the last row.
  list->SetContentLength(y - kListTail);
  list->SetSnapInterval(kSnapInterval);
  if (QX::EventManager* events = core->GetEventManager()) list->RegisterInput(events, GetTool()->IsRight() ? 8 : 16);
}
