/*
 * Tracks a touchpad dial for the slab width and draws the square raw-data patch beside the blade.
 * Touches feed the dial in slab mode, and each Update shifts its detent into a previous/current
 * pair from which a step can be read. Initialise must run before a patch can be drawn, because it
 * creates the framebuffer that receives the slice image.
 */
#include "toolchain/components/cutplane/cutplanetoolscene.h"

#include <epoxy/gl.h>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/dataslicerenderer.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfbo.h"
#include "toolchain/components/cutplane/cutplane.h"
#include "toolchain/tool.h"

CutPlaneToolScene::CutPlaneToolScene(Tool* tool) : ToolScene(tool) {
  m_dial.m_inertia = true;
  m_dial.m_wrap = true;
}

CutPlaneToolScene::~CutPlaneToolScene() = default;

// The controller's own side takes precedence over the tool's; with neither a controller nor a
// tool, the left hand's setting is read.
bool CutPlaneToolScene::IsSlabMode(const QX::VR::IControllerPtr& controller) const {
  const bool right = controller ? controller->m_isRight : (GetTool() && GetTool()->IsRight());
  return ConfigManager::GetVariable<bool>(CutPlane::HandKey("useSlabClipping", right).c_str());
}

bool CutPlaneToolScene::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  if (!IsSlabMode(controller)) return false;
  if (button == QX::VR::IController::Touchpad) m_dial.TouchStart(controller);
  return true;
}

bool CutPlaneToolScene::OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  // Ends the touch in either mode, so the dial is not left held when slab mode is switched off
  // while the finger is still on the pad.
  if (button == QX::VR::IController::Touchpad) m_dial.TouchEnd();
  return IsSlabMode(controller);
}

void CutPlaneToolScene::Initialise(const pugi::xml_node& element) {
  ToolScene::Initialise(element);
  m_dial.m_detentCount = kDetentCount;
  m_dial.m_inertia = false;
  m_dial.m_velocity = 0.0f;
  // Both start at the dial's present detent, so no step appears before it has moved.
  m_currentDetent = m_previousDetent = m_dial.m_detent;
  m_patchFramebuffer = std::make_unique<QX::FBO>();
  m_patchFramebuffer->Init(kPatchSize, kPatchSize, false, true, true, false);
}

void CutPlaneToolScene::Update(float dt) {
  m_dial.Update(GetTool() ? GetTool()->GetController() : nullptr, dt);
  // Must come before the next line, or both values would be equal and no step would ever show.
  m_previousDetent = m_currentDetent;
  m_currentDetent = m_dial.m_detent;
}

void CutPlaneToolScene::DrawRawDataPatch(const glm::vec3& q, const glm::mat4& m, float u) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  const ITransformation* t = project ? project->GetTransformation() : nullptr;
  OctreeDriver* octree = project ? project->GetOctree() : nullptr;
  if (!t || !octree || !m_patchFramebuffer) return;
  DataSliceRenderer* slices = project->GetDataSliceRenderer();
  const glm::mat4 toWorld = t->GetCorrectedTransform();
  // Maps a patch-local point to world space: rotate by m (the 0 drops its translation), scale by
  // u, move to q, then apply the project's transform. With u = 0.2 and an identity m, (0.5, 0,
  // 0.5) lands at q + (0.1, 0, 0.1) before that transform.
  const auto w = [&](const glm::vec3& v) {
    return glm::vec3(toWorld * glm::vec4(q + u * glm::vec3(m * glm::vec4(v, 0.0f)), 1.0f));
  };
  for (const glm::vec3& corner : {glm::vec3(-0.5f, 0.0f, 0.5f), glm::vec3(0.5f, 0.0f, 0.5f), glm::vec3(-0.5f, 0.0f, -0.5f)})
    slices->AddVertex(w(corner), 0.0f, glm::ivec4(0));

  const glm::vec3 origin = w(glm::vec3(0.0f));
  // The columns are half-edges from the patch centre, so the inverse maps the patch to -1..1: the
  // corner (-0.5, 0, 0.5) becomes (-1, -1, 0). A zero u would leave no inverse.
  const glm::mat4 frame(glm::vec4(w(glm::vec3(0.5f, 0.0f, 0.0f)) - origin, 0.0f),
                        glm::vec4(w(glm::vec3(0.0f, 0.0f, -0.5f)) - origin, 0.0f),
                        glm::vec4(w(glm::vec3(0.0f, 0.01f, 0.0f)) - origin, 0.0f), glm::vec4(origin, 1.0f));
  GLint read = 0, draw = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  // Without an image, the framebuffer keeps its earlier content, and that is what gets submitted
  // below.
  if (QX::FBO* image = octree->RenderSlice(glm::inverse(frame), glm::mat4(1.0f), false)) {
    image->BindForReading();
    m_patchFramebuffer->BindForDrawing();
    glBlitFramebuffer(0, 0, kPatchSize, kPatchSize, 0, 0, kPatchSize, kPatchSize, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }
  // Restores the caller's bindings, which the blit changes.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read));
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw));
  slices->SetTexture(m_patchFramebuffer->GetColorTexture());
  slices->CommitSlices();
}
