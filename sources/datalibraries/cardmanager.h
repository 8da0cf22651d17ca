// CardManager: keeps the cards of every project in the card store (a
// LevelDB database "cards" in the local application-data folder, key
// "<project>::<card id>", value the binary card form), makes cards of the
// current view, saves pictures with their cards, reads and writes card
// files, and restores cards: reopens the projects a card names from the
// volume library and keeps the state of a card shared in a multiplayer
// session. A manager made without a session offers only the store and the
// file operations.
//
// Threads: everything on the frame thread, except that SaveCard's work runs
// on the thread pool (LevelDB serialises the writers). RestoreState may be
// called from any thread: the work is queued as a main-thread task of the
// program-wide TaskManager and runs in TaskManager::Update.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datalibraries/cardrecord.h"
#include "foundation/voxels/raster.h"

class Core;
class CSharpCallback;
namespace leveldb {
class DB;
}
namespace QX {
class FileHandle;
}

// The cards of one project by identifier, in byte order of the identifiers.
using ProjectCards = std::map<std::string, CardRecord>;

// The binary card form on an open handle, at its position. A record that
// ends early throws the serialiser's IO error; a record without a pose ends
// after its flag, so its attached-project fields are not written.
void WriteCardRecord(QX::FileHandle& file, const CardRecord& card);
void ReadCardRecord(const QX::FileHandle& file, CardRecord& card);

class CardManager {
 public:
  // Told, on the frame thread, whether the card's main project opened.
  using RestoredCallback = std::function<void(bool opened)>;

  // Opens the card store; core may be null (no session).
  explicit CardManager(Core* core = nullptr);
  // Closes the store. Restores still queued then do nothing.
  ~CardManager();
  CardManager(const CardManager&) = delete;
  CardManager& operator=(const CardManager&) = delete;

  std::pair<bool, CardRecord> GetIsRestoringSharedCard() const { return {m_isRestoringSharedCard, m_sharedCard}; }
  void SetIsRestoringSharedCard(bool restoring, const CardRecord& card = CardRecord());

  // The front end's callbacks, kept without owning them.
  void SetCardSavedCallback(CSharpCallback* callback) { m_cardSavedCallback = callback; }
  void SetRefreshProjectInfoCallback(CSharpCallback* callback) { m_refreshProjectInfoCallback = callback; }
  void SetRefreshProjectTreeViewCallback(CSharpCallback* callback) { m_refreshProjectTreeViewCallback = callback; }
  void RefreshProjectTreeView();

  bool IsStoreOpen() const { return m_db != nullptr; }
  // False when the store is not open or the write failed.
  bool SaveCardToDB(const std::string& project, const std::string& id, const CardRecord& card);
  // A default card when the store is not open or the key is absent; a
  // stored value that ends early throws the serialiser's IO error.
  CardRecord GetCard(const std::string& project, const std::string& id) const;
  // True also for an absent key; false when the store is not open.
  bool DeleteCard(const std::string& project, const std::string& id);
  // The cards stored under "<project>::"; a damaged value throws as GetCard.
  ProjectCards GetProjectCards(const std::string& project) const;
  // A card file (path used as it stands); a default card when it cannot be
  // opened; a file that ends early throws the serialiser's IO error.
  static CardRecord GetSupplementalCard(const std::string& path);
  // Replaces the file at path (used as it stands) through a temporary file;
  // false when it cannot be written.
  static bool SaveCardToFile(const CardRecord& card, const std::string& path);
  void CreateTest() {}

  // In a multiplayer session (and not adopting the session's names) a card
  // whose projects differ from the shared ones is announced first; a
  // connected client that is not restoring a shared card stops there.
  // Otherwise the projects open in a queued main-thread task.
  void RestoreState(const CardRecord& card, bool isSharedRestore = false, bool adoptSessionNames = false);
  // A card of the current view: the user's and the projects' poses, the
  // current project's name, frame and render settings and those of the
  // attached project, titled with the local date and time as digits. A
  // default card without a session or a current project.
  CardRecord CreateCard() const;
  // On the thread pool: writes the picture (rows bottom-up, as captured)
  // as a new PNG file in the pictures folder's sub-folder of the project,
  // fills the card's picture and 1/8 thumbnail, and stores it under a new
  // random identifier. The card-saved callback follows on the frame thread.
  // An empty picture stores the card without one.
  void SaveCard(const CardRecord& card, const Raster& image);

  // Opens the card's project and the library project named attachedName
  // beside it (empty: none); done, when given, hears how it went.
  void RestoreState(const CardRecord& card, const std::string& attachedName, RestoredCallback done = nullptr);

 // The direction a card's view looks along: the negated third column of its
  // user rotation.
  static glm::vec3 CardForward(const CardRecord& card);

 private:
  // One queued restore with its own copies: direct is the form that names
  // the attached project; the other carries the two flags.
  struct RestoreRequest {
    CardRecord card;
    bool direct = false;
    std::string attachedName;
    bool isSharedRestore = false;
    bool adoptSessionNames = false;
  };
  // The main-thread part of both forms: menus back to idle and main menu,
  // then the viewer with the card's projects; true when the main project
  // opened.
  bool Restore(const RestoreRequest& request);
  // The session's opened and attached project names; empty when unset.
  void ReadSessionNames(std::string& opened, std::string& attached) const;
  // Turns and moves the user to the card's place and heading.
  void PlaceUser(const CardRecord& card);

  Core* m_core = nullptr;
  // Shared with the saving tasks still running; closed with the last one.
  std::shared_ptr<leveldb::DB> m_db;
  bool m_isRestoringSharedCard = false;
  CardRecord m_sharedCard;
  CSharpCallback* m_cardSavedCallback = nullptr;
  CSharpCallback* m_refreshProjectInfoCallback = nullptr;
  CSharpCallback* m_refreshProjectTreeViewCallback = nullptr;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
