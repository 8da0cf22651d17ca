// TransformationToolMenuHandler: the transformation tool's panel
// ("TransformationToolMenu.xml"): the landmark point sets (off, surface,
// volume) with clear and confirm, the reset of the alignment, the lock that
// grabs both projects together, and the saving of a surface alignment into
// the stored surfaces.
//
// Only one hand is in a point-set mode at a time: enabling one asks the
// other hand (through the shared requests, read by that hand's next Update)
// to leave its mode and show "point_checkbox_0" again. A lock changed on one
// hand's panel refreshes the other's the same way.
//
// Arguments that are not whole numbers are logged and ignored.
//
// Threads: the frame thread.
#pragma once

#include <string>

#include "toolchain/toolmenuhandler.h"

class TransformationTool;

class TransformationToolMenuHandler : public ToolMenuHandler {
 public:
  static constexpr const char* kOffBox = "point_checkbox_0";
  static constexpr const char* kLockBox = "project_checkbox";

  // One entry per hand: 0 the right (primary) hand's handler, 1 the left's.
  struct Requests {
    bool leavePointSet[2] = {false, false};
    bool resetCheckBoxes[2] = {false, false};
    bool refreshLock[2] = {false, false};
  };
  static Requests& Shared();

  // Clears the shared requests.
  explicit TransformationToolMenuHandler(Tool* tool);
  ~TransformationToolMenuHandler() override;

  void Update(float dt) override;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  Widget* LoadMenu() override;
  // A project was opened: no landmarks, no point set, surfaces only off.
  void OnProjectOpened() override;
  bool WantsWristMenuActions() const override { return true; }

  const std::string& GetCurrentCheckBox() const { return m_currentCheckBox; }
  // Writes the current project's surface alignment (mesh-set and mesh
  // transforms) into the stored vertices of every moved mesh, then puts the
  // transforms back to the identity. A mesh that cannot be saved keeps its
  // place through its own transform (logged).
  void SaveSurfaceAlignment();

 private:
  int HandIndex() const;
  TransformationTool* Logic() const;
  void SetChecked(const std::string& name, bool checked) const;
  // Only "point_checkbox_0" checked, and no request left for either hand.
  void ResetCheckBoxes();
  void ShowOffBox();
  void EnablePointSet(const std::string& argument);
  void ResetTransformation();
  void WristSelection(const std::string& argument);

  std::string m_currentCheckBox = kOffBox;
};
