/*
 * Keeps the review colour and shows it, with the action name, on a small tablet on the controller
 * model. LoadControllerModel finds the display node, Update rebuilds the two text lines while a
 * project is current, and Render draws the tablet on that node after the base scene. The menu
 * handler writes the colour index, and the next Update brings it to the screen.
 */
#include "toolchain/components/meshreviewtool/meshreviewtoolscene.h"

#include <cstdio>
#include <vector>

#include "core/core.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "toolchain/tool.h"

namespace {

const char* const kActionNames[] = {"Count", "Delete", "Move", "Change"};

}  // namespace

MeshReviewToolScene::MeshReviewToolScene(Tool* tool) : ToolScene(tool) {}

MeshReviewToolScene::~MeshReviewToolScene() = default;

// Indices outside 0 to 3 give an empty string, so the bound must follow the length of
// kActionNames.
std::string MeshReviewToolScene::GetActionName(int index) {
  return index >= 0 && index < 4 ? kActionNames[index] : "";
}

void MeshReviewToolScene::Initialise(const pugi::xml_node& element) {
  ToolScene::Initialise(element);
  m_colorIndex = 0;
  m_tablet.Init();
  m_tablet.SetStyle("Small");
}

void MeshReviewToolScene::LoadControllerModel(bool isRight) {
  ToolScene::LoadControllerModel(isRight);
  const std::shared_ptr<QX::SceneNode> root = GetModelRoot();
  // These are raw pointers into the loaded model, looked up anew on every load so that none is
  // left pointing into the previous one. Each is null when the model lacks the node.
  m_trackpadNode = root ? root->FindNode("trackpad") : nullptr;
  m_arrowNode = root ? root->FindNode("arrow") : nullptr;
  m_displayNode = root ? root->FindNode("display") : nullptr;
  // The display shows the screen only, never its own material.
  if (m_displayNode) m_displayNode->m_visible = false;
}

void MeshReviewToolScene::Update(float /*dt*/) {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  // Without a project the tablet keeps the lines it was last given.
  if (core && core->GetCurrentProject()) RenderTablet();
}

std::array<std::string, 2> MeshReviewToolScene::GetTabletLines() const {
  char action[96];
  std::snprintf(action, sizeof action, "Action: <c#a0a010ff>%s</c>", GetActionName(m_actionIndex).c_str());
  // The eraser test looks at the index as set, not at its remainder.
  if (m_colorIndex == 7) return {action, "<c#aa2222ff>ERASER MODE</c>"};
  char colour[96];
  std::snprintf(colour, sizeof colour, "Color: <c#a0a010ff>%s</c>",
                CountingPointManager::GetColorNameByID(GetColorIndex()));
  return {action, colour};
}

void MeshReviewToolScene::RenderTablet() {
  const std::array<std::string, 2> lines = GetTabletLines();
  m_tablet.SetLines({{lines[0], {10.0f, 20.0f}}, {lines[1], {10.0f, 60.0f}}});
}

void MeshReviewToolScene::Render(QX::RenderQueue& queue, const QX::Camera& camera) {
  ToolScene::Render(queue, camera);
  m_tablet.Show(m_displayNode, queue, camera);
}
