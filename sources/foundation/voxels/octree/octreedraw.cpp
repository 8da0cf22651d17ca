// Drawing of the selected blocks, front to back, and the destructor.
//
// The renderer ray-casts each block in the block's unit cube: a block's
// matrices map [0, 1]^3 onto its box, and its cut planes are given in that
// cube. The driver's boxes and cut planes are in volume-local coordinates
// (the space of the transformation's bounding box).
#include "foundation/voxels/octree/octreedriver.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <glm/geometric.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreeinternal.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "geometryrenderer/usergeometrysync.h"
#include "platform/glcontext.h"
#include "projects/itransformation.h"
#include "projects/raycaster.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshader.h"

namespace {

using namespace QX::OptionalUniform;
using octree_internal::CurrentRoiManager;
using octree_internal::OwnerProject;
using octree_internal::OwnerRayCaster;

// The matrix that maps the unit cube onto the box.
glm::mat4 BoxFromUnitCube(const glm::vec3& min, const glm::vec3& max) {
  return glm::scale(glm::translate(glm::mat4(1.0f), min), max - min);
}

// (p - volMin) / (volMax - volMin), 0 on a flat axis.
glm::vec3 Normalised(const glm::vec3& p, const glm::vec3& volMin, const glm::vec3& volMax) {
  const glm::vec3 extent = volMax - volMin;
  glm::vec3 result(0.0f);
  for (int axis = 0; axis < 3; ++axis) {
    if (extent[axis] != 0.0f) result[axis] = (p[axis] - volMin[axis]) / extent[axis];
  }
  return result;
}

// Lets a window system stay responsive during a long wait; nothing to pump
// without a message queue of our own.
void PeekWindowMessages() {}

}  // namespace

OctreeDriver::~OctreeDriver() {
  m_maskedVolume.clear();
  const bool canRelease = Platform::HasCurrentGLContext();
  for (size_t node = 0; node < m_maskTextures.size(); ++node) {
    if (node < m_maskRasterUpdated.size()) m_maskRasterUpdated[node] = true;
    if (canRelease && m_maskTextures[node].IsAllocated()) m_maskTextures[node].Release();
  }
  m_residentMaskBlocks = 0;
  if (canRelease && m_measureBuffer != 0) glDeleteBuffers(1, &m_measureBuffer);
}

bool OctreeDriver::BlockDistanceLess(const DrawListEntry& a, const DrawListEntry& b) const {
  const float da = glm::length(m_headReference - (a.min + a.max) * 0.5f);
  const float db = glm::length(m_headReference - (b.min + b.max) * 0.5f);
  return da < db;
}

void OctreeDriver::Draw(int depthTexture, bool multisampled, QX::Camera* camera) {
  if (m_orthogonalPatches) return;
  if (!camera || !m_renderer || !m_schemes || !m_transformation) return;
  RenderSchemes::Render* render = m_schemes->GetCurrentRender();
  if (!render) return;
  // The next selection sees what this frame shows, also when no block gets drawn.
  m_selectionCamera = *camera;

  RayCaster* rayCaster = OwnerRayCaster(m_core, m_isAttached);
  if (rayCaster && rayCaster->UsesMapTexture()) {
    rayCaster->BindMapTexture();
  } else {
    m_schemes->ApplyCurrentPalette();
  }
  m_levelOfDetailScale = camera->GetLevelOfDetailScale();

  const GLenum depthTarget = multisampled ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D;
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(depthTarget, static_cast<GLuint>(depthTexture));

  const glm::vec3 volMin = m_transformation->GetBoundingBox().min;
  const glm::vec3 volMax = m_transformation->GetBoundingBox().max;
  m_renderer->SetVolumeExtent(volMax - volMin);

  m_renderer->SetVolumeBlendMode(0);
  m_renderer->SetBlitBlendMode(4);
  if (render->IsOptionEnabled("EMISSION") || render->IsOptionEnabled("IMPROVED_EMISSION_MODEL")) {
    m_renderer->SetBlitBlendMode(3);
  }

  // The whole volume, for the depth pre-pass.
  const glm::mat4 world = m_transformation->GetCorrectedTransform();
  const glm::mat4 inverseWorld = m_transformation->GetInverseCorrectedTransform();
  const glm::mat4 volumeCube = BoxFromUnitCube(volMin, volMax);
  m_renderer->SetBlockMatrices(glm::inverse(world * volumeCube), world * volumeCube);

  if (m_renderer->GetDilationState() == 2) {
    // The previous frame's blocks inside the region of interest.
    std::vector<DenseVoxelRenderer::DilationBlock> blocks;
    for (const DrawListEntry& entry : m_drawList) {
      if (!IntersectsRoi(Box{entry.min, entry.max})) continue;
      if (entry.id < 0 || static_cast<size_t>(entry.id) >= m_blocks.size()) continue;
      blocks.push_back({Normalised(entry.min, volMin, volMax), Normalised(entry.max, volMin, volMax),
                        m_blocks[static_cast<size_t>(entry.id)].texture.GetTextureID()});
    }
    m_renderer->SetDilationBlocks(std::move(blocks));
  }

  // The dense mask's pass of this frame, then the strokes queued since the
  // last one.
  if (!m_renderer->GetMaskType()) {
    const ROIManager* roi = CurrentRoiManager(m_core);
    if (m_renderer->HasPendingPaintPass() && (!roi || roi->GetMaskEditMode() == 0)) {
      SetPaintVisible(m_renderer->GetCarveProgram(), 0, !ConfigManager::GetVariable<bool>("maskBlank"));
    }
    m_renderer->UpdateMask(ConfigManager::GetVariable<bool>("eraseCurrentMask"));
  }
  ReplayQueuedStrokes();

  m_renderer->BeginFrame(*camera, multisampled, glm::ivec2(0, 0));
  // The renderer clips with exactly the planes in use: DrawBlock hands it
  // each of them, so planes cleared or reset since the last frame are gone.
  m_renderer->ClearCutPlanes();
  m_drawList.clear();

  // Without a session, the drawing camera's eye.
  const QX::VRWorldTransform* placement = octree_internal::ViewerPlacement(m_core);
  const glm::vec3 head = m_useFakeHeadPosition ? m_fakeHeadPosition
                         : placement           ? placement->GetWorldPosePosition()
                                               : camera->GetPosition();
  m_headReference = glm::vec3(inverseWorld * glm::vec4(head, 1.0f));

  if (m_resolutionMode != 0) {
    DrawFixedLevel(camera);
  } else if (m_forceHighRes) {
    DrawAllBlocks(camera);
  } else {
    CollectDrawList(0, Box{volMin, volMax});
    DrawList(camera);
  }
  const bool histogramAsked = m_histogramPending;
  const int histogramMode = m_histogramMode;
  RunMeasurementPass();

  // A histogram request this frame could not serve (nothing drawn, no
  // program) stays pending, marked unserved, and a later request replaces it.
  if (histogramAsked && m_histogramPending && m_histogramMode == histogramMode && !m_histogramUnserved) {
    LogMessage(LOG_WARNING, "Histogram request not served: no measurement pass ran this frame.");
    m_histogramUnserved = true;
  }

  m_renderer->Blit();
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(depthTarget, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
}

void OctreeDriver::DrawList(QX::Camera* camera) {
  const bool maskBlocks = m_renderer && m_renderer->GetMaskType();
  for (size_t k = 0; k < m_drawList.size(); ++k) {
    const DrawListEntry entry = m_drawList[k];
    if (GetBlockDistance(Box{entry.min, entry.max}) >= kFarLimit) continue;
    const bool withMask = maskBlocks && entry.id >= 0 && static_cast<size_t>(entry.id) < m_maskTextures.size();
    if (withMask) EnsureMaskBlock(entry.id);
    DrawBlock(camera, entry.id, entry, nullptr);
    if (withMask) m_maskTextures[static_cast<size_t>(entry.id)].Unbind();
  }
}

void OctreeDriver::DrawBlock(QX::Camera* camera, int node, DrawListEntry entry, QX::Shader* shader) {
  if (!camera || !m_renderer || !m_transformation) return;
  if (node < 0 || static_cast<size_t>(node) >= m_blocks.size()) return;
  m_selectionCamera = *camera;

  RenderSchemes::Render* render = m_schemes ? m_schemes->GetCurrentRender() : nullptr;
  QX::Shader* program = shader ? shader : (render ? render->GetShader() : nullptr);
  if (!program) return;

  const glm::mat4 world = m_transformation->GetCorrectedTransform();
  const ViewFrustum frustum(camera->GetProjectionMatrix() * camera->GetViewMatrix() * world);
  if (!frustum.IntersectsBox(entry.min, entry.max)) return;

  const glm::vec3 extent = entry.max - entry.min;
  if (!(extent.x > 0.0f && extent.y > 0.0f && extent.z > 0.0f)) return;  // a flat box holds no ray
  VoxelBlockTexture& texture = m_blocks[static_cast<size_t>(node)].texture;
  texture.Bind(0);

  // Cut planes into the block's cube: p = min + extent * q.
  for (int i = 0; i < m_cutPlaneCount && static_cast<size_t>(i) < m_cutPlanes.size(); ++i) {
    const glm::vec4 plane = m_cutPlanes[static_cast<size_t>(i)];
    const glm::vec3 normal = glm::vec3(plane) * extent;
    const float length = glm::length(normal);
    // A plane without a normal cuts nothing; a zero plane would lower the
    // renderer's plane count on every block.
    const glm::vec4 local = length > 0.0f
                                ? glm::vec4(normal / length, (glm::dot(glm::vec3(plane), entry.min) + plane.w) / length)
                                : glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    m_renderer->SetCutPlane(i, local);
  }

  const glm::mat4 blockWorld = world * BoxFromUnitCube(entry.min, entry.max);
  m_renderer->SetBlockMatrices(glm::inverse(blockWorld), blockWorld);
  m_renderer->SetBlockExtent(extent);

  if (m_renderer->GetMaskType()) {
    const glm::vec3 volMin = m_transformation->GetBoundingBox().min;
    const glm::vec3 volMax = m_transformation->GetBoundingBox().max;
    const ROIManager* roi = CurrentRoiManager(m_core);
    PaintMaskBlock(node, entry, volMin, volMax, roi ? roi->GetMin() : volMin, roi ? roi->GetMax() : volMax,
                   ConfigManager::GetVariable<bool>("eraseCurrentMask"));
    // Painting bound the block's mask as an image and moved the unit.
    if (static_cast<size_t>(node) < m_maskTextures.size()) m_maskTextures[static_cast<size_t>(node)].Bind(6);
    texture.Bind(0);
  }

  if (!shader) {
    m_schemes->ApplyCurrentRender();
    program->Use();
    const glm::vec3 volMin = m_transformation->GetBoundingBox().min;
    const glm::vec3 volMax = m_transformation->GetBoundingBox().max;
    RayCaster* rayCaster = OwnerRayCaster(m_core, m_isAttached);
    SetInt(*program, "u_useHeadClipping", m_useHeadClipping ? 1 : 0);
    SetVec3(*program, "u_bbMin", Normalised(entry.min, volMin, volMax));
    SetVec3(*program, "u_bbMax", Normalised(entry.max, volMin, volMax));
    SetInt(*program, "u_useRayColorMap", rayCaster && rayCaster->UsesMapTexture() ? 1 : 0);
    SetVec3(*program, "u_bbMinObj", entry.min);
    SetVec3(*program, "u_bbMaxObj", entry.max);
    SetMat4(*program, "u_rayTransform", rayCaster ? rayCaster->GetTransform() : glm::mat4(1.0f));
  } else {
    program->Use();
  }

  m_renderer->BindColorTarget();
  const QX::VRWorldTransform* placement = octree_internal::ViewerPlacement(m_core);
  const glm::vec3 headPoint = placement ? placement->GetWorldTrackedPoint() : camera->GetPosition();
  m_renderer->RenderBlock(*camera, *program, headPoint);

  ReplayQueuedStrokes();
  texture.Unbind();
}

void OctreeDriver::ReplayQueuedStrokes() {
  if (!m_renderer->HasQueuedStrokes()) return;
  SetPaintVisible(m_renderer->GetCarveProgram(), 0, true);
  m_renderer->ProcessQueuedStrokes();
  // The painted mask changed what the measurements see.
  m_histogramPending = true;
  m_histogramUnserved = false;
  m_calculateColoc = true;
  m_countVolume = true;
}

void OctreeDriver::SetPaintVisible(QX::Shader* program, int node, bool visible) {
  if (!program) return;
  program->Use();
  SetInt(*program, "u_paintVisible", visible ? 1 : 0);
  if (!visible) return;
  if (node >= 0 && static_cast<size_t>(node) < m_blocks.size()) m_blocks[static_cast<size_t>(node)].texture.Bind(0);
  RenderSchemes::Render* render = m_schemes ? m_schemes->GetCurrentRender() : nullptr;
  if (!render || !m_project.IsBound()) return;
  const auto [low, high] = render->GetNativeThresholds(static_cast<int>(m_project.GetChannelCount()));
  SetVec4(*program, "u_nativeThresholdLow", low);
  SetVec4(*program, "u_nativeThresholdHigh", high);
}

void OctreeDriver::DrawFixedLevel(QX::Camera* camera) {
  if (!camera || !m_transformation) return;
  m_selectionCamera = *camera;
  std::set<int> kept;
  CollectFixedLevelDrawList(0, Box{m_transformation->GetBoundingBox().min, m_transformation->GetBoundingBox().max},
                            kept);
  ReduceCacheByIDs(kept);
  DrawList(camera);
}

void OctreeDriver::DrawAllBlocks(QX::Camera* camera) {
  if (!camera || !m_transformation) return;
  const Box root{m_transformation->GetBoundingBox().min, m_transformation->GetBoundingBox().max};
  m_drawnIds.clear();
  if (m_blockBytes != 0) CollectForcedDrawList(0, root);
  const size_t expected = m_drawList.size();

  int64_t lastProgress = GetTimeMs();
  // The list holds only what is not done yet (the builder leaves out the ids
  // in the set), so an empty list also ends the wait.
  while (m_drawnIds.size() != expected && !m_drawList.empty()) {
    bool inserted = false;
    for (size_t k = 0; k < m_drawList.size(); ++k) {
      const DrawListEntry entry = m_drawList[k];
      if (m_drawnIds.count(entry.id) != 0) continue;
      if (GetBlockDistance(Box{entry.min, entry.max}) >= kFarLimit) {
        m_drawnIds.insert(entry.id);
        inserted = true;
        continue;
      }
      const bool inRange = entry.id >= 0 && static_cast<size_t>(entry.id) < m_blocks.size();
      if (inRange && !m_blocks[static_cast<size_t>(entry.id)].texture.IsAllocated()) {
        // A block the project does not hold never arrives: count it as done.
        const bool absent =
            IsAbsent(entry.id) || (m_project.IsBound() && !m_project.DoesBlockExist(m_frame, entry.id));
        if (!absent) break;
        m_drawnIds.insert(entry.id);
        inserted = true;
        continue;
      }
      if (inRange) DrawBlock(camera, entry.id, entry, nullptr);
      m_drawnIds.insert(entry.id);
      inserted = true;
    }
    if (inserted) {
      LogMessage(LOG_INFO, "%d blocks drawn for this frame so far; total of %d blocks expected.",
                 static_cast<int>(m_drawnIds.size()), static_cast<int>(expected));
      lastProgress = GetTimeMs();
    } else if (GetTimeMs() - lastProgress >= m_forcedDrawWaitMs) {
      LogMessage(LOG_WARNING,
                 "Full-resolution frame drawn without %d of %d blocks: none arrived for %lld ms.",
                 static_cast<int>(expected > m_drawnIds.size() ? expected - m_drawnIds.size() : 0),
                 static_cast<int>(expected), static_cast<long long>(m_forcedDrawWaitMs));
      break;
    } else {
      // Blocks come from the project's reader: let it work.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    Update();
    m_drawList.clear();
    PeekWindowMessages();
    CollectForcedDrawList(0, root);
    std::sort(m_drawList.begin(), m_drawList.end(),
              [this](const DrawListEntry& a, const DrawListEntry& b) { return BlockDistanceLess(a, b); });
  }
}

void OctreeDriver::DrawSubBoundingBoxes() {
  if (!ConfigManager::GetVariable<bool>("showSubBoundBoxs")) return;
  BaseProject* project = OwnerProject(m_core, m_isAttached);
  if (!project) return;
  GeometryRenderer* front = project->GetGrFront();
  if (!front) return;
  UserGeometrySync local;  // drawn for this user only
  for (const DrawListEntry& entry : m_drawList) {
    if (entry.id < 0 || static_cast<size_t>(entry.id) >= m_blocks.size()) continue;
    if (!m_blocks[static_cast<size_t>(entry.id)].texture.IsAllocated()) continue;
    if (m_roiActive && !IntersectsRoi(Box{entry.min, entry.max})) continue;
    front->AddWireBox(&local, entry.min, entry.max, glm::mat4(1.0f), -1.0f, 0.0005f,
                      glm::ivec4(10, 10, 1, 255));
  }
}
