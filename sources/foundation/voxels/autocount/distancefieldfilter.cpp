/*
 * Replaces a volume texture with its distance field, computed by jump flooding in compute shaders,
 * and copies the result into the matching raster. Process seeds one scratch texture from the
 * input, floods back and forth between two of them, then writes distances over the input, so the
 * seed pass must read it first.
 */
#include "foundation/voxels/autocount/distancefieldfilter.h"

#include <utility>

#include "foundation/voxels/autocount/gpustage.h"
#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshadermanager.h"

using namespace QX::OptionalUniform;

namespace {
void SetIvec3(const QX::Shader& program, const char* name, glm::ivec3 v) {
  if (const GLint location = Location(program, name); location != -1) glUniform3i(location, v.x, v.y, v.z);
}
}  // namespace

DistanceFieldFilter::~DistanceFieldFilter() = default;

void DistanceFieldFilter::ReleaseResources() {
  m_texture.reset();
  m_raster.reset();
}

// If inputs or shaders are missing, or the sizes differ, the raster comes back unchanged and
// m_lastSteps stays 0.
std::shared_ptr<Raster> DistanceFieldFilter::Process() {
  m_lastSteps = 0;
  if (!m_texture || !m_raster) return m_raster;
  const glm::ivec3 size = m_raster->GetSize();
  if (size.x <= 0 || size.y <= 0 || size.z <= 0 || m_texture->GetSize() != size) return m_raster;
  QX::ShaderManager& shaders = QX::ShaderManager::GetInstance();
  QX::Shader* process = shaders.GetComputeShader("ProcessDF.cs");
  QX::Shader* flood = shaders.GetComputeShader("DistanceField.cs");
  if (!process || !flood) return m_raster;

  // Seeds: every background voxel names itself.
  autocount::ScratchTexture a(GL_RGBA8, size);
  autocount::BindImage(1, m_texture->GetTextureID(), GL_READ_ONLY, GL_R8);
  autocount::BindImage(2, a.Name(), GL_WRITE_ONLY, GL_RGBA8);
  process->Use();
  SetIvec3(*process, "u_resultSize", size);
  SetFloat(*process, "u_threshold", m_threshold);
  SetVec3(*process, "u_voxelSize", m_voxelSize);
  SetInt(*process, "u_preProcess", 1);
  autocount::DispatchOver(size);

  // Jump flooding: each voxel takes the nearest seed its neighbours at the
  // stride know of, the stride halving down to one voxel.
  autocount::ScratchTexture b(GL_RGBA8, size);
  const autocount::ScratchTexture* source = &a;
  const autocount::ScratchTexture* destination = &b;
  flood->Use();
  SetIvec3(*flood, "u_resultSize", size);
  SetVec3(*flood, "u_voxelSize", m_voxelSize);
  SetInt(*flood, "u_voxels", autocount::kInputUnit);
  glm::ivec3 stride = size;
  while (stride.x + stride.y + stride.z > 3) {
    // Rounding up holds a finished axis at 1 while longer ones go on halving. An edge of 256 takes
    // 8 passes, from 128 to 1; an edge of 5 takes 3, 2, 1.
    stride = (stride + 1) / 2;
    autocount::BindInput(source->Name());
    autocount::BindImage(1, destination->Name(), GL_WRITE_ONLY, GL_RGBA8);
    SetIvec3(*flood, "u_neighborStride", stride);
    autocount::DispatchOver(size);
    // After the swap, source names the newest result, so the distance pass reads the right texture
    // after an odd or even number of passes, or none.
    std::swap(source, destination);
    ++m_lastSteps;
  }
  autocount::UnbindInput();

  // Distances from the nearest seeds into the filter's texture.
  autocount::BindImage(1, m_texture->GetTextureID(), GL_WRITE_ONLY, GL_R8);
  autocount::BindImage(2, source->Name(), GL_READ_ONLY, GL_RGBA8);
  // Uniforms stay with their program, so the threshold and voxel size set for the seed pass still
  // apply.
  process->Use();
  SetIvec3(*process, "u_resultSize", size);
  SetInt(*process, "u_preProcess", 0);
  autocount::DispatchOver(size);
  glBindImageTexture(1, 0, 0, GL_TRUE, 0, GL_READ_ONLY, GL_R8);
  glBindImageTexture(2, 0, 0, GL_TRUE, 0, GL_READ_ONLY, GL_RGBA8);

  // Brings the CPU copy in line with the texture; the earlier size check ensures both describe the
  // same volume.
  autocount::ReadBack(m_texture->GetTextureID(), GL_RED, GL_UNSIGNED_BYTE, m_raster->GetScanLinePtr(0, 0),
                      m_raster->GetDataSize());
  return m_raster;
}
