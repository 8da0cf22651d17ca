// KeyFrameToolLogic: the key-frame tool's controller behaviour. The trigger
// records the scene as a world-state key frame at the timeline cursor of the
// session's KeyFrameManager (replacing the key frame whose hold the cursor
// stands in). The radial menu shows or hides the key-frame markers, records
// a copy with the camera of the key frame before the cursor, and steps the
// cursor 100 ms per 0.05 s while the selection rests on a step button; in
// move mode the steps drag the key frame under the cursor with it.
//
// A project that is not a volume cannot be recorded: the trigger is then
// not handled and the copy does nothing (logged).
//
// Move mode, the step flags and the accumulator belong to each hand's tool;
// the timeline is the manager's and shared.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <memory>

#include "toolchain/toolcomponent.h"

class KeyFrameManager;
namespace QX {
class Texture;
}

class KeyFrameToolLogic : public ToolComponent {
 public:
  // Radial menu sections.
  enum Section : int { Frames = 0, CopyPrevious = 1, Decrease = 2, Increase = 3, Cancel = 4 };
  // A held step button moves the cursor this far each kStepSeconds.
  static constexpr int kStepMilliseconds = 100;
  static constexpr float kStepSeconds = 0.05f;

  explicit KeyFrameToolLogic(Tool* tool) : ToolComponent(tool) {}
  ~KeyFrameToolLogic() override;

  static std::size_t GetFamilyId();

  // The trigger records a key frame; other buttons, a running capture, no
  // project or a project that is no volume: not handled.
  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Loads the icons and fills the radial menu.
  void Initialise(const pugi::xml_node& element) override;
  // Keeps the frames button in step with the manager and steps the cursor.
  void Update(float dt) override;
  bool IsHidden() override { return false; }

  // Radial section 1: a key frame with the previous key frame's camera.
  void CopyPreviousKeyFrame();
  // Radial section 0: key-frame markers on or off.
  void ToggleFrames();

  bool GetMoveMode() const { return m_moveMode; }
  void SetMoveMode(bool moveMode) { m_moveMode = moveMode; }
  bool IsIncreasing() const { return m_increasing; }
  bool IsDecreasing() const { return m_decreasing; }
  float GetAccumulator() const { return m_accumulator; }

 private:
  KeyFrameManager* Manager() const;
  // Records the scene at the cursor; false (nothing changed) while capture
  // runs, without a project or with one that is no volume.
  bool Record(bool previousCamera);
  void ShowFramesButton(bool active);
  void StartStepping(bool increase);
  void StopStepping();
  void RefreshMenu();

  bool m_moveMode = false;
  bool m_increasing = false;
  bool m_decreasing = false;
  bool m_framesShown = false;
  float m_accumulator = 0.0f;
  std::shared_ptr<QX::Texture> m_showIcon;
  std::shared_ptr<QX::Texture> m_hideIcon;
  std::shared_ptr<QX::Texture> m_nextIcon;
  std::shared_ptr<QX::Texture> m_previousIcon;
  std::shared_ptr<QX::Texture> m_copyIcon;
};
