/*
 * Keeps cards, which are saved views of a project, in a LevelDB store and brings the scene back to
 * what a card holds. A card is written field by field into one binary record, used alike for the
 * store and for single card files. Saving encodes the picture and stores the card in a background
 * task, while restoring is queued for the main thread, where the menus, the project, an attached
 * project and the user's place are set in that order. In a multiplayer session the project names
 * may go to the session first, and the session may then take over the placing. Without an open
 * store, lookups give empty cards and writes report false.
 */
#include "datalibraries/cardmanager.h"

#include <json/json.h>
#include <leveldb/db.h>
#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/volumelibrary.h"
#include "foundation/voxels/pngwriter.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/densevoxelviewerstate.h"
#include "menustates/idlemenustate.h"
#include "menustates/mainmenustate.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxcommon/jsonparse.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxvrworldtransform.h"
#include "projects/itransformation.h"
#include "vrscene/vrselector.h"
#include "statesync/worldstate.h"
#include "taskmanager/taskmanager.h"

namespace {

// Sent to the session for "no attached project" in place of an empty string. Restore counts both
// this and the empty string as no name.
constexpr const char* kNoProject = "\n";

// Failures are logged and not passed on, so a card with unreadable settings still restores its
// project. Empty text means the card has no settings, and the project keeps its own.
void ApplyShaderSettings(VoxelProject& project, const std::string& text) {
  if (text.empty() || !project.GetRenderSchemes()) return;
  Json::Value document;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!QX::ParseJson(builder, text, document, &errors)) {
    LOG_WITH_POSITION(LOG_WARNING, "The card's render settings are not JSON: %s", errors.c_str());
    return;
  }
  try {
    project.GetRenderSchemes()->Deserialize(document);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The card's render settings were not applied: %s", error.what());
  }
}

// The work can run after the caller has returned, so it must capture copies and no references to
// the caller's locals.
void QueueOnMainThread(std::function<void()> work) {
  TaskManager::GetInstance()->AddMainThreadTask(new std::function<void()>(std::move(work)));
}

// The project comes first so that LevelDB's sorted order keeps the cards of one project together.
// GetProjectCards depends on this and on the colons: project "Heart" and id "4b" give "Heart::4b".
std::string CardKey(const std::string& project, const std::string& id) { return project + "::" + id; }

// Takes the store as an argument and uses no CardManager, so that SaveCard's background task can
// call it too. A card already stored under the same key is replaced.
bool StoreCard(leveldb::DB* db, const std::string& project, const std::string& id, const CardRecord& card) {
  if (!db) return false;
  QX::FileHandle file(new MemoryFileAppenable());
  WriteCardRecord(file, card);
  // The slice only points at the record's bytes, so the memory file has to live until Put returns.
  const leveldb::Slice value(file.GetPointerConst(), file.GetSize());
  const leveldb::Status status = db->Put(leveldb::WriteOptions(), CardKey(project, id), value);
  if (!status.ok()) LogMessage(LOG_ERROR, "The card %s could not be stored: %s", id.c_str(), status.ToString().c_str());
  return status.ok();
}

// The bytes need to stay valid only during the call, as the record is read completely before it
// returns.
CardRecord CardFromBytes(const char* data, size_t size) {
  CardRecord card;
  QX::FileHandle file(new MemoryFileNoCopy(data, size));
  ReadCardRecord(file, card);
  return card;
}

// A version-4 UUID as 32 lower-case hexadecimal digits.
std::string NewCardId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from the bytes it already has. Other errors throw, as an identifier with unfilled bytes
    // could repeat and overwrite a card.
    const ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("The random source failed; no card identifier.");
    }
    got += static_cast<size_t>(n);
  }
  // The upper half of byte 6 holds the UUID version: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 hold the UUID variant and must be 10: 0xE7 becomes 0xA7.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0F];
  }
  return id;
}

// Project names come from other users' cards: the picture's sub-folder is
// always one harmless path component.
std::string PictureFolderName(const std::string& project) {
  if (QX::FileSystem::IsPlainName(project)) return project;
  std::string name;
  // Different projects can end up in the same folder: "a/b" and "a\b" both become "a_b".
  for (char c : project) name += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
  // The second check catches names that IsPlainName refuses for reasons other than separators and
  // zero bytes. They share the folder "_".
  if (name.empty() || name == "." || name == ".." || !QX::FileSystem::IsPlainName(name)) return "_";
  return name;
}

// Gives the text that ApplyShaderSettings reads back. It is empty for a project that is not a
// voxel project or has no render schemes, which on restoring means "leave the settings alone".
std::string RenderSchemesText(BaseProject* project) {
  auto* voxels = dynamic_cast<VoxelProject*>(project);
  if (!voxels || !voxels->GetRenderSchemes()) return std::string();
  std::ostringstream text;
  text << voxels->GetRenderSchemes()->Serialize();
  return text.str();
}

// Without a project or a transformation the three outputs stay untouched, so the card keeps the
// values it had before the call.
void ReadTransformation(const BaseProject* project, glm::vec3& position, glm::quat& rotation, glm::vec3& scale) {
  const ITransformation* transformation = project ? project->GetTransformation() : nullptr;
  if (!transformation) return;
  position = transformation->GetPosition();
  rotation = glm::quat_cast(glm::mat3(transformation->GetRotation()));
  scale = glm::vec3(transformation->GetScale());
}

}  // namespace

// The order of the writes is the format: the record has no field names and no version number.
// ReadCardRecord must read the same fields in the same order, and a field put in the middle would
// make cards already stored unreadable.
void WriteCardRecord(QX::FileHandle& file, const CardRecord& card) {
  QX::Serialiser out(file, true, false);
  const auto quat = [&out](const glm::quat& q) {
    out.Write(q.x);
    out.Write(q.y);
    out.Write(q.z);
    out.Write(q.w);
  };
  out.Write(card.m_user_position);
  quat(card.m_user_rotation);
  out.Write(card.m_scene_position);
  quat(card.m_scene_rotation);
  out.Write(card.m_scene_scale);
  for (const std::string* text : {&card.m_title, &card.m_description, &card.m_projectName, &card.m_shaderSettings,
                                  &card.m_imageFilename, &card.m_imageDataFull, &card.m_imageDataThumbnail}) {
    out.Write(*text);
  }
  out.Write(card.m_currentFrame);
  out.Write(card.m_hasPose);
  // A card without a pose ends here, so nothing about a second project is kept for it.
  if (!card.m_hasPose) return;
  out.Write(card.m_has_2);
  out.Write(card.m_position_2);
  quat(card.m_rotation_2);
  out.Write(card.m_scale_2);
  out.Write(card.m_shaderSettings_2);
  out.Write(card.m_projectName_2);
}

void ReadCardRecord(const QX::FileHandle& file, CardRecord& card) {
  QX::Serialiser in(file, false, true);
  const auto quat = [&in](glm::quat& q) {
    in.Read(q.x);
    in.Read(q.y);
    in.Read(q.z);
    in.Read(q.w);
  };
  // Fields that a short record does not contain keep their defaults and not what the caller's card
  // held before.
  card = CardRecord();
  in.Read(card.m_user_position);
  quat(card.m_user_rotation);
  in.Read(card.m_scene_position);
  quat(card.m_scene_rotation);
  in.Read(card.m_scene_scale);
  for (std::string* text : {&card.m_title, &card.m_description, &card.m_projectName, &card.m_shaderSettings,
                            &card.m_imageFilename, &card.m_imageDataFull, &card.m_imageDataThumbnail}) {
    in.Read(*text);
  }
  in.Read(card.m_currentFrame);
  in.Read(card.m_hasPose);
  // A record that was written without a pose has no more bytes, so the end of the file decides
  // here and not m_hasPose.
  if (file.Tell() >= file.GetSize()) return;
  in.Read(card.m_has_2);
  // The writer puts out the second project's fields even when there is none. They are left unread,
  // and the card keeps its defaults for them.
  if (!card.m_has_2) return;
  in.Read(card.m_position_2);
  quat(card.m_rotation_2);
  in.Read(card.m_scale_2);
  in.Read(card.m_shaderSettings_2);
  in.Read(card.m_projectName_2);
}

CardManager::CardManager(Core* core) : m_core(core) {
  const std::string path =
      QX::FileSystem::GetNativePathString(QX::FileSystem::GetAbsolutePath("cards", QX::Location::LocalAppData));
  // LevelDB creates its own folder but not the folders above it.
  QX::FileSystem::MkDirs(std::filesystem::path(path).parent_path());
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  // LevelDB lets only one process hold a store, so opening also fails while another running
  // instance has it. m_db then stays null, which the other methods check for.
  const leveldb::Status status = leveldb::DB::Open(options, path, &db);
  if (status.ok()) {
    m_db.reset(db);
    return;
  }
  LogMessage(LOG_WARNING, "The card store %s cannot be opened: %s", path.c_str(), status.ToString().c_str());
  // Inside the session's construction the VR selector does not exist yet:
  // the notice waits for no selector.
  const VRSelector* selector = m_core ? m_core->GetVRSelector() : nullptr;
  if (selector && ConfigManager::GetVariable<bool>("childWindow") && !selector->GetAutoBindSteamVR()) {
    NotificationMessage(
        "Voxenta can't seem to access your cards. Card features will be disabled for now, and pictures taken in "
        "Voxenta will just be saved in your user pictures directory.");
  }
}

// Queued restores hold their own copy of this flag. They can still run after the manager is gone,
// and read false before they touch it.
CardManager::~CardManager() { *m_alive = false; }

bool CardManager::SaveCardToDB(const std::string& project, const std::string& id, const CardRecord& card) {
  return StoreCard(m_db.get(), project, id, card);
}

// No store, an unknown key and a read error all give a default card, so the caller cannot tell
// them apart by the result.
CardRecord CardManager::GetCard(const std::string& project, const std::string& id) const {
  if (!m_db) return CardRecord();
  std::string value;
  if (!m_db->Get(leveldb::ReadOptions(), CardKey(project, id), &value).ok()) return CardRecord();
  return CardFromBytes(value.data(), value.size());
}

// LevelDB also reports success for a key that does not exist, so true does not prove that there
// was a card.
bool CardManager::DeleteCard(const std::string& project, const std::string& id) {
  if (!m_db) return false;
  return m_db->Delete(leveldb::WriteOptions(), CardKey(project, id)).ok();
}

// Walks the sorted keys from the first one not below the project's name. For "Heart" that may be
// "Heart 2::a", because a space sorts before a colon. Its head, "Heart 2", is longer and is
// skipped, then "Heart::b" matches and gives the id "b". Once cards were found, the first key with
// another head ends the walk.
ProjectCards CardManager::GetProjectCards(const std::string& project) const {
  ProjectCards cards;
  if (!m_db) return cards;
  std::unique_ptr<leveldb::Iterator> it(m_db->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(project); it->Valid();) {
    const leveldb::Slice key = it->key();
    const std::string_view text(key.data(), key.size());
    const size_t first = text.find(':');
    const size_t last = text.rfind(':');
    const std::string_view head = text.substr(0, first);
    if (head == project) {
      // Key and value point into the iterator and are valid only until Next, so the id and the
      // card are taken out before moving on.
      const leveldb::Slice value = it->value();
      const std::string id(last == std::string_view::npos ? text : text.substr(last + 1));
      cards[id] = CardFromBytes(value.data(), value.size());
      it->Next();
    } else if (!cards.empty()) {
      break;
    } else if (head.size() > project.size() && head.substr(0, project.size()) == project) {
      // A longer project name that sorts before this project's keys.
      it->Next();
    } else {
      break;
    }
  }
  return cards;
}

// A file that cannot be opened gives a default card.
CardRecord CardManager::GetSupplementalCard(const std::string& path) {
  CardRecord card;
  const QX::FileHandle file = QX::FileSystem::OpenFile(path, QX::IFile::FILE_READ, QX::Location::WorkingDir);
  if (!file.Valid()) return card;
  ReadCardRecord(file, card);
  return card;
}

// The record goes to a temporary file beside the target and is renamed over it only when it is
// completely written and synced. A failure part-way therefore leaves an earlier card file as it
// was.
bool CardManager::SaveCardToFile(const CardRecord& card, const std::string& path) {
  QX::FileHandle bytes(new MemoryFileAppenable());
  WriteCardRecord(bytes, card);
  const std::string temporary = path + ".tmp";
  bool written = false;
  {
    // The inner block closes the file before it is renamed.
    QX::FileHandle file = QX::FileSystem::OpenFile(temporary, QX::IFile::FILE_WRITE, QX::Location::WorkingDir);
    if (!file.Valid()) return false;
    written = file.Write(bytes.GetPointerConst(), bytes.GetSize()) && file.Sync();
  }
  std::error_code error;
  if (written) std::filesystem::rename(temporary, path, error);
  if (!written || error) {
    // The outcome was already judged above, so the error value can be reused here. Passing it
    // keeps remove from throwing when there is no temporary file.
    std::filesystem::remove(temporary, error);
    LogMessage(LOG_ERROR, "The card file %s could not be written.", path.c_str());
    return false;
  }
  return true;
}

// The card is replaced together with the flag, also when the flag is cleared.
void CardManager::SetIsRestoringSharedCard(bool restoring, const CardRecord& card) {
  m_isRestoringSharedCard = restoring;
  m_sharedCard = card;
}

void CardManager::RefreshProjectTreeView() {
  if (m_refreshProjectTreeViewCallback) m_refreshProjectTreeViewCallback->PerformVoidCallback();
}

// In a session whose project names differ from the card's, the card's names are sent to the
// session. When connected and not already restoring the shared card, it ends there and no restore
// is queued. While the connection is not yet complete, the names are sent and the local restore is
// queued as well. A playing narration or adoptSessionNames skips the session step.
void CardManager::RestoreState(const CardRecord& card, bool isSharedRestore, bool adoptSessionNames) {
  if (!m_core) return;
  MultiplayerClient* client = m_core->GetMultiplayerClient();
  const NarrationPlayer* narration = m_core->GetNarrationPlayer();
  if (client && !adoptSessionNames && client->GetState() != MultiplayerClient::Disconnected &&
      !(narration && narration->GetState() == NarrationPlayer::Playing)) {
    std::string opened;
    std::string attached;
    ReadSessionNames(opened, attached);
    if (card.m_projectName != opened || card.m_projectName_2 != attached) {
      // The card is stored before the names go out, so that whatever reacts to the new names
      // already finds it.
      SetIsRestoringSharedCard(true, card);
      client->UpdateOpenedProject(card.m_projectName);
      client->UpdateAttachedProject(card.m_projectName_2.empty() ? kNoProject : card.m_projectName_2);
      if (client->GetState() == MultiplayerClient::Connected && !isSharedRestore) return;
    }
  }
  RestoreRequest request;
  request.card = card;
  request.isSharedRestore = isSharedRestore;
  request.adoptSessionNames = adoptSessionNames;
  // The request is captured as a copy because the card is only a reference to the caller's object.
  // The flag is read before the manager is used.
  QueueOnMainThread([this, alive = m_alive, request] {
    if (*alive) Restore(request);
  });
}

// Restores without comparing names with the session first. The callback gets the result on the
// main thread, or false if the manager is gone by then. Without a core it is called with false at
// once, before this returns.
void CardManager::RestoreState(const CardRecord& card, const std::string& attachedName, RestoredCallback done) {
  if (!m_core) {
    if (done) done(false);
    return;
  }
  RestoreRequest request;
  request.card = card;
  request.direct = true;
  request.attachedName = attachedName;
  QueueOnMainThread([this, alive = m_alive, request, done = std::move(done)] {
    const bool opened = *alive && Restore(request);
    if (done) done(opened);
  });
}

// Needs m_core. Both names are emptied first, so without a world state they come back empty.
void CardManager::ReadSessionNames(std::string& opened, std::string& attached) const {
  opened.clear();
  attached.clear();
  if (const StateSync::WorldState* world = m_core->GetWorldState()) {
    world->GetLargeRecordStore().Read(StateSync::LargeRecordStore::OPENED_PROJECT, opened);
    world->GetLargeRecordStore().Read(StateSync::LargeRecordStore::ATTACHED_PROJECT, attached);
  }
}

// Runs on the main thread and needs m_core. The result tells whether the main project was opened:
// an attached project that fails is logged and dropped, and the restore goes on.
bool CardManager::Restore(const RestoreRequest& request) {
  const CardRecord& card = request.card;
  const bool direct = request.direct;
  MultiplayerClient* client = m_core->GetMultiplayerClient();
  const bool connected = client && client->GetState() == MultiplayerClient::Connected;
  // Outside a connected session, or restoring the session's own card, the
  // projects take their places in the room; otherwise the session places them.
  const bool placeInRoom = direct || !connected || request.isSharedRestore;
  if (direct && client && client->IsActiveState()) {
    client->UpdateOpenedProject(card.m_projectName);
    client->UpdateAttachedProject(request.attachedName.empty() ? kNoProject : request.attachedName);
  }
  std::string opened;
  std::string attachedShared;
  if (!direct) ReadSessionNames(opened, attachedShared);
  // A session name replaces the user's only when there is one.
  const auto isName = [](const std::string& name) { return !name.empty() && name != kNoProject; };
  // Every way out goes through here, so that the shared-card state is cleared. Only a direct
  // restore that failed leaves it as it was.
  const auto finish = [&](bool restored) {
    if (!direct || restored) SetIsRestoringSharedCard(false);
    return restored;
  };

  MenuStateMachine* menus = m_core->GetMenuStateMachine();
  if (m_core->GetProject()) m_core->CloseProjects();
  if (!menus) return finish(false);
  // The menu stack is built anew from the bottom: idle, main menu, then the viewer once the
  // library has the project. A restore that stops at the library check leaves the user in the main
  // menu.
  menus->ClearStates();
  menus->PushState<IdleMenuState>();
  menus->PushState<MainMenuState>();

  VolumeLibrary* library = m_core->GetVolumeLibrary();
  if (!library || !library->HasEntry(card.m_projectName)) {
    LogMessage(LOG_WARNING, "No project named %s is in the volume library.", card.m_projectName.c_str());
    return finish(false);
  }
  // This has to be a copy: the entry may be deleted from the library below, and its data type is
  // still needed afterwards.
  const VolumeLibrary::LibraryEntry entry = library->GetEntry(card.m_projectName);
  menus->PushState<DenseVoxelViewerState>();
  VoxelProject* project = m_core->GetCurrentProject();
  if (!menus->IsState7AtDepth3() || !project) return finish(false);
  if (!project->OpenProjectFile(entry.path.c_str(), false, direct || request.isSharedRestore)) {
    LogMessage(LOG_WARNING, "The project %s could not be opened from %s.", card.m_projectName.c_str(),
               entry.path.c_str());
    // Nothing half-open stays in the scene; the main menu stays open.
    m_core->SetProject(nullptr);
    menus->PopState();
    return finish(false);
  }
  // Opened without its own placement, nothing else would place it: it would
  // stay at one world unit per voxel around the room's origin.
  if (!direct && !request.isSharedRestore && !connected) project->ResetPositionInRoom();

  // With the entry "Heart" and the session name "Heart A", the project takes the name "Heart A"
  // and the entry "Heart" is removed. An empty session name or the "no project" mark changes
  // nothing.
  const bool adoptName = !direct && request.adoptSessionNames && entry.name != opened && isName(opened);
  if (adoptName) {
    project->SetProjectName(opened);
    library->DeleteEntry(entry.name);
  }
  if (!direct && m_refreshProjectInfoCallback) m_refreshProjectInfoCallback->PerformVoidCallbackStringArg(entry.dataType);

  // A direct restore attaches the project its caller named and ignores the second project in the
  // card.
  const std::string secondName = direct ? request.attachedName : (card.m_has_2 ? card.m_projectName_2 : std::string());
  if (isName(secondName) && library->HasEntry(secondName)) {
    const VolumeLibrary::LibraryEntry second = library->GetEntry(secondName);
    if (ProjectIO::IsAProjectFile(second.path)) {
      auto* attached = new VoxelProject(m_core, true);
      attached->Init();
      attached->SetIsCurrent(false);
      attached->SetIsBound(true);
      // The project is handed to the core before it is opened, so a failed opening has to take it
      // out again with SetAttachedProject(nullptr).
      m_core->SetAttachedProject(attached);
      attached->ResetFrameHz();
      if (attached->OpenProjectFile(second.path.c_str(), true, true)) {
        attached->SetProjectName(secondName);
        // A direct restore leaves the attached project with the settings and the placement from
        // its own file. The card's values are for the other restores.
        if (!direct) {
          if (request.adoptSessionNames && secondName != attachedShared && isName(attachedShared)) {
            library->DeleteEntry(secondName);
            attached->SetProjectName(attachedShared);
          }
          if (!card.m_shaderSettings_2.empty()) {
            ApplyShaderSettings(*attached, card.m_shaderSettings_2);
            attached->ShareProjectSettings();
          }
          if (card.m_hasPose) {
            attached->SetProjectDefaultScale(card.m_scale_2);
            attached->SetProjectDefaultRotation(card.m_rotation_2);
            attached->SetProjectDefaultPosition(card.m_position_2);
          }
        }
        // Comes after the defaults are set, as with the main project below, so that the reset sees
        // the card's placement.
        if (placeInRoom) attached->ResetPositionInRoom();
        attached->LoadFirstFrame();
        attached->FadeBoundingBox();
      } else {
        LogMessage(LOG_WARNING, "The attached project %s could not be opened.", secondName.c_str());
        m_core->SetAttachedProject(nullptr);
      }
    }
  }

  menus->OnProjectOpened(project->GetChannelCount());
  project->SetProjectName(adoptName ? opened : card.m_projectName);
  const int frame = card.m_currentFrame;
  // With 10 frames, 0 to 9 are known, while -1 and 10 fall back to the first frame.
  const bool frameKnown = frame >= 0 && frame < project->GetFrameCount();
  // Without a pose the card only names the project: its frame, render settings and placement are
  // not applied.
  if (!card.m_hasPose) {
    project->LoadFirstFrame();
    project->FadeBoundingBox();
  } else {
    if (frameKnown) {
      project->LoadFrame(frame, true);
    } else {
      LogMessage(LOG_WARNING, "The card's frame %d is not in %s; the first is shown.", frame,
                 card.m_projectName.c_str());
      project->LoadFirstFrame();
    }
    if (!card.m_shaderSettings.empty()) {
      ApplyShaderSettings(*project, card.m_shaderSettings);
      project->ShareProjectSettings();
    }
    // In a connected session the user stays where they are. The card's viewpoint still reaches the
    // project through SetFrustum below.
    if (!connected) PlaceUser(card);
    // The load above came before the render settings, so the frame is loaded once more with them
    // in place.
    if (frameKnown) project->LoadFrame(frame, true);
    project->FadeBoundingBox();
    project->SetProjectDefaultPosition(card.m_scene_position);
    project->SetProjectDefaultRotation(card.m_scene_rotation);
    project->SetProjectDefaultScale(card.m_scene_scale);
    project->SetFrustum(card.m_user_position, glm::mat4_cast(card.m_user_rotation));
    if (placeInRoom) project->ResetPositionInRoom();
    if (KeyFrameManager* keyFrames = m_core->GetKeyFrameManager()) keyFrames->SetPlayIntroSequence(false);
  }

  NarrationPlayer* narration = m_core->GetNarrationPlayer();
  if (narration && narration->GetIsRestoringState()) {
    if (StateSync::WorldState* world = m_core->GetWorldState()) world->SetDirty(true);
    narration->SetIsRestoringState(false);
  }
  return finish(true);
}

// Turns the world transform about the vertical axis until the user faces the card's way, then
// shifts it until the tracked point lies on the card's position. Headings are angles in the x-y
// plane, in radians.
void CardManager::PlaceUser(const CardRecord& card) {
  QX::VRWorldTransform* world = m_core->GetVRWorldTransform();
  if (!world) return;
  const glm::vec3 forward = CardForward(card);
  // The fourth component is 0 because this is a direction: the pose's translation must not enter.
  const glm::vec3 facing = glm::vec3(world->GetWorldPoseMatrix() * glm::vec4(0.0f, 0.0f, -1.0f, 0.0f));
  const float current = std::atan2(facing.y, facing.x);
  const float wanted = std::atan2(forward.y, forward.x);
  // Only the difference is added: facing 30 degrees with 90 wanted turns the world by 60.
  world->SetRotation(world->GetRotation() + wanted - current);
  // Uses the tracked point read after the turn, since turning may move it. With the transform at x
  // = 2, the tracked point at 2.5 and the card at 7, the new x is 6.5, which keeps the user's
  // offset of 0.5 and puts them at 7.
  const glm::vec3 position = world->GetPosition() + card.m_user_position - world->GetWorldTrackedPoint();
  world->SetPosition(position);
  world->StartMove(position);
  // The camera gets the full direction with its up or down tilt, while the world above was only
  // turned sideways.
  if (QX::Camera* camera = m_core->GetCamera()) camera->SetDirection(forward);
}

// The view looks along the negative z axis, and the third column is that rotation's z axis.
// Without rotation the result is (0, 0, -1), the same convention as in PlaceUser.
glm::vec3 CardManager::CardForward(const CardRecord& card) { return -glm::mat3_cast(card.m_user_rotation)[2]; }

// Without a core or an open project the result is a default card. Nothing is stored here; that is
// left to the save methods.
CardRecord CardManager::CreateCard() const {
  CardRecord card;
  BaseProject* project = m_core ? m_core->GetProject() : nullptr;
  if (!project) return card;
  if (const QX::VRWorldTransform* world = m_core->GetVRWorldTransform()) {
    card.m_user_position = world->GetWorldTrackedPoint();
    card.m_user_rotation = glm::quat_cast(glm::mat3(world->GetWorldPoseMatrix()));
  }
  card.m_hasPose = true;
  ReadTransformation(project, card.m_scene_position, card.m_scene_rotation, card.m_scene_scale);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char title[32];
  // tm_year counts from 1900 and tm_mon from 0. Fixed widths make titles sort by time as plain
  // text.
  std::snprintf(title, sizeof(title), "%04u%02u%02u%02u%02u%02u", unsigned(local.tm_year + 1900),
                unsigned(local.tm_mon + 1), unsigned(local.tm_mday), unsigned(local.tm_hour), unsigned(local.tm_min),
                unsigned(local.tm_sec));
  card.m_title = title;
  card.m_description = "No Description";
  card.m_projectName = project->GetProjectName();
  // For another kind of project, the frame and the render settings keep their defaults.
  if (const auto* voxels = dynamic_cast<const VoxelProject*>(project)) {
    card.m_currentFrame = voxels->GetCurrentFrameId();
    card.m_shaderSettings = RenderSchemesText(project);
  }
  if (BaseProject* attached = m_core->GetAttachedProject()) {
    card.m_has_2 = true;
    ReadTransformation(attached, card.m_position_2, card.m_rotation_2, card.m_scale_2);
    card.m_projectName_2 = attached->GetProjectName();
    card.m_shaderSettings_2 = RenderSchemesText(attached);
  }
  return card;
}

void CardManager::SaveCard(const CardRecord& card, const Raster& image) {
  // The task works on its own copy of the card and fills in the picture data there, so the
  // caller's card does not change. The task also shares ownership of the store, which therefore
  // stays open until the task is done.
  auto saved = std::make_shared<CardRecord>(card);
  std::weak_ptr<bool> alive = m_alive;
  TaskManager::GetInstance()->AddTask(new TaskManager::Task(
      [saved, image, db = m_db](std::function<void()>&) {
        // Without a valid picture the card is still stored, with the image data it came with.
        if (image.Valid()) {
          const std::string name =
              PictureFolderName(saved->m_projectName) + "/" + QX::FileSystem::GenDateTimeSecStr() + ".png";
          WritePngFile(image, name, QX::Location::UserPictures, true);
          const auto encode = [](const std::string& png) {
            return Base64Encode(reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size()));
          };
          saved->m_imageDataFull = encode(Raster2PNG(image));
          const glm::ivec3 size = image.GetSize();
          // An eighth of each side: 1920 x 1080 gives 240 x 135. A picture with a side below 8
          // pixels would give 0 and gets no new thumbnail.
          const glm::ivec2 thumbnail(size.x / 8, size.y / 8);
          if (thumbnail.x > 0 && thumbnail.y > 0) saved->m_imageDataThumbnail = encode(Raster2PNG(Resize(image, thumbnail)));
        }
        // A new identifier is made for each save, so saving the same card twice gives two cards.
        StoreCard(db.get(), saved->m_projectName, NewCardId(), *saved);
      },
      [this, alive]() {
        if (alive.expired() || !m_cardSavedCallback) return;
        m_cardSavedCallback->PerformVoidCallback();
      }));
}
