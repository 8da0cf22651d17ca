// MeshReviewMenuState: the side panel of a mesh review. It lists the mesh
// tags of the current project with their review status, the progress, and
// sorts by name or status; a row's button makes its tag the one under
// review. "meshReview_update" (sent by the review tool after each grading)
// rebuilds the list; "meshReview_return" ends review mode and pops the menu.
//
// Layouts: "MeshReviewMenu.xml" ("ScrollList", "ProgressLabel", "TextName",
// "TextType") and "MeshReviewButtonTemplate.xml" ("Button", "ButtonLabel",
// "ButtonStatusLabel", "icon1").
//
// Threads: the frame thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "menustates/menustate.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"

class MeshSet;
class MeshTag;

class MeshReviewMenuState : public MenuState, public QX::EventReceiver<QX::BasicEvents::GUIAction> {
 public:
  // Names wider than this are shortened to at most kShortWidth pixels.
  static constexpr int kMaxNameWidth = 540;
  static constexpr int kShortWidth = 509;
  static constexpr float kRowPitch = 60.0f;

  explicit MeshReviewMenuState(MenuStateMachine* machine);
  ~MeshReviewMenuState() override;

  void Build() override;
  void Update(float dt, QX::Camera* camera) override;
  // Pops this menu, and the volume action menu when that lies below it.
  void Close() override;
  bool IsMenuOpen() const override { return true; }

  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;

  // The name as listed: unchanged up to kMaxNameWidth pixels in the "Large"
  // style, else cut by whole UTF-8 characters until it is at most
  // kShortWidth wide, followed by "…".
  std::string ShortenName(const std::string& name) const;
  static const char* StatusText(int grade);

 private:
  void SelectMesh(const std::string& name);
  void RebuildList();

  bool m_listDirty = false;
  int m_nameStyle = 0;
  int m_sortDescending = 0;
  int m_sortColumn = 0;
  std::shared_ptr<MeshSet> m_meshSet;
  std::map<std::string, std::shared_ptr<MeshTag>> m_meshes;
  Widget* m_rowTemplate = nullptr;
  ActionHandlers m_actions;
};
