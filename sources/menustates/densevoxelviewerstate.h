// DenseVoxelViewerState: the menu state while a volume is open and no menu
// is shown. Built as the third state (over the idle state and the main
// menu) it makes the session's new main project; the comma and period keys
// step its frames, the number-pad keys turn it about its own axes at one
// radian per second, and Close (the Control keys) opens the volume action
// menu. Deleting it closes the projects when the main project is still the
// one it opened (a project opened since by other means stays).
//
// Threads: the frame thread.
#pragma once

#include <cstdint>

#include "menustates/menustate.h"

class DenseVoxelViewerState : public MenuState {
 public:
  static constexpr uint8_t kId = 7;
  // Input codes of the keys.
  static constexpr int kComma = 39;
  static constexpr int kPeriod = 40;
  static constexpr int kPad1 = 56;
  static constexpr int kPad2 = 57;
  static constexpr int kPad4 = 59;
  static constexpr int kPad6 = 61;
  static constexpr int kPad7 = 62;
  static constexpr int kPad8 = 63;

  using MenuState::MenuState;
  // Closes the projects when Build made the main project that is held now.
  ~DenseVoxelViewerState() override;

  void Build() override;
  void Exit() override;
  void Update(float dt, QX::Camera* camera) override;
  void Close() override;
  bool HasSceneDraw() const override { return true; }
  bool IsMenuOpen() const override { return false; }
  uint8_t GetId() const override { return kId; }

  // Bit 0: the key that turns about the negative axis is held; bit 1: the
  // one that turns about the positive axis.
  int GetRotateX() const { return m_rotateX; }
  int GetRotateY() const { return m_rotateY; }
  int GetRotateZ() const { return m_rotateZ; }

 private:
  int m_rotateX = 0;
  int m_rotateY = 0;
  int m_rotateZ = 0;
  // Build ran as the third state: it made the project, the keys and the
  // voice rule set, which are undone only then.
  bool m_built = false;
  // The serial of the project Build made.
  uint64_t m_projectSerial = 0;
};
