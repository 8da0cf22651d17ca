#include "toolchain/components/measuringtool/measuringtoolscene.h"

#include <epoxy/gl.h>

#include <cstdio>
#include <string>

#include "core/core.h"
#include "platform/glcontext.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "toolchain/tool.h"

namespace {

const glm::ivec4 kTitleColour(0, 255, 0, 255);
const glm::ivec4 kTextColour(255, 255, 255, 255);
const glm::ivec4 kNoProjectColour(255, 0, 0, 255);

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
  m_screenWidth = 150;
  m_screenHeight = 75;
  m_isAngleMode = false;
  // Tools built without a context (the remote copies of a headless host)
  // show no readout.
  if (!Platform::HasCurrentGLContext()) return;
  m_screen.Init(m_screenWidth, m_screenHeight, false, true, false, false);
  QX::FBO::BindDefault();
  m_screenShader = QX::ShaderManager::GetInstance().GetShader("TabletScreenShader.fs", "TabletScreenShader.vs", "");
}

void MeasuringToolScene::LoadControllerModel(bool isRight) {
  ToolScene::LoadControllerModel(isRight);
  const std::shared_ptr<QX::SceneNode> root = GetModelRoot();
  m_displayNode = root ? root->FindNode("display") : nullptr;
  // The display shows the readout only, never its own material.
  if (m_displayNode) m_displayNode->m_visible = false;
}

void MeasuringToolScene::Update(float) {
  if (!m_screen.IsComplete() || !Platform::HasCurrentGLContext()) return;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  m_screen.Bind();
  glViewport(0, 0, m_screenWidth, m_screenHeight);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);

  TextEngine& engine = TextEngine::GetInstance();
  const glm::ivec2 dpi = engine.GetDPI();
  engine.SetDPI(72, 72);
  engine.SetViewportSize({m_screenWidth, m_screenHeight});
  const int style = engine.GetStyleIndex("Regular");
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (!core || !core->GetCurrentProject()) {
    engine.DrawText("Load Project", kNoProjectColour, style, {10.0f, 30.0f}, 0, false);
  } else if (!m_isAngleMode) {
    engine.DrawText("Distance Mode", kTitleColour, style, {10.0f, 20.0f}, 0, false);
    engine.DrawText(Line("Local", m_localLength), kTextColour, style, {10.0f, 45.0f}, 0, false);
    engine.DrawText(Line("Total", m_totalLength), kTextColour, style, {10.0f, 65.0f}, 0, false);
  } else {
    engine.DrawText("Angle Mode", kTitleColour, style, {10.0f, 20.0f}, 0, false);
    engine.DrawText(Line("Angle", m_angle), kTextColour, style, {10.0f, 45.0f}, 0, false);
  }
  engine.Render();
  engine.SetDPI(dpi.x, dpi.y);
  QX::FBO::BindDefault();
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
}

void MeasuringToolScene::Render(QX::RenderQueue& queue, const QX::Camera& camera) {
  ToolScene::Render(queue, camera);
  if (!m_displayNode || !m_screenShader || !m_screenShader->IsLinked() || !m_screen.IsComplete()) return;
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  if (!controller) return;
  m_screenShader->Use();
  QX::OptionalUniform::SetInt(*m_screenShader, "u_texture", 0);
  m_screen.BindColorTexture(0);
  m_displayNode->m_visible = true;
  QX::RenderQueue screen;
  screen.AddNode(*m_displayNode);
  screen.DrawWithShader(camera, *m_screenShader, true);
  m_displayNode->m_visible = false;
}
