/*
 * Offers hiding or showing the current scatter plot on a radial menu button. Initialise loads the
 * two icons and gives the button a starting face; OnPress then sets icon, label and action anew
 * from the plot found by CurrentVisualization. The action works on the plot and visibility
 * captured at that press.
 */
#include "toolchain/components/multivariatedatatool/multivariatedatatoollogic.h"

#include "core/core.h"
#include "foundation/multivariatedata/visualization.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"

namespace {

constexpr int kPlotButton = 0;

}  // namespace

std::size_t MultivariateDataToolLogic::GetFamilyId() {
  // Drawn at the first call and kept, so every later call returns the same id.
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

std::shared_ptr<MVD::Visualization> MultivariateDataToolLogic::CurrentVisualization(VoxelProject* project) {
  if (!project) return nullptr;
  const VoxelProject::MVDMap& views = project->GetMultivariateDataMap();
  // Uses find, so asking for a source without a plot adds no entry to the project's map.
  const auto found = views.find(project->GetCurrentMultivariateDataSource());
  return found != views.end() ? found->second : nullptr;
}

void MultivariateDataToolLogic::Initialise(const pugi::xml_node&) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_showIcon = textures.GetTexture("show.pvr", true);
  m_hideIcon = textures.GetTexture("hide.pvr", true);
  // Plots start visible: the first offer is to hide.
  if (RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr) {
    radial->SetButtonIcon(kPlotButton, m_hideIcon);
    // An action that does nothing holds the place until the first touchpad press sets the real
    // one.
    radial->SetButtonCallback(kPlotButton, RadialMenuComponent::Select, [] {});
    radial->SetButtonLabel(kPlotButton, "Hide Scatter Plot");
  }
}

bool MultivariateDataToolLogic::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button != QX::VR::IController::Touchpad || !GetTool()) return false;
  const Core* core = GetTool()->GetCore();
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  RadialMenuComponent* radial = GetTool()->GetRadialMenu();
  if (!project || !radial) return false;
  const std::shared_ptr<MVD::Visualization> view = CurrentVisualization(project);
  if (!view) {
    // Without a plot the button loses icon, action and label, so an action kept from an earlier
    // plot cannot run.
    radial->SetButtonIcon(kPlotButton, nullptr);
    radial->SetButtonCallback(kPlotButton, RadialMenuComponent::Select, nullptr);
    radial->SetButtonLabel(kPlotButton, "");
  } else {
    const bool visible = view->IsVisible();
    radial->SetButtonIcon(kPlotButton, visible ? m_hideIcon : m_showIcon);
    // The captured shared pointer keeps the plot alive as long as the button holds the action.
    radial->SetButtonCallback(kPlotButton, RadialMenuComponent::Select, [view, visible] { view->SetVisible(!visible); });
    radial->SetButtonLabel(kPlotButton, visible ? "Hide Scatter Plot" : "Show Scatter Plot");
  }
  return false;
}

bool MultivariateDataToolLogic::IsUnavailable() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? BaseProject::ToVoxelProject(core->GetProject()) : nullptr;
  if (!project) return true;
  // One source with columns is enough, even if it is not the current one; entries without a plot
  // are passed over.
  for (const auto& [source, view] : project->GetMultivariateDataMap())
    if (static_cast<int>(source) <= 3 && view && !view->GetTable().GetColumns().empty()) return false;
  return true;
}
