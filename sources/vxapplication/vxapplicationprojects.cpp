// Opening and closing projects: by path through the volume library and the
// card manager, and following the projects the shared session shows.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "datalibraries/cardmanager.h"
#include "datalibraries/volumelibrary.h"
#include "menustates/helpmenustate.h"
#include "menustates/mainmenustate.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "presentations/presentationmanager.h"
#include "projectfileio/projectio.h"
#include "projects/baseproject.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "statesync/largerecordstore.h"
#include "sphinxvoicecontroller/voicecommandmanager.h"
#include "statesync/worldstate.h"
#include "vxapplication/vxapplication.h"

namespace {

// Stands for "no project" as a definite value. FollowSharedProjects tells it apart from an empty
// name, which means that nothing has been set.
constexpr const char* kNoProject = "\n";

// The library entry to open the file by: the entry that already lists this
// path, else a new one named after the file stem. A placeholder name is
// always rewritten; a stem another file already holds gets a number, so
// b/brain.vxg never opens a/brain.vxg.
VolumeLibrary::LibraryEntry EntryForPath(VolumeLibrary& library, const std::string& path, const char* placeholder) {
  const std::string stem = std::filesystem::path(path).stem().string();
  if (stem != placeholder) {
    // An empty name in the result means the library does not list this path, and a new entry is
    // made below.
    const VolumeLibrary::LibraryEntry listed = library.GetEntryFromPath(path);
    if (!listed.name.empty()) return listed;
  }
  std::string name = stem;
  if (stem != placeholder) {
    // Counts up until a name is free: with "brain" and "brain (2)" taken, the file becomes "brain
    // (3)". The placeholder skips this loop and keeps its name, so its entry is reused rather than
    // multiplied.
    for (int number = 2; library.HasEntry(name); ++number) name = stem + " (" + std::to_string(number) + ")";
  }
  VolumeLibrary::LibraryEntry entry;
  entry.path = path;
  entry.name = name;
  // The entry has to be stored before returning, because OpenProjectByPath puts only names on the
  // card; the path is kept here.
  library.PutEntry(entry, "", true);
  return entry;
}

// The multiplayer client is not disconnected.
bool InSession(const Core& core) {
  const MultiplayerClient* client = core.GetMultiplayerClient();
  return client && client->GetState() != MultiplayerClient::Disconnected;
}

}  // namespace

// Both files are checked before the library or a card is touched, so a false result leaves them
// unchanged. True means the restore was started; its outcome is not examined here.
bool vxApplication::OpenProjectByPath(std::string path, std::string attachedPath, bool fromSession) {
  if (!m_core || !m_core->GetVolumeLibrary() || !m_core->GetCardManager()) return false;
  const bool attached = !attachedPath.empty();
  if (!ProjectIO::IsAProjectFile(path)) return false;
  if (attached && !ProjectIO::IsAProjectFile(attachedPath)) return false;

  VolumeLibrary& library = *m_core->GetVolumeLibrary();
  const VolumeLibrary::LibraryEntry main = EntryForPath(library, path, "empty");
  std::string secondName = kNoProject;
  // The second slot has a placeholder name of its own, so the two placeholders can be listed side
  // by side.
  if (attached) secondName = EntryForPath(library, attachedPath, "empty2").name;

  CardManager& cards = *m_core->GetCardManager();
  // Only the project fields of the card are replaced. Whatever else it holds, and the restoring
  // flag, go back to RestoreState as they came.
  auto [restoring, card] = cards.GetIsRestoringSharedCard();
  card.m_projectName = main.name;
  card.m_projectName_2 = secondName;
  card.m_has_2 = attached;
  cards.RestoreState(card, restoring, fromSession);
  return true;
}

// Does nothing without a main project, so callers need not check first.
void vxApplication::CloseOpenedProject() {
  if (!m_core || !m_core->GetProject()) return;
  // Menus back to idle, projects deleted, project tools reset.
  m_core->CloseProjects();
  if (VoiceCmd::VoiceCommandManager* voice = m_core->GetVoiceCommandManager()) voice->ResetStates();
  const NarrationPlayer* narration = m_core->GetNarrationPlayer();
  const PresentationManager* presentations = m_core->GetPresentationManager();
  const bool narrationPlays = narration && narration->GetState() == NarrationPlayer::Playing;
  const bool presentationPlays = presentations && presentations->GetState() == PresentationManager::Playing;
  // The reset moves both camera and world, so it is left out while a narration or presentation is
  // playing and the view stays where it is.
  if (!narrationPlays && !presentationPlays) ResetCameraTransformation();
}

void vxApplication::OpenProjectList() {
  if (!m_core) return;
  MenuStateMachine* menus = m_core->GetMenuStateMachine();
  // CloseProjects already returns the menus to idle, so ResetToIdle is needed only when nothing is
  // open. Unlike CloseOpenedProject, this path leaves the camera and the voice command states
  // alone.
  if (m_core->GetProject()) {
    m_core->CloseProjects();
  } else if (menus) {
    menus->ResetToIdle();
  }
  if (menus) menus->PushState<MainMenuState>();
}

// Open menus are popped first, so the help menu does not end up stacked on top of one.
void vxApplication::OpenHelpMenu() {
  if (!m_core) return;
  MenuStateMachine* menus = m_core->GetMenuStateMachine();
  while (menus->IsTopMenuOpen()) menus->PopState();
  menus->PushState<HelpMenuState>();
}

std::vector<ServerInfo> vxApplication::DiscoverLocalServers() {
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  if (!client) return {};
  client->Init();
  client->DiscoverLocalServers();
  // Blocks the calling thread for 300 milliseconds to give servers time to answer. The Update
  // after it lets the client process what has arrived before the list is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  client->Update(0.1f);
  return client->GetLocalServerList();
}

// Brings the open projects in line with the names in the shared state. It acts only when that
// state is dirty, and holds still during a capture unless a narration is playing.
void vxApplication::FollowSharedProjects() {
  const StateSync::WorldState* world = m_core->GetWorldState();
  VolumeLibrary* library = m_core->GetVolumeLibrary();
  if (!world || !library || !world->IsDirty() || (IsCapturing() && !IsNarrationPlaying())) return;

  std::string opened;
  std::string attached;
  world->GetLargeRecordStore().Read(StateSync::LargeRecordStore::OPENED_PROJECT, opened);
  world->GetLargeRecordStore().Read(StateSync::LargeRecordStore::ATTACHED_PROJECT, attached);

  const BaseProject* main = m_core->GetProject();
  const BaseProject* second = m_core->GetAttachedProject();
  // With nothing open, the "\n" marker counts as equal and any other name as different. An empty
  // name also differs here, but the condition below filters it out, so an unset record does not
  // trigger a reopening.
  const bool openedDiffers = main ? main->GetProjectName() != opened : opened != kNoProject;
  const bool attachedDiffers = second ? second->GetProjectName() != attached : attached != kNoProject;

  if ((!opened.empty() && openedDiffers) || (!attached.empty() && attachedDiffers)) {
    // An empty path means the library does not know the name. The marker is looked up as well,
    // which is why the test below accepts it separately.
    const std::string openedPath = library->GetEntry(opened).path;
    const std::string attachedPath = library->GetEntry(attached).path;
    const bool openedFound = !openedPath.empty();
    const bool attachedFound = !attachedPath.empty();
    // Everything is closed even if only one of the two names changed, since OpenProjectByPath sets
    // both slots together. If the shared state shows no project, this close is the whole effect.
    CloseOpenedProject();
    if ((openedFound || opened == kNoProject) && (attachedFound || attached == kNoProject || attached.empty())) {
      if (openedFound) OpenProjectByPath(openedPath, attachedPath, false);
    } else {
      // Projects this library does not know show as the placeholders.
      const std::string empty = QX::FileSystem::GetAbsolutePath("empty.vxg", QX::Location::ProgramData).string();
      const std::string empty2 =
          attachedFound ? QX::FileSystem::GetAbsolutePath("empty2.vxg", QX::Location::ProgramData).string() : "";
      OpenProjectByPath(empty, empty2, true);
    }
  } else if (opened.empty() && main && !IsNarrationPlaying() && InSession(*m_core)) {
    // Alone, nothing writes the shared name: an unset name must not close
    // what the user opened.
    CloseOpenedProject();
  }
}
