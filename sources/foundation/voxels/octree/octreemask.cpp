// The mask octree on the GPU: mask blocks made resident, read from the ".vxk"
// file, painted, appended, and rebuilt level by level from their children.
#include <epoxy/gl.h>

#include <array>

#include "configsettings/configmanager.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/octree/octreeinternal.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshader.h"

using namespace QX::OptionalUniform;
using octree_internal::CurrentRoiManager;

namespace {

// The measurement pass in octreemeasure.cpp points the sampler u_mask at this same unit number, so
// change the two together.
constexpr int kMaskUnit = 6;

// Mask voxels hold ids, and blending two ids would produce a third: halfway between 2 and 6 lies
// 4, another region. A nearest minifying filter also needs no mipmap levels for the texture to be
// complete.
void SetNearest(VoxelBlockTexture& texture) {
  texture.Bind(kMaskUnit);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  texture.Unbind();
}

// GL_TRUE binds every z slice, so one dispatch can reach the whole block. The GL_R16UI format
// gives shaders the raw 16-bit integers. Image unit 0 is separate from texture unit 0.
void BindAsImage(const VoxelBlockTexture& texture) {
  glBindImageTexture(0, texture.GetTextureID(), 0, GL_TRUE, 0, GL_READ_WRITE, GL_R16UI);
}

}  // namespace

Raster OctreeDriver::ZeroMaskRaster() const { return Raster::ConstructEmpty(Raster::R16, m_maskDimensions); }

// Replaces the contents if the block is already resident. The counter rises only when storage
// appears where there was none, so a repeated upload is not counted twice.
void OctreeDriver::UploadMaskTexture(int node, const Raster& raster) {
  VoxelBlockTexture& texture = m_maskTextures[size_t(node)];
  const bool wasResident = texture.IsAllocated();
  if (texture.GetTextureID() == 0) texture.Create();
  texture.UploadMask(raster);
  SetNearest(texture);
  if (!wasResident && texture.IsAllocated()) ++m_residentMaskBlocks;
}

// The early return keeps the resident count right when a block is released twice or was never
// loaded.
void OctreeDriver::ReleaseMaskTexture(int node) {
  VoxelBlockTexture& texture = m_maskTextures[size_t(node)];
  if (!texture.IsAllocated()) return;
  texture.Release();
  if (m_residentMaskBlocks > 0) --m_residentMaskBlocks;
}

// Needs m_maskWriter to be set and node to be in range, which LoadMaskBlocks checks. On a failed
// read nothing is uploaded, so callers test IsAllocated afterwards to learn the outcome.
void OctreeDriver::LoadMaskBlock(int node) {
  Raster raster;
  uint64_t offset = 0;
  switch (m_maskWriter->Read(m_frame, node, raster, &offset)) {
    case ProjectIO::MaskOctreeWriter::ReadStatus::Ok:
      UploadMaskTexture(node, raster);
      break;
    case ProjectIO::MaskOctreeWriter::ReadStatus::BadHeader:
      VXASSERT(false, "Failed to read block %d at %lld", node, static_cast<long long>(offset));
      break;
    case ProjectIO::MaskOctreeWriter::ReadStatus::BadPayload:
      VXASSERT(false, "Failed to read block %lld", static_cast<long long>(offset));
      break;
    case ProjectIO::MaskOctreeWriter::ReadStatus::NoRecord:
      VXASSERT(false, "Mask block meta data is corrupted.");
      break;
  }
}

void OctreeDriver::LoadMaskBlocks(const std::vector<int>& nodes) {
  for (int node : nodes) {
    if (node >= 0 && size_t(node) < m_maskTextures.size() && m_maskWriter && m_maskWriter->HasBlock(m_frame, node)) {
      LoadMaskBlock(node);
    } else {
      VXASSERT(false, "Mask block meta data is corrupted.");
    }
  }
}

// Returns with the node's texture bound to kMaskUnit. Without a stored record, or after a failed
// read, that texture has a name but no storage, so a caller that wants to write into it must
// upload a raster first.
void OctreeDriver::EnsureMaskBlock(int node) {
  if (node < 0 || size_t(node) >= m_maskTextures.size()) return;
  VoxelBlockTexture& texture = m_maskTextures[size_t(node)];
  if (!texture.IsAllocated() && m_maskWriter && m_maskWriter->HasBlock(m_frame, node)) LoadMaskBlocks({node});
  if (texture.GetTextureID() == 0) texture.Create();
  texture.Bind(kMaskUnit);
}

// Builds a separate texture that is neither entered in m_maskTextures nor counted as resident. A
// read error gives a default-constructed texture, while a node without a record gives a small
// empty one.
VoxelBlockTexture OctreeDriver::GetMaskBlockFromFile(int node) {
  Raster raster;
  if (m_maskWriter && m_maskWriter->HasBlock(m_frame, node)) {
    uint64_t offset = 0;
    const auto status = m_maskWriter->Read(m_frame, node, raster, &offset);
    if (status == ProjectIO::MaskOctreeWriter::ReadStatus::BadHeader) {
      VXASSERT(false, "Failed to read block %d at %lld", node, static_cast<long long>(offset));
      return VoxelBlockTexture();
    }
    if (status != ProjectIO::MaskOctreeWriter::ReadStatus::Ok) {
      VXASSERT(false, "Failed to read block %lld", static_cast<long long>(offset));
      return VoxelBlockTexture();
    }
  } else {
    raster = Raster::ConstructEmpty(Raster::R16, glm::ivec3(4));
  }
  VoxelBlockTexture texture;
  texture.Create();
  texture.UploadMask(raster);
  SetNearest(texture);
  return texture;
}

void OctreeDriver::PaintMaskBlock(int node, DrawListEntry entry, glm::vec3 volumeMin, glm::vec3 volumeMax,
                                  glm::vec3 roiMin, glm::vec3 roiMax, bool /*erase*/) {
  if (!m_renderer || node < 0 || size_t(node) >= m_maskTextures.size()) return;
  if (m_maskRasterUpdated[size_t(node)]) return;
  // Set before the stroke test, so a block found outside the stroke is not tested again until the
  // flag is cleared.
  m_maskRasterUpdated[size_t(node)] = true;
  const std::array<float, 6> block = {entry.min.x, entry.min.y, entry.min.z, entry.max.x, entry.max.y, entry.max.z};
  if (m_renderer->IsBlockOutsideStroke(block)) return;

  VoxelBlockTexture& texture = m_maskTextures[size_t(node)];
  if (!texture.IsAllocated()) {
    if (m_maskWriter && m_maskWriter->HasBlock(m_frame, node)) {
      LoadMaskBlocks({node});
      // Painting over a block that could not be read would overwrite its
      // stored data with the stroke alone.
      if (!texture.IsAllocated()) return;
    } else {
      UploadMaskTexture(node, ZeroMaskRaster());
    }
  }
  // The block must be on image unit 0 before the renderer's paint call below.
  BindAsImage(texture);

  const ROIManager* roi = CurrentRoiManager(m_core);
  if (!roi || roi->GetMaskEditMode() == 0)
    SetPaintVisible(m_renderer->GetMaskOctreeProgram(), node, !ConfigManager::GetVariable<bool>("maskBlank"));
  const std::array<float, 6> volume = {volumeMin.x, volumeMin.y, volumeMin.z, volumeMax.x, volumeMax.y, volumeMax.z};
  const std::array<float, 6> region = {roiMin.x, roiMin.y, roiMin.z, roiMax.x, roiMax.y, roiMax.z};
  if (m_renderer->PaintMaskBlock(block, volume, region)) ResetMaskRasterUpdated(true);
  // Makes the shader's image writes visible to later image access, to sampling and to the readback
  // in ReadMaskBlockBack.
  glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT);
  // FinishCullMask later moves these nodes into the save queue and the set to downsample.
  m_updatedMaskBlocks.insert(node);
}

bool OctreeDriver::AppendMaskBlock(int node) {
  if (ConfigManager::GetVariable<bool>("demoMode")) return false;
  if (!m_maskWriter) return false;
  return m_maskWriter->Append(m_frame, node);
}

Raster OctreeDriver::ReadMaskBlockBack(int node) {
  if (node < 0 || size_t(node) >= m_maskTextures.size()) return {};
  const VoxelBlockTexture& texture = m_maskTextures[size_t(node)];
  if (!texture.IsAllocated()) return {};
  // Rounds each axis up to a multiple of 4: 30 becomes 32, and 32 stays 32.
  const glm::ivec3 size = (texture.GetSize() + 3) & ~3;
  Raster raster = Raster::ConstructEmpty(Raster::R16, size);
  if (!raster.Valid()) return {};
  // Paint and downsample passes write through image stores, which a texture readback sees only
  // after this barrier.
  glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTextureImage(texture.GetTextureID(), 0, GL_RED, GL_UNSIGNED_SHORT, static_cast<GLsizei>(raster.GetDataSize()),
                    raster.GetScanLinePtr(0, 0));
  return raster;
}

// The record has to exist before its payload can be written, hence the append first and the second
// HasBlock check. A block that is not resident returns false without touching its stored payload.
bool OctreeDriver::SaveMaskBlock(int node) {
  if (!m_maskWriter || node < 0 || size_t(node) >= m_maskTextures.size()) return false;
  if (!m_maskWriter->HasBlock(m_frame, node)) AppendMaskBlock(node);
  if (!m_maskWriter->HasBlock(m_frame, node)) {
    VXASSERT(false, "Mask block meta data is corrupted.");
    return false;
  }
  const Raster raster = ReadMaskBlockBack(node);
  if (!raster.Valid()) return false;  // nothing painted on the GPU to save
  if (m_maskWriter->WritePayload(m_frame, node, raster)) return true;
  // Kept for the next save rather than lost.
  m_saveQueue.insert(node);
  return false;
}

// Works upwards one level per round: each parent is updated from its listed children and saved,
// then the parents become the next round's nodes. A parent must stay resident until then, since
// only allocated children are sampled.
void OctreeDriver::DownSampleMaskBlocks(std::unordered_set<int> nodes, bool asynchronous) {
  if (!m_renderer) return;
  QX::Shader* program = m_renderer->GetMaskOctreeProgram();
  if (!program || !program->IsLinked()) {
    LOG_WITH_POSITION(LOG_ERROR, "Mask blocks not rebuilt: the mask octree program is not available.");
    return;
  }
  const int k = m_treeK;
  while (!nodes.empty()) {
    // Children of p are numbered p * k + 1 to p * k + k. With k = 8, nodes 9 to 16 all give parent
    // 1. For the root, -1 / 8 truncates to 0.
    std::unordered_set<int> parents;
    for (int n : nodes)
      if (n >= 0) parents.insert((n - 1) / k);  // the root is its own parent

    for (int p : parents) {
      if (size_t(p) >= m_maskTextures.size()) continue;
      VoxelBlockTexture& parent = m_maskTextures[size_t(p)];
      if (!m_maskWriter || !m_maskWriter->HasBlock(m_frame, p)) {
        if (!parent.IsAllocated()) UploadMaskTexture(p, ZeroMaskRaster());
        AppendMaskBlock(p);
      }
      // Only the listed children are sampled below, so what the parent holds for its other
      // children has to come from its stored data.
      if (!parent.IsAllocated()) LoadMaskBlocks({p});
      if (!parent.IsAllocated()) continue;  // unreadable: left as stored
      BindAsImage(parent);

      // Bit i says that child i is bound and has data. With k = 8, p = 1 and nodes 9 and 12, i is
      // 0 and 3, so the mask is 9.
      uint32_t bitMask = 0;
      for (int i = 0; i < k; ++i) {
        const int c = p * k + i + 1;
        if (nodes.count(c) == 0 || size_t(c) >= m_maskTextures.size()) continue;
        VoxelBlockTexture& child = m_maskTextures[size_t(c)];
        child.Bind(i);
        if (child.IsAllocated()) bitMask |= 1u << i;
      }
      program->Use();
      SetUint(*program, "u_sampleMode", 1);
      SetUint(*program, "u_bitMask", bitMask);
      SetInt(*program, "u_treeK", k);
      // Sampler i reads texture unit i, matching child.Bind(i) above.
      for (int i = 0; i < 8; ++i) SetInt(*program, ("u_mask" + std::to_string(i)).c_str(), i);
      // One work group per 4 voxels on each axis: 64 voxels give 16 groups.
      glDispatchCompute(GLuint(m_maskDimensions.x / 4), GLuint(m_maskDimensions.y / 4), GLuint(m_maskDimensions.z / 4));
      glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT);
      // Repeats the binding loop's test, so unlisted siblings stay resident. A released child can
      // no longer be read back by SaveMaskBlock.
      for (int i = 0; i < k; ++i) {
        const int c = p * k + i + 1;
        if (nodes.count(c) == 0 || size_t(c) >= m_maskTextures.size()) continue;
        m_maskTextures[size_t(c)].Unbind();
        ReleaseMaskTexture(c);
      }
      glBindImageTexture(0, 0, 0, GL_TRUE, 0, GL_READ_WRITE, GL_R16UI);

      ROIManager* roi = CurrentRoiManager(m_core);
      // The manager gets the first try in asynchronous mode; if it returns false or there is none,
      // the block is saved here directly.
      if (!(asynchronous && roi && roi->SaveMaskBlock(p, true))) SaveMaskBlock(p);
    }
    // The root is its own parent, so without this stop the loop would rebuild it forever.
    if (parents.count(0) != 0) break;
    nodes = std::move(parents);
  }
  glActiveTexture(GL_TEXTURE0);
}
