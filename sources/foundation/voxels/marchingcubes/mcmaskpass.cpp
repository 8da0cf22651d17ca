// The GPU mask pass before a block's cell walk: the Mask compute program reads
// the block (unit 7), the painted mask (unit 6) and the palette (unit 5) and
// writes its answer into a copy of the block, which is read back over the
// block's own bytes.
#include <epoxy/gl.h>

#include <algorithm>
#include <cstdint>
#include <glm/gtc/matrix_transform.hpp>
#include <limits>
#include <string>

#include "configsettings/configmanager.h"
#include "foundation/voxels/marchingcubes/marchingcubes.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshader.h"

namespace {

using namespace QX::OptionalUniform;

constexpr int kMaskUnit = 6;
constexpr int kVoxelUnit = 7;
constexpr GLuint kByteImageUnit = 1;
constexpr GLuint kLabelImageUnit = 2;

void SetIvec3(const QX::Shader& program, const char* name, const glm::ivec3& value) {
  if (const GLint location = Location(program, name); location != -1)
    glUniform3i(location, value.x, value.y, value.z);
}

bool IsHalfFloat(Raster::DataType type) { return type >= Raster::RHF && type <= Raster::RGBAHF; }

GLint LargestTexture() {
  GLint largest = 0;
  glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &largest);
  return largest;
}

// Voxels of one slab along x: the byte view is as many texels wide as a row
// has bytes, the label view one texel per voxel.
int SlabWidth(size_t bytesPerVoxel, bool splitById, GLint largest) {
  if (largest <= 0) return std::numeric_limits<int>::max();
  const int64_t perTexel = splitById ? 1 : static_cast<int64_t>(bytesPerVoxel);
  return static_cast<int>(static_cast<int64_t>(largest) / std::max<int64_t>(perTexel, 1));
}

std::string RefusedPass(const Raster& raster, const QX::Shader& program, int channel, int bytesPerChannel,
                        bool splitById) {
  const size_t bytesPerVoxel = raster.GetBytesPerVoxel();
  if (!raster.Valid() || bytesPerVoxel == 0) return "the raster holds no readable voxels";
  if (!program.IsLinked()) return "the mask program is not linked";
  if (!Platform::HasCurrentGLContext()) return "no OpenGL context is current";
  if (bytesPerChannel != 1 && bytesPerChannel != 2 && bytesPerChannel != 4)
    return std::to_string(bytesPerChannel) + " bytes per channel";
  if (bytesPerVoxel % static_cast<size_t>(bytesPerChannel) != 0)
    return "voxels of " + std::to_string(bytesPerVoxel) + " bytes do not split into channels of " +
           std::to_string(bytesPerChannel);
  if (channel < 0 || static_cast<size_t>(channel) >= bytesPerVoxel / static_cast<size_t>(bytesPerChannel))
    return "channel " + std::to_string(channel) + " is not in the raster";
  if (splitById && bytesPerVoxel != 2)
    return "labels need 2 bytes per voxel, the raster has " + std::to_string(bytesPerVoxel);
  if (raster.GetDataSize() > static_cast<size_t>(std::numeric_limits<GLsizei>::max()))
    return std::to_string(raster.GetDataSize()) + " bytes are too many to read back at once";
  // Wider byte views go in slabs along x (SlabWidth); the other sides cannot.
  const GLint largest = LargestTexture();
  const glm::ivec3 size = raster.GetSize();
  if (largest > 0 &&
      (size.y > largest || size.z > largest || SlabWidth(bytesPerVoxel, splitById, largest) < 1))
    return "a view of " + std::to_string(size.x) + " x " + std::to_string(size.y) + " x " +
           std::to_string(size.z) + " voxels is beyond the largest 3-D texture (" + std::to_string(largest) +
           ")";
  return {};
}

// One dispatch over `part`, which starts `offset` voxels into the block of
// `blockSize` voxels; part's bytes are replaced by the answer.
void PassPart(Raster& part, glm::ivec3 offset, glm::ivec3 blockSize, const QX::Shader& program,
              VoxelBlockTexture& maskTexture, const glm::ivec3& rangeMin, const glm::ivec3& rangeMax,
              const glm::mat4& roiInverse, const MCBox& rasterBox, int channel, int bytesPerChannel,
              bool splitById, bool cullOnly, bool maskType) {
  const glm::ivec3 size = part.GetSize();
  const int channelCount = static_cast<int>(part.GetBytesPerVoxel()) / bytesPerChannel;
  const bool halfFloat = IsHalfFloat(part.GetDataType());

  maskTexture.Bind(kMaskUnit);

  // The output starts as a copy of the block, so bytes the program leaves
  // alone (other channels, row padding) come back unchanged. Labels are
  // written as 16-bit integers: a half-float block's copy is given the R16
  // format, else the read-back would convert the written bits as half floats.
  VoxelBlockTexture output;
  output.Create();
  if (splitById) {
    Raster copy = part;
    copy.SetDataType(Raster::R16);
    output.UploadMask(copy);
    glBindImageTexture(kLabelImageUnit, output.GetTextureID(), 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R16);
  } else {
    output.UploadBytes(part);
    glBindImageTexture(kByteImageUnit, output.GetTextureID(), 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R8);
  }

  VoxelBlockTexture voxels;
  voxels.Create();
  // No value-range grid: nothing ray casts these textures, and its worker
  // would hold the block until the texture name is reused.
  voxels.UploadMask(part);
  voxels.Bind(kVoxelUnit);

  program.Use();
  SetMat4(program, "u_roiITransform", roiInverse);
  SetIvec3(program, "u_rasterSize", blockSize);
  SetIvec3(program, "u_offset", offset);
  SetInt(program, "u_channelCount", channelCount);
  SetVec3(program, "u_bbMin", rasterBox.min);
  SetVec3(program, "u_bbMax", rasterBox.max);
  SetIvec3(program, "u_rangeMin", rangeMin);
  SetIvec3(program, "u_rangeMax", rangeMax);
  SetInt(program, "u_colormap", 5);
  SetInt(program, "u_mask", kMaskUnit);
  SetInt(program, "u_voxels", kVoxelUnit);
  SetFloat(program, "u_positiveMask", ConfigManager::GetVariable<bool>("positiveMask") ? 1.0f : 0.0f);
  SetInt(program, "u_channel", channel);
  SetInt(program, "u_bpChn", bytesPerChannel);
  SetInt(program, "u_splitByID", splitById ? 1 : 0);
  SetInt(program, "u_cullOnly", cullOnly ? 1 : 0);
  SetFloat(program, "u_maskType", maskType ? 1.0f : 0.0f);
  SetInt(program, "u_halfFloat", halfFloat ? 1 : 0);

  glDispatchCompute(static_cast<GLuint>((size.x + 3) / 4), static_cast<GLuint>((size.y + 3) / 4),
                    static_cast<GLuint>((size.z + 3) / 4));
  glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT);
  // Other users of the program (the cull-paint pass) never set the offset.
  if (offset != glm::ivec3(0)) SetIvec3(program, "u_offset", glm::ivec3(0));

  maskTexture.Unbind();
  voxels.Unbind();

  if (splitById && halfFloat) part.SetDataType(Raster::R16);
  GLint packAlignment = 4;
  glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glGetTextureImage(output.GetTextureID(), 0, GL_RED, splitById ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE,
                    static_cast<GLsizei>(part.GetDataSize()), part.GetScanLinePtr(0, 0));
  glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);
}

}  // namespace

namespace MarchingCubes {

bool RunMaskPass(Raster& raster, const QX::Shader& program, VoxelBlockTexture& maskTexture,
                 const glm::ivec3& rangeMin, const glm::ivec3& rangeMax, const MCBox& region,
                 const MCBox& rasterBox, int channel, int bytesPerChannel, bool splitById, bool cullOnly,
                 bool maskType) {
  const std::string refused = RefusedPass(raster, program, channel, bytesPerChannel, splitById);
  if (!refused.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "Mask pass refused: %s", refused.c_str());
    return false;
  }
  const glm::ivec3 size = raster.GetSize();
  const glm::mat4 roiTransform =
      glm::scale(glm::translate(glm::mat4(1.0f), region.min), region.max - region.min);
  const glm::mat4 roiInverse = glm::inverse(roiTransform);
  const int slab = SlabWidth(raster.GetBytesPerVoxel(), splitById, LargestTexture());
  if (size.x <= slab) {
    PassPart(raster, glm::ivec3(0), size, program, maskTexture, rangeMin, rangeMax, roiInverse, rasterBox,
             channel, bytesPerChannel, splitById, cullOnly, maskType);
    return true;
  }
  // A view wider than the driver's 3-D textures (16-bit blocks 1024 voxels
  // wide on drivers that stop at 2048): one dispatch per slab.
  // Each slab is cut from the block as it came (a half-float block's labels
  // come back typed R16, the same size per voxel).
  const Raster::DataType type = raster.GetDataType();
  Raster::DataType passed = type;
  for (int x = 0; x < size.x; x += slab) {
    const glm::ivec3 offset(x, 0, 0);
    Raster part = raster.Crop(offset, glm::ivec3(std::min(slab, size.x - x), size.y, size.z));
    PassPart(part, offset, size, program, maskTexture, rangeMin, rangeMax, roiInverse, rasterBox, channel,
             bytesPerChannel, splitById, cullOnly, maskType);
    passed = part.GetDataType();
    part.SetDataType(type);
    raster.Place(part, offset);
  }
  raster.SetDataType(passed);
  return true;
}

}  // namespace MarchingCubes
