// Counting points written into the region of interest's mask on the GPU.
#include <epoxy/gl.h>

#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <glm/vector_relational.hpp>

#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"

namespace {

constexpr uint32_t kDispatchSide = 512;
constexpr GLuint kMaskImageUnit = 2;
constexpr GLuint kPointBinding = 3;

}  // namespace

// Folds a point count into a box of invocations, carrying each side over 512 into the next,
// rounded up: 1000 becomes (512, 2, 1) and 300000 becomes (512, 512, 2). The z side is not capped,
// and the box can hold more invocations than points.
glm::uvec3 CountingPointManager::MaskDispatchSize(uint32_t n) {
  glm::uvec3 size(n, 1u, 1u);
  for (int i = 0; i < 2; ++i) {
    if (size[i] <= kDispatchSide) break;
    size[i + 1] = (size[i] + kDispatchSide - 1) / kDispatchSide;
    size[i] = kDispatchSide;
  }
  return size;
}

void CountingPointManager::CreateMaskRasterWithPoints(VoxelProject* project) {
  // Each later pointer stays null without a project, so the status is read only once the project
  // is known to exist. The locked pointer keeps the renderer alive until the function returns.
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  const std::shared_ptr<DenseVoxelRenderer> renderer = project ? project->GetDVR().lock() : nullptr;
  if (!roi || !renderer || project->GetProject().GetStatus() != ProjectIO::PS_VALID) {
    LOG_WITH_POSITION(LOG_WARNING, "Counting points not put into the mask: no opened volume project");
    return;
  }
  QX::Shader* program = QX::ShaderManager::GetInstance().GetComputeShader("Inject.cs");
  if (!program || !program->IsLinked()) {
    LOG_WITH_POSITION(LOG_ERROR, "Counting points not put into the mask: \"Inject.cs\" is not available");
    return;
  }
  const glm::vec3 roiMin = roi->GetMin();
  const glm::vec3 roiMax = roi->GetMax();
  std::vector<float> positions;
  for (const ColorPoint& point : m_points) {
    const glm::vec3& p = point.position;
    // The comparison is strict, so a point on a face of the box is left out; one at roiMax would
    // map to an index just past the last voxel. Colour visibility is not looked at here.
    if (!glm::all(glm::greaterThan(p, roiMin)) || !glm::all(glm::lessThan(p, roiMax))) continue;
    positions.insert(positions.end(), {p.x, p.y, p.z});
  }
  const auto n = static_cast<uint32_t>(positions.size() / 3);
  const glm::uvec3 size = MaskDispatchSize(n);

  // The ROI box is one block of voxels: M takes block indices onto the box.
  const glm::vec3 blockSize(project->GetProject().GetBlockSize());
  // Scaling applies before the translation, so index 0 lands on roiMin and blockSize on roiMax.
  // With an axis from 10 to 20 and 256 voxels, the inverse takes position 15 to index 128.
  const glm::mat4 blockToProject =
      glm::scale(glm::translate(glm::mat4(1.0f), roiMin), (roiMax - roiMin) / blockSize);
  const glm::mat4 projectToBlock = glm::inverse(blockToProject);

  renderer->RefreshMaskTexture(false);
  const VoxelBlockTexture texture = renderer->GetMaskTexture();
  glBindImageTexture(kMaskImageUnit, texture.GetTextureID(), 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R16);
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  // Three packed floats, twelve bytes a point, without the padding that a vec3 array has in a
  // storage block.
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(positions.size() * sizeof(float)),
               positions.empty() ? nullptr : positions.data(), GL_DYNAMIC_READ);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPointBinding, buffer);
  program->Use();
  // Uniforms are set on the program in use, so Use comes first; a location of -1 means the linked
  // program has no such active uniform.
  if (const GLint at = glGetUniformLocation(program->GetProgram(), "u_pointCount"); at != -1) glUniform1uiv(at, 1, &n);
  if (const GLint at = glGetUniformLocation(program->GetProgram(), "u_iTransform"); at != -1)
    glUniformMatrix4fv(at, 1, GL_FALSE, glm::value_ptr(projectToBlock));
  // Rounds up to groups of four a side: (512, 2, 1) gives 128 by 1 by 1. With no points the x
  // count is 0 and nothing runs.
  glDispatchCompute((size.x + 3) / 4, (size.y + 3) / 4, (size.z + 3) / 4);
  glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPointBinding, 0);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  // Once the barrier is passed the points are no longer needed.
  glDeleteBuffers(1, &buffer);
  glBindImageTexture(kMaskImageUnit, 0, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R16);

  renderer->SetHasMaskData(true);
  roi->SaveRoiMask(false);
}
