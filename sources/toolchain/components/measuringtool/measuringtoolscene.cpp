/*
 * Keeps the values shown on the controller's small display and turns them into text each frame.
 * Other parts of the tool push lengths, angle and mode in through the setters; Update formats them
 * into lines, and Render draws the base model before showing the readout on the display node found
 * by LoadControllerModel.
 */
#include "toolchain/components/measuringtool/measuringtoolscene.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/core.h"
#include "platform/glcontext.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "toolchain/tool.h"

namespace {

// Two decimals inside a colour tag: "Local" with 1.5 gives "Local: " followed by a coloured 1.50.
// Text beyond the buffer would be cut off by snprintf, not overrun it.
std::string Line(const char* label, float value) {
  char text[96];
  std::snprintf(text, sizeof text, "%s: <c#a0a010ff>%1.2f</c>", label, static_cast<double>(value));
  return text;
}

}  // namespace

MeasuringToolScene::MeasuringToolScene(Tool* tool) : ToolScene(tool) {}

MeasuringToolScene::~MeasuringToolScene() = default;

void MeasuringToolScene::Initialise(const pugi::xml_node& element) {
  ToolScene::Initialise(element);
  m_isAngleMode = false;
  // Tools built without a context (the remote copies of a headless host)
  // show no readout.
  if (Platform::HasCurrentGLContext()) m_readout.Init();
}

void MeasuringToolScene::LoadControllerModel(bool isRight) {
  ToolScene::LoadControllerModel(isRight);
  // The node pointer belongs to the loaded model, so it is looked up again on every load and
  // becomes null when there is no model root.
  const std::shared_ptr<QX::SceneNode> root = GetModelRoot();
  m_displayNode = root ? root->FindNode("display") : nullptr;
  // The display shows the readout only, never its own material.
  if (m_displayNode) m_displayNode->m_visible = false;
}

void MeasuringToolScene::Update(float) {
  using Lines = std::vector<ControllerReadout::Line>;
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (!core || !core->GetCurrentProject()) {
    m_readout.SetLines(Lines{{"<c#ff0000ff>Load Project</c>", {10.0f, 30.0f}}});
  } else if (!m_isAngleMode) {
    m_readout.SetLines(Lines{{"<c#00ff00ff>Distance Mode</c>", {10.0f, 20.0f}},
                             {Line("Local", m_localLength), {10.0f, 45.0f}},
                             {Line("Total", m_totalLength), {10.0f, 65.0f}}});
  } else {
    m_readout.SetLines(Lines{{"<c#00ff00ff>Angle Mode</c>", {10.0f, 20.0f}},
                             {Line("Angle", m_angle), {10.0f, 45.0f}}});
  }
}

void MeasuringToolScene::Render(QX::RenderQueue& queue, const QX::Camera& camera) {
  ToolScene::Render(queue, camera);
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  if (!controller) return;
  // The readout gets a queue of its own, apart from the one the base filled with the model.
  QX::RenderQueue screen;
  m_readout.Show(m_displayNode, screen, camera);
}
