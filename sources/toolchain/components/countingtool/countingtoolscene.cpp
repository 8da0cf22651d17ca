/*
 * Runs the counting tool's controller screen and holds its current colour. Each Update rebuilds
 * the text lines from the stored colour and the current project's point counts, and Render then
 * puts them on the model's display node. That node and the two touchpad nodes are looked up again
 * at each model load and are null when the model lacks them.
 */
#include "toolchain/components/countingtool/countingtoolscene.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/core.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "toolchain/tool.h"

namespace {

// Reduces any id, negative ones too, to 0..7.
int Wrap(int id) {
  // The remainder takes the sign of id: -1 gives -1 and becomes 7, while 15 gives 7 directly.
  const int r = id % CountingToolScene::kColorCount;
  return r < 0 ? r + CountingToolScene::kColorCount : r;
}

}  // namespace

void CountingToolScene::Initialise(const pugi::xml_node& element) {
  ToolScene::Initialise(element);
  m_color = m_previousColor = 0;
  m_readout.Init();
}

int CountingToolScene::GetColor() const { return Wrap(m_color); }

int CountingToolScene::SetColor(int id) {
  const int old = m_color;
  // One level of memory: a second SetColor before RestoreColor replaces the colour remembered by
  // the first.
  m_previousColor = m_color;
  m_color = id;
  return old;
}

void CountingToolScene::Update(float) { RenderTablet(); }

void CountingToolScene::RenderTablet() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  const CountingPointManager* manager = project ? project->GetCountingPointManager() : nullptr;
  // Without a manager the lines set last are left as they are.
  if (!manager) return;
  const int color = GetColor();
  std::vector<ControllerReadout::Line> lines;
  if (color == kEraser) {
    lines.emplace_back("<c#aa2222ff>ERASER MODE</c>", glm::vec2(10.0f, 30.0f));
  } else {
    const std::map<int, int> counts = manager->GetCountMap();
    // A colour without an entry in the map counts as 0.
    const auto found = counts.find(color);
    lines.emplace_back(std::string("<c#a0a010ff>Color:</c> ") + CountingPointManager::GetColorNameByID(color),
                       glm::vec2(10.0f, 30.0f));
    lines.emplace_back("<c#a0a010ff>Count:</c> " + std::to_string(found != counts.end() ? found->second : 0),
                       glm::vec2(10.0f, 60.0f));
  }
  m_readout.SetLines(lines);
}

void CountingToolScene::LoadControllerModel(bool isRight) {
  ToolScene::LoadControllerModel(isRight);
  QX::SceneNode* root = GetModel().root.get();
  m_trackpadNode = root ? root->FindNode("trackpad") : nullptr;
  m_arrowNode = root ? root->FindNode("arrow") : nullptr;
  m_displayNode = root ? root->FindNode("display") : nullptr;
  // The screen is drawn on its own, with the readout on it.
  if (m_displayNode) m_displayNode->m_visible = false;
}

void CountingToolScene::UpdateModel(ControllerModel& model, QX::RenderQueue& queue,
                                    QX::VR::IControllerPtr controller) {
  for (QX::SceneNode* node : {m_trackpadNode, m_arrowNode}) {
    if (!node) continue;
    // Set to identity before the base call, so that call works on nodes at rest.
    node->m_localMatrices[0] = glm::mat4(1.0f);
    node->MarkDirty();
  }
  ToolScene::UpdateModel(model, queue, std::move(controller));
}

void CountingToolScene::Render(QX::RenderQueue& queue, const QX::Camera& camera) {
  ToolScene::Render(queue, camera);
  m_readout.Show(m_displayNode, queue, camera);
}
