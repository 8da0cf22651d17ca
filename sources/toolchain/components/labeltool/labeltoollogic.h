// LabelToolLogic: places the current project's text labels with a
// controller. The chosen text is previewed at the tip at the size a touchpad
// dial sets (steps 1-8 of 2.5e-4 world units; 3 until the dial is first
// turned); the trigger places it, and with the grip held the trigger removes
// the label nearest the tip instead. The radial menu shows or hides all
// labels ("showLabels") and steps through the texts.
//
// The chosen index is wrapped into the project's current number of texts at
// every use, so a shorter list (another project) never indexes past its end.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "toolchain/toolcomponent.h"
#include "toolchain/touchpaddial.h"

class LabelManager;
class VoxelProject;
namespace QX {
class Texture;
}

class LabelToolLogic : public ToolComponent {
 public:
  static constexpr float kSizeUnit = 2.5e-4f;
  static constexpr int32_t kDetentCount = 8;
  static constexpr int32_t kStartStep = 3;

  explicit LabelToolLogic(Tool* tool) : ToolComponent(tool) {}

  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return true; }
  bool IsUnavailable() override { return false; }

  // The radial menu's actions.
  void ToggleLabelVisibility();
  void NextLabel();
  void PreviousLabel();

  int32_t GetLabelIndex() const { return m_labelIndex; }
  float GetLabelScale() const { return m_labelScale; }
  int32_t GetLabelSizeStep() const { return m_labelSizeStep; }
  bool IsPickMode() const { return m_pickMode; }
  const TouchpadDial& GetDial() const { return m_dial; }

 private:
  VoxelProject* CurrentProject() const;
  LabelManager* Labels() const;
  // m_labelIndex wrapped into the manager's texts (0 without texts).
  int32_t WrappedIndex(const LabelManager& labels);
  void DrawPickMarkers(VoxelProject* project);
  void DrawPreview(LabelManager& labels);

  int32_t m_labelIndex = 0;
  float m_labelScale = kStartStep * kSizeUnit;
  int32_t m_labelSizeStep = kStartStep;
  TouchpadDial m_dial;
  bool m_pickMode = false;
  std::shared_ptr<QX::Texture> m_showIcon;
  std::shared_ptr<QX::Texture> m_hideIcon;
  std::shared_ptr<QX::Texture> m_nextIcon;
  std::shared_ptr<QX::Texture> m_previousIcon;
};
