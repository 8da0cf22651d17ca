#include "toolchain/components/meshreviewtool/meshreviewtoolscene.h"

#include <epoxy/gl.h>

#include <cstdio>

#include "core/core.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "platform/glcontext.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "toolchain/tool.h"

namespace {

const char* const kActionNames[] = {"Count", "Delete", "Move", "Change"};
const glm::ivec4 kWhite(255, 255, 255, 255);

}  // namespace

MeshReviewToolScene::MeshReviewToolScene(Tool* tool) : ToolScene(tool) {}

MeshReviewToolScene::~MeshReviewToolScene() = default;

std::string MeshReviewToolScene::GetActionName(int index) {
  return index >= 0 && index < 4 ? kActionNames[index] : "";
}

void MeshReviewToolScene::Initialise(const pugi::xml_node& element) {
  ToolScene::Initialise(element);
  m_colorIndex = 0;
  // Tools built without a context (a headless host's) show no screen.
  if (!Platform::HasCurrentGLContext()) return;
  m_tabletBuffer.Init(kTabletWidth, kTabletHeight, false, true, false, false);
  QX::FBO::BindDefault();
  m_tabletProgram = QX::ShaderManager::GetInstance().GetShader("TabletScreenShader.fs", "TabletScreenShader.vs", "");
}

void MeshReviewToolScene::LoadControllerModel(bool isRight) {
  ToolScene::LoadControllerModel(isRight);
  const std::shared_ptr<QX::SceneNode> root = GetModelRoot();
  m_trackpadNode = root ? root->FindNode("trackpad") : nullptr;
  m_arrowNode = root ? root->FindNode("arrow") : nullptr;
  m_displayNode = root ? root->FindNode("display") : nullptr;
  // The display shows the screen only, never its own material.
  if (m_displayNode) m_displayNode->m_visible = false;
}

void MeshReviewToolScene::Update(float /*dt*/) {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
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
  if (!m_tabletBuffer.IsComplete() || !Platform::HasCurrentGLContext()) return;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  m_tabletBuffer.Bind();
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glViewport(0, 0, kTabletWidth, kTabletHeight);

  TextEngine& engine = TextEngine::GetInstance();
  const glm::ivec2 dpi = engine.GetDPI();
  engine.SetDPI(72, 72);
  engine.SetViewportSize({kTabletWidth, kTabletHeight});
  const int style = engine.GetStyleIndex("Small");
  const std::array<std::string, 2> lines = GetTabletLines();
  engine.DrawText(lines[0], kWhite, style, {10.0f, 20.0f}, 0, false);
  engine.DrawText(lines[1], kWhite, style, {10.0f, 60.0f}, 0, false);
  engine.Render();
  engine.SetDPI(dpi.x, dpi.y);
  QX::FBO::BindDefault();
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
}

void MeshReviewToolScene::Render(QX::RenderQueue& queue, const QX::Camera& camera) {
  ToolScene::Render(queue, camera);
  if (!m_displayNode || !m_tabletProgram || !m_tabletProgram->IsLinked() || !m_tabletBuffer.IsComplete()) return;
  m_tabletProgram->Use();
  QX::OptionalUniform::SetInt(*m_tabletProgram, "u_texture", 0);
  m_tabletBuffer.BindColorTexture(0);
  m_displayNode->m_visible = true;
  QX::RenderQueue screen;
  screen.AddNode(*m_displayNode);
  screen.DrawWithShader(camera, *m_tabletProgram, true);
  m_displayNode->m_visible = false;
}
