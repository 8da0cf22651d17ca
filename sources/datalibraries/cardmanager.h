// CardManager: restores cards, that is reopens the projects a card names
// from the volume library, and keeps the state of a card shared in a
// multiplayer session. This build restores the projects, the frame and the
// render settings; the card store, pictures and poses are not kept yet.
//
// Threads: RestoreState on the frame thread (or any thread: the work is
// queued as a main-thread task of the program-wide TaskManager); the restore
// itself runs in TaskManager::Update on the frame thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datalibraries/cardrecord.h"
#include "foundation/voxels/raster.h"

class Core;

class CardManager {
 public:
  // Told, on the frame thread, whether the card's main project opened.
  using RestoredCallback = std::function<void(bool opened)>;

  explicit CardManager(Core* core);
  // Restores still queued then do nothing.
  ~CardManager();
  CardManager(const CardManager&) = delete;
  CardManager& operator=(const CardManager&) = delete;

  std::pair<bool, CardRecord> GetIsRestoringSharedCard() const { return {m_isRestoringSharedCard, m_sharedCard}; }
  void SetIsRestoringSharedCard(bool restoring, const CardRecord& card = CardRecord());

  // The front end's project-tree refresh.
  void SetRefreshProjectTreeViewCallback(std::function<void()> callback) { m_refreshProjectTreeView = std::move(callback); }
  void RefreshProjectTreeView();

  // In a multiplayer session (and not adopting the session's names) a card
  // whose projects differ from the shared ones is announced first; a
  // connected client that is not restoring a shared card stops there.
  // Otherwise the projects open in a queued main-thread task.
  void RestoreState(const CardRecord& card, bool isSharedRestore = false, bool adoptSessionNames = false);
  // A card of the current project: its name, frame and the description
  // "No Description", titled with the local date and time.
  CardRecord CreateCard() const;
  // Keeps the card with the picture as PNG, full and as a thumbnail (256
  // pixels wide), encoded on the thread pool; the card joins the saved list
  // on the frame thread. An empty picture keeps the card without one.
  void SaveCard(const CardRecord& card, const Raster& image);
  const std::vector<CardRecord>& GetSavedCards() const { return m_savedCards; }

  // Opens the card's project and the library project named attachedName
  // beside it (empty: none); done, when given, hears how it went.
  void RestoreState(const CardRecord& card, const std::string& attachedName, RestoredCallback done = nullptr);

 private:
  // The main-thread part of both forms; true when the main project opened.
  bool Restore(const CardRecord& card, const std::string& attachedName, bool share);

  Core* m_core = nullptr;
  bool m_isRestoringSharedCard = false;
  CardRecord m_sharedCard;
  std::function<void()> m_refreshProjectTreeView;
  std::vector<CardRecord> m_savedCards;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
