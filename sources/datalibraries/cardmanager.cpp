#include "datalibraries/cardmanager.h"

#include <json/json.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "core/core.h"
#include "datalibraries/volumelibrary.h"
#include "foundation/voxels/pngwriter.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/jsonparse.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "statesync/worldstate.h"
#include "taskmanager/taskmanager.h"

namespace {

constexpr const char* kNoProject = "\n";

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

void QueueOnMainThread(std::function<void()> work) {
  TaskManager::GetInstance()->AddMainThreadTask(new std::function<void()>(std::move(work)));
}

}  // namespace

CardManager::CardManager(Core* core) : m_core(core) {}

CardManager::~CardManager() { *m_alive = false; }

void CardManager::SetIsRestoringSharedCard(bool restoring, const CardRecord& card) {
  m_isRestoringSharedCard = restoring;
  m_sharedCard = card;
}

void CardManager::RefreshProjectTreeView() {
  if (m_refreshProjectTreeView) m_refreshProjectTreeView();
}

void CardManager::RestoreState(const CardRecord& card, bool isSharedRestore, bool adoptSessionNames) {
  if (!m_core) return;
  MultiplayerClient* client = m_core->GetMultiplayerClient();
  NarrationPlayer* narration = m_core->GetNarrationPlayer();
  if (client && !adoptSessionNames && client->GetState() != MultiplayerClient::Disconnected &&
      !(narration && narration->GetState() == 2)) {
    std::string opened;
    std::string attached;
    if (const StateSync::WorldState* world = m_core->GetWorldState()) {
      world->GetLargeRecordStore().Read(StateSync::LargeRecordStore::OPENED_PROJECT, opened);
      world->GetLargeRecordStore().Read(StateSync::LargeRecordStore::ATTACHED_PROJECT, attached);
    }
    if (card.m_projectName != opened || card.m_projectName_2 != attached) {
      SetIsRestoringSharedCard(true, card);
      client->UpdateOpenedProject(card.m_projectName);
      client->UpdateAttachedProject(card.m_projectName_2.empty() ? kNoProject : card.m_projectName_2);
      if (client->GetState() == MultiplayerClient::Connected && !isSharedRestore) return;
    }
  }
  const std::string attachedName = card.m_has_2 ? card.m_projectName_2 : std::string();
  QueueOnMainThread([this, alive = m_alive, card, attachedName, isSharedRestore] {
    if (!*alive) return;
    Restore(card, attachedName, isSharedRestore);
    SetIsRestoringSharedCard(false);
  });
}

void CardManager::RestoreState(const CardRecord& card, const std::string& attachedName, RestoredCallback done) {
  if (!m_core) {
    if (done) done(false);
    return;
  }
  QueueOnMainThread([this, alive = m_alive, card, attachedName, done = std::move(done)] {
    if (!*alive) {
      if (done) done(false);
      return;
    }
    MultiplayerClient* client = m_core->GetMultiplayerClient();
    if (client && client->IsActiveState()) {
      client->UpdateOpenedProject(card.m_projectName);
      client->UpdateAttachedProject(attachedName.empty() ? kNoProject : attachedName);
    }
    const bool opened = Restore(card, attachedName, true);
    if (opened) SetIsRestoringSharedCard(false);
    if (done) done(opened);
  });
}

bool CardManager::Restore(const CardRecord& card, const std::string& attachedName, bool share) {
  VolumeLibrary* library = m_core->GetVolumeLibrary();
  if (!library || !library->HasEntry(card.m_projectName)) {
    LogMessage(LOG_WARNING, "No project named %s is in the volume library.", card.m_projectName.c_str());
    return false;
  }
  const VolumeLibrary::LibraryEntry entry = library->GetEntry(card.m_projectName);

  // What showed the old projects (menus, tools) goes with them.
  m_core->CloseProjects();
  auto* project = new VoxelProject(m_core, false);
  project->Init();
  m_core->SetProject(project);
  project->ResetFrameHz();
  if (!project->OpenProjectFile(entry.path.c_str(), false, share)) {
    // Nothing half-open stays in the scene.
    m_core->SetProject(nullptr);
    return false;
  }
  // Outside a shared restore nothing else places the project: it would stay
  // at one world unit per voxel around the room's origin, around the viewer.
  // A connected session places it from the shared state.
  const MultiplayerClient* client = m_core->GetMultiplayerClient();
  if (!share && (!client || client->GetState() != MultiplayerClient::Connected)) project->ResetPositionInRoom();

  if (!attachedName.empty() && attachedName != kNoProject && library->HasEntry(attachedName)) {
    const VolumeLibrary::LibraryEntry second = library->GetEntry(attachedName);
    if (ProjectIO::IsAProjectFile(second.path)) {
      auto* attached = new VoxelProject(m_core, true);
      attached->Init();
      attached->SetIsCurrent(false);
      attached->SetIsBound(true);
      m_core->SetAttachedProject(attached);
      attached->ResetFrameHz();
      if (attached->OpenProjectFile(second.path.c_str(), true, true)) {
        attached->SetProjectName(attachedName);
        if (card.m_has_2) ApplyShaderSettings(*attached, card.m_shaderSettings_2);
        attached->LoadFirstFrame();
        attached->FadeBoundingBox();
      } else {
        m_core->SetAttachedProject(nullptr);
      }
    }
  }

  project->SetProjectName(card.m_projectName);
  if (card.m_hasPose && card.m_currentFrame >= 0) {
    project->LoadFrame(card.m_currentFrame, true);
  } else {
    project->LoadFirstFrame();
  }
  ApplyShaderSettings(*project, card.m_shaderSettings);
  project->FadeBoundingBox();
  return true;
}

CardRecord CardManager::CreateCard() const {
  CardRecord card;
  card.m_title = QX::FileSystem::GenDateTimeSecStr();
  card.m_description = "No Description";
  card.m_projectName_2 = "\n";
  if (const VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr) {
    card.m_projectName = project->GetProjectName();
    card.m_currentFrame = project->GetCurrentFrameId();
  }
  return card;
}

void CardManager::SaveCard(const CardRecord& card, const Raster& image) {
  auto saved = std::make_shared<CardRecord>(card);
  std::weak_ptr<bool> alive = m_alive;
  TaskManager::GetInstance()->AddTask(new TaskManager::Task(
      [saved, image](std::function<void()>&) {
        if (!image.Valid()) return;
        const auto encode = [](const std::string& png) {
          return Base64Encode(reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size()));
        };
        // Card pictures are captures, whose first row is the bottom of the view.
        saved->m_imageDataFull = encode(EncodePng(image, true));
        const glm::ivec3 size = image.GetSize();
        const int width = 256;
        const int height = size.x > 0 ? std::max(1, size.y * width / size.x) : 1;
        saved->m_imageDataThumbnail = encode(EncodePng(Resize(image, glm::ivec2(width, height)), true));
      },
      [this, saved, alive]() {
        if (alive.expired()) return;
        m_savedCards.push_back(*saved);
      }));
}
