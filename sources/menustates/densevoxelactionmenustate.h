// DenseVoxelActionMenuState: the volume action menu (menu id 3). So far its
// per-render controls: one per slider of the current project's current
// render, holding the slider's stored value, rebuilt on request when
// something other than the menu changed the sliders. The panel comes later.
//
// Threads: the frame thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "menustates/menustate.h"

class DenseVoxelActionMenuState : public MenuState {
 public:
  static constexpr uint8_t kId = 3;

  // One control: the slider's name and its stored value, up to four lanes.
  struct ShaderControl {
    std::string name;
    int lanes = 1;
    float values[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  };

  explicit DenseVoxelActionMenuState(MenuStateMachine* machine) : MenuState(machine) {}

  void Build() override { RebuildShaderControls(); }
  bool IsMenuOpen() const override { return true; }
  uint8_t GetId() const override { return kId; }

  // Rebuilds the controls from the current slider values; none without a
  // current project or render.
  void RebuildShaderControls();
  const std::vector<ShaderControl>& GetShaderControls() const { return m_controls; }
  // Rebuilds since the state was built (Build counts as the first).
  int GetRebuildCount() const { return m_rebuilds; }

 private:
  std::vector<ShaderControl> m_controls;
  int m_rebuilds = 0;
};
