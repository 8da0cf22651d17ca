// MainMenuState: the library browser (menu state 1). It lists the folders
// and projects of the volume library's current folder (or the presentation
// files) as a list or a grid of thumbnails, walks the folders, sorts by
// name, jumps by initial letter, opens one project, or a pair side by side,
// into the viewer state, and lets the user find a moved project file.
//
// Library folder paths are library text with a backslash between levels;
// entry and folder names are labels only, never file paths.
//
// Spoken "hide" or "show" with an imaging modality (computed tomography,
// confocal, light sheet, magnetic resonance imaging, two photon, electron
// microscopy, or their abbreviations CT, CM, LLS, MRI, 2P, EM; "other" for
// entries that name none) hides or shows again the projects whose notes
// name it, for as long as this menu lives. Folders and presentations stay.
//
// Threads: the frame thread. Thumbnails are Base64-decoded on the program's
// task pool; their pictures are decoded in the completions on the frame
// thread, and a completion of an older list is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "menustates/menustate.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxgui/guievents.h"
#include "sphinxvoicecontroller/voicecommandevent.h"

class VolumeLibrary;

enum MainMenuItemKind : int32_t {
  DenseProject = 1,
  SparseProject = 2,
  Presentation = 3,
  Folder = 4,
  SyncedFolder = 5,
};

struct MainMenuItem {
  MainMenuItemKind kind = DenseProject;
  std::string name;
  std::string path;
  // A library project's stored thumbnail text, read in place while the list
  // is built (null for the other kinds).
  const std::string* thumbnail = nullptr;
};

class MainMenuState : public MenuState,
                      public QX::EventReceiver<QX::BasicEvents::GUIAction>,
                      public QX::EventReceiver<QX::GUIHoverEvent>,
                      public QX::EventReceiver<VoiceCmd::VoiceCommandEvent> {
 public:
  static constexpr uint8_t kId = 1;
  static constexpr float kListPitch = 85.0f;
  static constexpr float kListRowHeight = 80.0f;
  static constexpr float kGridTop = 50.0f;
  // The grid's cell, and its pitch when only one column fits.
  static constexpr float kCellPitch = 200.0f;
  static constexpr int kLetterKeys = 28;

  struct Grid {
    int columns = 1;
    float pitch = kCellPitch;
  };

  explicit MainMenuState(MenuStateMachine* machine);
  ~MainMenuState() override;

  void Build() override;
  void Exit() override;
  void Update(float dt, QX::Camera* camera) override;
  void Close() override;
  bool IsMenuOpen() const override { return true; }
  uint8_t GetId() const override { return kId; }

  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  // In the grid a hovered item shows its name on a grey band.
  void EventReceiver_OnEvent(const QX::GUIHoverEvent& event) override;
  // The modality filter: "hide" or "show" and the modality.
  void EventReceiver_OnEvent(const VoiceCmd::VoiceCommandEvent& command) override;

  // Fills "ScrollList" from the library and rebuilds the alphabet bar.
  void RebuildList();
  void OpenProject(const std::string& name);
  void OpenProjectPair();
  void PickProject(const std::string& name);
  void ToggleSelectMode();
  // Asks for the project file's new place and stores it in the entry.
  void LocateProjectFile(const std::string& name);
  void EnterFolder(const std::string& name);
  void LeaveFolder();
  void JumpToLetter(const std::string& key);
  void UpdateLetterHighlight();

  // Folders first; then names compared upper-cased, byte by byte, reversed
  // when descending.
  static bool CompareItems(const MainMenuItem& a, const MainMenuItem& b, int descending);
  // Columns and pitch of the grid for a panel width in points.
  static Grid GridFor(float panelWidth);
  // "#" for a leading digit, the upper-cased first byte below 128, else "".
  static std::string LetterKey(const std::string& name);
  // Advanced by every rebuild and by every deleted main menu.
  static uint64_t GetListGeneration() { return s_listGeneration; }

  const std::string& GetCurrentFolder() const { return m_currentFolder; }
  bool IsListDirty() const { return m_listDirty; }
  int GetSortDescending() const { return m_sortDescending; }
  bool IsSelectMode() const { return m_selectMode; }
  bool GetPickFirst() const { return m_pickFirst; }
  bool GetPickSecond() const { return m_pickSecond; }
  const std::string& GetFirstProject() const { return m_firstProject; }
  const std::string& GetSecondProject() const { return m_secondProject; }
  const std::map<std::string, float>& GetLetterOffsets() const { return m_letterOffsets; }
  // The modalities hidden from the list, by their full names ("other" too).
  const std::set<std::string>& GetHiddenModalities() const { return m_hiddenModalities; }

 private:
  Widget* Find(const std::string& name) const;
  VolumeLibrary* Library() const;
  void SetFolderLabel();
  void RebuildFilterBox();
  void RebuildAlphabetBar();
  // Scroll position of "ScrollList" for an offset in points, and back.
  float PointsPerScrollUnit() const;
  void ScrollTo(float points);
  // The item's marks: slot 1 or 2, 0 unmarked.
  void MarkItem(Widget* item, int slot);
  void SwapSlots();
  void QueueThumbnail(Widget* thumbnail, const std::string& text, const std::string& presentation, bool fromLibrary);
  // Opens the library entry into the current project after the viewer state
  // was pushed as the third state.
  void OpenIntoViewer(const std::string& first, const std::string& second);

  std::string m_currentFolder;
  int32_t m_sortDescending = 0;
  bool m_listDirty = false;
  bool m_selectMode = false;
  bool m_pickFirst = false;
  bool m_pickSecond = false;
  std::map<std::string, float> m_letterOffsets;
  std::set<std::string> m_hiddenModalities;
  float m_gridWidth = 0.0f;
  Widget* m_itemTemplate = nullptr;
  Widget* m_letterTemplate = nullptr;
  Widget* m_xButtonTemplate = nullptr;
  std::string m_firstProject;
  std::string m_secondProject;
  ActionHandlers m_actions;
  bool m_built = false;

  // 64 bits: a wrapping counter would let a stale completion match again.
  static uint64_t s_listGeneration;
};
