// MultivariateDataToolLogic: shows or hides the scatter plot of the
// project's current multivariate data source from button 0 of the tool's
// radial menu. The button's face is set on each touchpad press, before the
// radial menu opens, from the plot as it is then; its action toggles that
// plot, and the face stays until the next press.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <memory>

#include "toolchain/toolcomponent.h"

namespace MVD {
class Visualization;
}
namespace QX {
class Texture;
}
class VoxelProject;

class MultivariateDataToolLogic : public ToolComponent {
 public:
  explicit MultivariateDataToolLogic(Tool* tool) : ToolComponent(tool) {}

  static std::size_t GetFamilyId();

  // Sets the radial button on a touchpad press; never handles a press, so
  // the radial menu gets it too.
  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Initialise(const pugi::xml_node& element) override;
  // Without a volume project, or while no source has a table with columns.
  bool IsUnavailable() override;

  // The plot of the project's current source; empty without one.
  static std::shared_ptr<MVD::Visualization> CurrentVisualization(VoxelProject* project);

 private:
  std::shared_ptr<QX::Texture> m_showIcon;
  std::shared_ptr<QX::Texture> m_hideIcon;
};
