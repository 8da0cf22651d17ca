// DecoratorToolLogic: the decorator tool's input and state machine. Two
// trigger clicks place an arrow (head at the first, tail at the second) or a
// box (the two corners) through the project's DecoratorToolManager; holding
// the second click for 0.75 s cancels the shape instead. While the grip is
// held the tool selects: the manager marks what the tip touches in that
// frame, and a trigger press deletes what is marked then. The radial menu
// switches arrow and box mode and shows or hides the decorations.
//
// The marks are the manager's and last until its next update, so a press
// deletes only what the tip touches at that moment.
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <glm/vec4.hpp>

#include "toolchain/toolcomponent.h"

namespace QX {
class Texture;
}
class DecoratorToolScene;
class VoxelProject;

class DecoratorToolLogic : public ToolComponent {
 public:
  // The states: arrow mode ready / first point fixed, box mode ready /
  // first point fixed, selecting (entered from arrow / box mode).
  enum State : int32_t {
    ArrowReady = 0,
    ArrowStarted = 1,
    BoxReady = 2,
    BoxStarted = 3,
    SelectingArrows = 4,
    SelectingBoxes = 5
  };
  static constexpr float kCancelHold = 0.75f;  // seconds

  explicit DecoratorToolLogic(Tool* tool);

  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }
  bool IsUnavailable() override { return false; }

  // Arrow <-> box, keeping a started first point; not while selecting.
  void ToggleMode();
  void SetBoxMode(bool boxMode);
  // Grip press and release: into selection mode and back.
  void ToggleSelectionMode();
  // Back to arrow mode, ready (selecting stays selecting, as arrows).
  void Reset();
  // The radial sections that follow the tool's state.
  void RefreshRadialMenu();
  // Records the edited key frame again when key frames are in use.
  void RefreshWorldStateKeyFrame();

  int32_t GetState() const { return m_state; }
  bool IsBoxMode() const { return m_isBoxMode; }

 private:
  DecoratorToolScene* Scene() const;
  VoxelProject* CurrentProject() const;
  glm::vec4 Tip() const;
  void Pulse() const;

  std::function<void()> m_toggleMode;
  bool m_isBoxMode = false;
  int32_t m_state = ArrowReady;
  bool m_isHoldTiming = false;
  bool m_justStarted = false;
  float m_holdTime = 0.0f;
  glm::vec4 m_start{0.0f};
  std::shared_ptr<QX::Texture> m_showIcon;
  std::shared_ptr<QX::Texture> m_hideIcon;
  std::shared_ptr<QX::Texture> m_arrowIcon;
  std::shared_ptr<QX::Texture> m_boxIcon;
};
