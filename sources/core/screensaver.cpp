/*
 * Runs an unattended show of library volumes, driven by Update. While idle, Update adds up still
 * time until Start begins the show; during the show each volume stands for kShowTime before
 * ShowNextVolume has the card manager open another, until the head moves far enough for Wake. Both
 * movement tests measure from m_headPosition, and m_triedThisPeriod keeps an entry from being
 * handed over twice in one show period.
 */
#include "core/screensaver.h"

#include <glm/geometric.hpp>
#include <unordered_set>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/cardmanager.h"
#include "datalibraries/cardrecord.h"
#include "keyframemanager/keyframemanager.h"
#include "projectfileio/projectio.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxvr/qxvr.h"
#include "toolchain/toolchain.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/dronecamera.h"
#include "vrscene/vrselector.h"

namespace {

// Every piece between commas, empty ones kept, trimmed.
std::vector<std::string> SplitKeywords(const std::string& keywords) {
  std::vector<std::string> pieces = Split(keywords, ',');
  for (std::string& piece : pieces) piece = Trim(piece);
  return pieces;
}

}  // namespace

std::vector<std::string> ScreenSaver::SelectEntries(const std::vector<VolumeLibrary::LibraryEntry>& entries,
                                                    const std::string& keywords) {
  std::vector<std::string> selection;
  std::unordered_set<std::string> chosen;
  std::unordered_set<std::string> tried;
  for (const std::string& keyword : SplitKeywords(keywords)) {
    // A keyword given twice cannot add anything the first did not.
    if (!tried.insert(keyword).second) continue;
    // Keyword order outranks library order: with X noted "b", Y "a b" and Z "a", the keywords
    // "a,b" give Y, Z, X. Entries are told apart by name, so a second one with the same name is
    // left out.
    for (const VolumeLibrary::LibraryEntry& entry : entries) {
      if (chosen.count(entry.name) || entry.notes.find(keyword) == std::string::npos) continue;
      chosen.insert(entry.name);
      selection.push_back(entry.name);
    }
  }
  return selection;
}

std::string ScreenSaver::ChooseNextEntry(const std::vector<VolumeLibrary::LibraryEntry>& entries,
                                         const std::vector<std::string>& selection,
                                         const std::string& openName) {
  const size_t count = entries.size();
  if (count == 0) return std::string();
  // The walk below follows the order of the library; the selection serves only as a set.
  const std::unordered_set<std::string> selected(selection.begin(), selection.end());
  bool passedOpen = openName.empty();
  // Steps taken since the walk last started a full pass: one whole pass
  // without the open entry, or without a choice after it, ends the walk.
  size_t steps = 0;
  // With entries A, B, C, D, C open and only B selected, the walk passes C at index 2, tries D and
  // A, and returns B at index 5.
  for (size_t i = 0; steps < count; ++i, ++steps) {
    const VolumeLibrary::LibraryEntry& entry = entries[i % count];
    if (!passedOpen) {
      if (entry.name == openName) {
        passedOpen = true;
        steps = 0;
      }
      continue;
    }
    if (!openName.empty() && entry.name == openName) return std::string();
    if (selected.count(entry.name) && ProjectIO::IsAProjectFile(entry.path)) return entry.name;
  }
  return std::string();
}

void ScreenSaver::SetIsExhibitMode(bool on) {
  m_isExhibitMode = on;
  // Turning the mode off only clears the flag; tools and views are not put back here.
  if (!on) return;
  if (m_toolchain) m_toolchain->ResetToDefaultTools();
  if (VirtualDisplay* display = m_core ? m_core->GetVirtualDisplay() : nullptr) {
    display->SetViewVisible(1, false);
    display->SetViewVisible(2, false);
  }
}

bool ScreenSaver::ToolViewsAllowed(const Core* core) {
  const ScreenSaver* saver = core ? core->GetScreenSaver() : nullptr;
  return !saver || !saver->GetIsExhibitMode();
}

void ScreenSaver::Update(float dt) {
  VRSelector* selector = m_core ? m_core->GetVRSelector() : nullptr;
  KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  if (!selector || !keyFrames) return;
  const std::shared_ptr<QX::VR> vr = selector->GetVR();
  if (!vr) return;

  const bool worn = vr->IsHeadsetMounted();
  // Only the change from not worn to worn resets the camera, so a headset that stays on is not
  // reset every frame.
  if (worn && !m_wasHeadsetWorn) keyFrames->ResetCameraTransformation();
  m_wasHeadsetWorn = worn;

  const glm::vec3 head = vr->GetHeadPosition();
  // Measured from the stored reference, not from the last frame, so slow drift adds up: while
  // idle, steps of 0.002 pass kStillThreshold at the third, with 0.006.
  const float moved = glm::distance(head, m_headPosition);

  if (m_isShowing) {
    if (moved > kWakeThreshold) {
      Wake(head);
      return;
    }
    m_showTimer += dt;
    if (m_showTimer < kShowTime && m_core->GetProject()) return;
    // Without a project the next entry is tried at once, but not one that
    // already failed in this period: a broken entry is not reopened every frame.
    if (m_showTimer >= kShowTime) {
      m_showTimer = 0.0f;
      m_triedThisPeriod.clear();
    }
    // When nothing was handed over the timer runs on, so a session without a project gets a new
    // round of tries once kShowTime is reached.
    if (ShowNextVolume()) m_showTimer = 0.0f;
    return;
  }

  // The show starts only in a headset display mode.
  if (!selector->ShouldUseVirtualDisplay()) return;
  if (moved > kStillThreshold) {
    m_headPosition = head;
    m_idleTimer = 0.0f;
    return;
  }
  m_idleTimer += dt;
  if (m_idleTimer < kIdleStart) return;
  Start(head);
}

void ScreenSaver::Wake(const glm::vec3& head) {
  // The new reference and the cleared idle timer mean that the next show needs the full kIdleStart
  // of stillness again. The open project is left open.
  m_headPosition = head;
  m_core->GetKeyFrameManager()->SetPlayIntroSequence(false);
  m_showTimer = 0.0f;
  m_idleTimer = 0.0f;
  m_isShowing = false;
  SetMainProjectFoveated(true);
}

void ScreenSaver::Start(const glm::vec3& head) {
  m_headPosition = head;
  if (DroneCamera* drone = m_core->GetDroneCamera()) drone->SetDroneEnabled(false);
  if (BaseProject* main = m_core->GetProject()) main->ResetPositionInRoom();
  m_core->GetKeyFrameManager()->SetPlayIntroSequence(true);
  m_showTimer = 0.0f;
  m_triedThisPeriod.clear();
  m_isShowing = true;
  SetMainProjectFoveated(false);
}

bool ScreenSaver::ShowNextVolume() {
  const VolumeLibrary* library = m_core->GetVolumeLibrary();
  CardManager* cards = m_core->GetCardManager();
  if (!library || !cards) return false;
  const std::vector<VolumeLibrary::LibraryEntry> entries = library->GetLibraryEntries();
  const BaseProject* main = m_core->GetProject();
  const std::string openName = main ? main->GetProjectName() : std::string();
  const std::vector<std::string> selection =
      SelectEntries(entries, ConfigManager::GetVariable<std::string>("exhibitModeKeywords"));
  if (selection.empty() && openName.empty()) return false;
  std::vector<std::string> untried;
  for (const std::string& name : selection) {
    // Tried entries are taken out before the walk, so once all have been tried it finds none until
    // the period ends.
    if (!m_triedThisPeriod.count(name)) untried.push_back(name);
  }
  const std::string next = ChooseNextEntry(entries, untried, openName);
  if (next.empty()) return false;
  // Marked before the opening, whose outcome is not looked at here, so an entry that fails to open
  // is still skipped on the next frame.
  m_triedThisPeriod.insert(next);

  CardRecord card;
  card.m_projectName = next;
  cards->RestoreState(card, false, false);
  // The project is asked for again, because after RestoreState main may no longer be the open one.
  if (BaseProject* current = m_core->GetProject()) current->ResetPositionInRoom();
  m_core->GetKeyFrameManager()->SetPlayIntroSequence(true);
  return true;
}

void ScreenSaver::SetMainProjectFoveated(bool on) {
  if (VoxelProject* volume = BaseProject::ToVoxelProject(m_core->GetProject())) volume->SetFoveated(on);
}
