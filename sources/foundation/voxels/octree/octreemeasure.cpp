// Measurements on the GPU over exactly the blocks drawn in a frame: a
// request raises a flag, the next Draw runs one compute pass over its draw
// list, reads the result back and finishes it in the same call.
//
// The intensity-versus-distance pass casts the ray caster's grid of parallel
// rays through its box: every drawn voxel inside the box adds its intensity
// to the sample of the ray it falls on, weighted by the full-resolution
// voxels it stands for, so blocks of different levels add up alike.
#include <epoxy/gl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/octree/octreeinternal.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "projects/itransformation.h"
#include "projects/raycaster.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshader.h"

namespace {

using namespace QX::OptionalUniform;
using octree_internal::OwnerRayCaster;

constexpr GLuint kProfileBinding = 1;
// Plane pixels added on each side of a small ray grid, so the median filter
// has neighbours at the box's edge.
constexpr int kGridMargin = 12;
constexpr int kMaxIntervals = 512;

// The render's look, four lanes each, as the volume shaders apply it.
struct MeasurementLanes {
  glm::vec4 intensity{1.0f};
  glm::vec4 contrast{1.0f};
  glm::vec4 thresholdLow{0.0f};
  glm::vec4 thresholdHigh{1.0f};
  glm::vec4 windowLow{0.0f};
  glm::vec4 windowHigh{1.0f};
};

MeasurementLanes LanesOf(RenderSchemes::Render& render) {
  const auto floatValue = [&](const char* name, float neutral) {
    const RenderSchemes::FloatParameter* p = render.FindFloatParameter(name);
    return p ? p->GetValue() : neutral;
  };
  const auto vec2Value = [&](const char* name, glm::vec2 neutral) {
    const RenderSchemes::Render::Vect2Parameter* p = render.FindVect2Parameter(name);
    return p ? p->GetValue() : neutral;
  };
  const auto vec4Value = [&](const char* name, glm::vec4 neutral) {
    const RenderSchemes::Render::Vect4Parameter* p = render.FindVect4Parameter(name);
    return p ? p->GetValue() : neutral;
  };
  const float brightness = floatValue("Brightness", 1.0f);
  const glm::vec2 threshold = vec2Value("Threshold", glm::vec2(0.0f, 1.0f));
  const glm::vec2 window = vec2Value("Window", glm::vec2(0.0f, 1.0f));
  MeasurementLanes lanes;
  lanes.intensity = glm::vec4(brightness, 0.0f, 0.0f, 0.0f);
  lanes.contrast = glm::vec4(floatValue("Contrast", 1.0f));
  lanes.thresholdLow = glm::vec4(threshold.x);
  lanes.thresholdHigh = glm::vec4(threshold.y);
  lanes.windowLow = glm::vec4(window.x);
  lanes.windowHigh = glm::vec4(window.y);
  if (render.IsOptionEnabled("COLORRGB")) {
    const RenderSchemes::Render::Vect3Parameter* rgb = render.FindVect3Parameter("Brightness");
    const glm::vec3 b = rgb ? rgb->GetValue() : glm::vec3(1.0f);
    lanes.intensity = brightness * glm::vec4(b, floatValue("Brightness  Ch. 4", 1.0f));
    lanes.contrast *= vec4Value("Contrast", glm::vec4(1.0f));
    lanes.thresholdHigh = glm::min(lanes.thresholdHigh, vec4Value("RGBA Threshold High", glm::vec4(1.0f)));
    lanes.thresholdLow =
        glm::min(glm::max(lanes.thresholdLow, vec4Value("RGBA Threshold Low", glm::vec4(0.0f))), lanes.thresholdHigh);
    lanes.windowHigh = glm::min(lanes.windowHigh, vec4Value("RGBA Window High", glm::vec4(1.0f)));
    lanes.windowLow =
        glm::min(glm::max(lanes.windowLow, vec4Value("RGBA Window Low", glm::vec4(0.0f))), lanes.windowHigh);
  }
  return lanes;
}

void SetLanes(const QX::Shader& program, const MeasurementLanes& lanes) {
  SetVec4(program, "u_intensity", lanes.intensity);
  SetVec4(program, "u_contrast", lanes.contrast);
  SetVec4(program, "u_threshold_low", lanes.thresholdLow);
  SetVec4(program, "u_threshold_high", lanes.thresholdHigh);
  SetVec4(program, "u_window_low", lanes.windowLow);
  SetVec4(program, "u_window_high", lanes.windowHigh);
}

// The level of the coarsest block in the list (its smallest node id).
int CoarsestLevel(const std::vector<DrawListEntry>& list, int treeK) {
  int32_t smallest = INT32_MAX;
  for (const DrawListEntry& entry : list) smallest = std::min(smallest, entry.id);
  return OctreeDriver::LevelOfNode(smallest, treeK);
}

}  // namespace

void OctreeDriver::RunMeasurementPass() {
  // Only the intensity-versus-distance pass exists so far.
  if (!m_intenVsDis || !m_renderer || !m_schemes || !m_transformation) return;
  RenderSchemes::Render* render = m_schemes->GetCurrentRender();
  QX::Shader* program = m_renderer->GetIntensityVsDistanceProgram();
  RayCaster* rayCaster = OwnerRayCaster(m_core, m_isAttached);
  if (!render || !program || !program->IsLinked() || !rayCaster) return;
  if (!SetUpIntensityVsDistance()) return;

  program->Use();
  const glm::vec3 volMin = m_transformation->GetBoundingBox().min;
  const glm::vec3 volMax = m_transformation->GetBoundingBox().max;
  const glm::vec3 ext = volMax - volMin;
  SetLanes(*program, LanesOf(*render));
  const int channels = std::clamp(static_cast<int>(m_project.GetChannelCount()), 1, 4);
  glm::vec4 weights(0.0f);
  for (int c = 0; c < channels; ++c) weights[c] = 1.0f / float(channels);
  SetInt(*program, "u_disIntervalCount", m_disIntervalCount);
  SetMat4(*program, "u_boxITransform", glm::inverse(rayCaster->GetTransform()));
  SetVec3(*program, "u_objectDimensions", ext);
  SetVec2(*program, "u_planeRes", rayCaster->GetGridSize());
  SetVec4(*program, "u_weights", weights);
  SetMat4(*program, "u_roiITransform",
          render->IsOptionEnabled("ROI") ? m_renderer->GetROIInverseTransform() : glm::mat4(1.0f));
  SetInt(*program, "u_voxels", 0);

  const int height = m_height;
  for (size_t i = 0; i < m_drawList.size(); ++i) {
    const DrawListEntry& entry = m_drawList[i];
    if (!IsNode(entry.id)) continue;
    VoxelBlockTexture& texture = m_blocks[static_cast<size_t>(entry.id)].texture;
    if (!texture.IsAllocated()) continue;
    texture.Bind(0);
    SetInt(*program, "u_listItem", static_cast<int>(i));
    SetVec3(*program, "u_bbMin", (entry.min - volMin) / ext);
    SetVec3(*program, "u_bbMax", (entry.max - volMin) / ext);
    const int level = LevelOfNode(entry.id, m_treeK);
    SetUint(*program, "u_voxelWeight",
            static_cast<uint32_t>(octree_internal::IntPow(m_treeK == 8 ? 8 : 4, std::max(height - level, 0))));
    const glm::ivec3 size = texture.GetSize();
    glDispatchCompute(static_cast<GLuint>((size.x + 3) / 4), static_cast<GLuint>((size.y + 3) / 4),
                      static_cast<GLuint>((size.z + 3) / 4));
    glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT |
                    GL_BUFFER_UPDATE_BARRIER_BIT);
    texture.Unbind();
  }
  FinishIntensityVsDistance();
  m_intenVsDis = false;
}

bool OctreeDriver::SetUpIntensityVsDistance() {
  RayCaster* rayCaster = OwnerRayCaster(m_core, m_isAttached);
  // Nothing drawn, or the root not resident yet: the request waits.
  if (!rayCaster || m_drawList.empty() || m_blocks.empty() || !m_blocks[0].texture.IsAllocated()) return false;
  const int level = CoarsestLevel(m_drawList, m_treeK);
  const glm::vec3 voxelSize = m_project.GetVoxelSize();
  const float s = std::ldexp(1.0f, m_height - level);
  rayCaster->ComputeGridSize(voxelSize * s);
  glm::vec2 grid = rayCaster->GetGridSize();

  const int median = m_project.GetMedianFilterSize() / 2;
  if (grid.x <= float(RayCaster::kMaxGridSize - (median + 1))) {
    // A box enlarged earlier and not measured since is still the user's box
    // grown: grow the user's box again, not the grown one.
    const glm::mat4 box =
        rayCaster->HasPendingTransform() ? rayCaster->GetPendingTransform() : rayCaster->GetTransform();
    const glm::vec3 centre(box[3]);
    glm::mat4 rotation(1.0f);
    for (int axis = 0; axis < 3; ++axis) {
      const float length = glm::length(glm::vec3(box[axis]));
      if (length > 0.0f) rotation[axis] = glm::vec4(glm::vec3(box[axis]) / length, 0.0f);
    }
    const float f = (grid.x + 2.0f * kGridMargin) / grid.x;
    const glm::mat4 grown = glm::translate(glm::mat4(1.0f), centre) * rotation *
                            glm::scale(glm::mat4(1.0f), glm::vec3(f, 1.0f, f)) * glm::inverse(rotation) *
                            glm::translate(glm::mat4(1.0f), -centre) * box;
    rayCaster->SetPendingTransform(true, box);
    rayCaster->SetTransform(grown);
    grid += glm::vec2(2.0f * kGridMargin);
    rayCaster->SetGridSize(grid);
  }

  const float t = m_treeK == 8 ? std::ldexp(1.0f, level - m_height) : 1.0f;
  const glm::vec3 b(rayCaster->GetTransform()[1]);
  const glm::vec3 inVoxels = b / voxelSize;
  const float samples = t * std::sqrt(64.0f * glm::dot(inVoxels, inVoxels));
  m_disIntervalCount = std::clamp(static_cast<int32_t>(std::lround(samples)), 1, kMaxIntervals);

  // Every block adds into the one table, so one table is all the buffer holds.
  const size_t planePixels = static_cast<size_t>(grid.x) * static_cast<size_t>(grid.y);
  m_measureValues.assign(planePixels * static_cast<size_t>(m_disIntervalCount) * 3, 0u);
  if (m_measureBuffer == 0) glGenBuffers(1, &m_measureBuffer);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_measureBuffer);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(m_measureValues.size() * sizeof(uint32_t)),
               m_measureValues.data(), GL_DYNAMIC_READ);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kProfileBinding, m_measureBuffer);
  return true;
}

void OctreeDriver::FinishIntensityVsDistance() {
  RayCaster* rayCaster = OwnerRayCaster(m_core, m_isAttached);
  if (!rayCaster || m_measureBuffer == 0 || m_disIntervalCount <= 0) return;
  const glm::vec2 grid = rayCaster->GetGridSize();
  const size_t rays = static_cast<size_t>(grid.x) * static_cast<size_t>(grid.y);
  const size_t intervals = static_cast<size_t>(m_disIntervalCount);
  if (m_measureValues.size() != rays * intervals * 3) return;
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_measureBuffer);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(m_measureValues.size() * sizeof(uint32_t)),
                     m_measureValues.data());
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kProfileBinding, 0);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  // The buffer can be large (rays x samples); it is not kept between passes.
  glDeleteBuffers(1, &m_measureBuffer);
  m_measureBuffer = 0;

  std::vector<std::vector<float>> tables[3];
  for (auto& table : tables) table.assign(rays, std::vector<float>(intervals, 0.0f));
  for (size_t p = 0; p < rays; ++p)
    for (size_t k = 0; k < intervals; ++k)
      for (size_t l = 0; l < 3; ++l) tables[l][p][k] = float(m_measureValues[(p * intervals + k) * 3 + l]);
  m_measureValues.clear();
  m_measureValues.shrink_to_fit();
  rayCaster->SetRayResults(tables[0], tables[1], tables[2]);
}
