/*
 * Builds the review tool's panel and turns its GUI actions into changes on the tool's scene, its
 * logic, the configuration and the project. LoadMenu fills the widgets from the present state;
 * afterwards each action arrives by name in EventReceiver_OnEvent, which checks for a current
 * project and then dispatches. The chosen colour is kept in the scene and the laser flag in the
 * logic component, so both are looked up through the tool at each use. Either lookup may yield
 * null, and the action then does nothing.
 */
#include "toolchain/components/meshreviewtool/meshreviewtoolmenuhandler.h"

#include <memory>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/meshreviewpointmanager/meshreviewpointmanager.h"
#include "foundation/meshset/meshset.h"
#include "menustates/menustatemachine.h"
#include "menustates/meshreviewmenustate.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/startuptables.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/meshreviewtool/meshreviewtoollogic.h"
#include "toolchain/components/meshreviewtool/meshreviewtoolscene.h"
#include "toolchain/tool.h"

namespace {

constexpr const char* kColourGroup = "mesh_review_color_radio_button";

}  // namespace

MeshReviewToolLogic* MeshReviewToolMenuHandler::Logic() const {
  return GetTool() ? GetTool()->GetComponent<MeshReviewToolLogic>() : nullptr;
}

MeshReviewToolScene* MeshReviewToolMenuHandler::Scene() const {
  return GetTool() ? dynamic_cast<MeshReviewToolScene*>(GetTool()->GetScene()) : nullptr;
}

Widget* MeshReviewToolMenuHandler::LoadMenu() {
  m_menuRoot = GUILoader::GetInstance().LoadDOC("MeshReviewToolMenu.xml");
  if (!m_menuRoot) return nullptr;
  if (auto* colours = dynamic_cast<RadioButton*>(m_menuRoot->GetChildByName(kColourGroup))) {
    // Names and swatches are parallel lists, so the eraser has to be appended to both. After the
    // seven tool colours it takes index 7, the value of MeshReviewToolLogic::kEraser, and fills
    // the last cell of the 4 by 2 grid.
    std::vector<std::string> names = GetColorNames();
    std::vector<glm::vec4> values = GetColors();
    names.push_back(s_eraserLabel);
    values.emplace_back(kEraserGrey, kEraserGrey, kEraserGrey, 1.0f);
    const MeshReviewToolScene* scene = Scene();
    colours->SetItemsColored({4, 2}, scene ? scene->GetColorIndex() : 0, names, values);
  } else {
    LogMessage(LOG_WARNING, "MeshReviewToolMenu.xml has no radio group \"%s\".", kColourGroup);
  }
  if (auto* box = dynamic_cast<CheckBox*>(m_menuRoot->GetChildByName("color_all_supervoxels")))
    box->SetChecked(ConfigManager::GetVariable<bool>("colorMeshesByLabel"));
  return m_menuRoot;
}

void MeshReviewToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  // BeginReview relies on this check: it uses the tool, the core and the project without testing
  // them again.
  if (!core || !core->GetCurrentProject()) return;
  const std::string& name = action.action;
  if (name == "begin_mesh_review") {
    BeginReview();
  } else if (name == "select_review_color") {
    const std::optional<int> index = ParseWholeNumber(action.argument);
    if (!index) {
      LogMessage(LOG_WARNING, "Review colour \"%s\" is no number; ignored.", action.argument.c_str());
      return;
    }
    // The range is not checked here. GetColorIndex takes the remainder by 8, so an index of 9
    // reads back as colour 1.
    if (MeshReviewToolScene* scene = Scene()) scene->SetColorIndex(*index);
  } else if (name == "laser_mode") {
    if (MeshReviewToolLogic* logic = Logic()) logic->SetLaserMode(action.value != 0);
  } else if (name == "color_all_supervoxels") {
    // Sets, saves and calls the variable-changed callback.
    ConfigManager::SetVariable("colorMeshesByLabel", action.value != 0);
  }
}

void MeshReviewToolMenuHandler::BeginReview() {
  Core* core = GetTool()->GetCore();
  VoxelProject* project = core->GetCurrentProject();
  MenuStateMachine* menus = core->GetMenuStateMachine();
  if (menus) {
    // A stack on which the volume action menu never comes to depth 4 would
    // otherwise be popped forever, or empty.
    size_t budget = menus->GetStateCount();
    // The budget is the number of states at the start, so a stack of 6 is popped at most 6 times
    // even if the wanted depth is never reached.
    while (!menus->IsVolumeActionMenuAtDepth4()) {
      if (budget == 0 || menus->GetStateCount() == 0) {
        LogMessage(LOG_WARNING, "The volume action menu never came to depth 4; stopped closing menus.");
        break;
      }
      menus->PopState();
      --budget;
    }
  }
  const std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  // The shared pointer keeps the mesh set alive through the steps below.
  if (!set || !set->IsLoadQueueEmpty()) return;
  if (MeshReviewPointManager* markers = project->GetMeshReviewPointManager()) markers->LoadFromDB(project);
  // Review mode goes on after the stored markers are loaded, and the review menu is pushed last.
  // Pushed before the loop above, it could be popped again.
  set->SetReviewMode(true);
  if (menus) menus->PushState<MeshReviewMenuState>();
}
