// The GPU mask pass before a block's cell walk: the Mask compute program reads
// the block (unit 7), the painted mask (unit 6) and the palette (unit 5) and
// writes its answer into a copy of the block, which is read back over the
// block's own bytes.
#include <epoxy/gl.h>

#include <cstdint>
#include <limits>
#include <string>

#include <glm/gtc/matrix_transform.hpp>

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
  // The byte view is as many texels wide as a row has bytes.
  GLint largest = 0;
  glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &largest);
  const glm::ivec3 size = raster.GetSize();
  const int64_t width = splitById ? size.x : static_cast<int64_t>(size.x) * static_cast<int64_t>(bytesPerVoxel);
  if (largest > 0 && (width > largest || size.y > largest || size.z > largest))
    return "a view of " + std::to_string(width) + " x " + std::to_string(size.y) + " x " + std::to_string(size.z) +
           " texels is beyond the largest 3-D texture (" + std::to_string(largest) + ")";
  return {};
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
  const int channelCount = static_cast<int>(raster.GetBytesPerVoxel()) / bytesPerChannel;
  const glm::mat4 roiTransform =
      glm::scale(glm::translate(glm::mat4(1.0f), region.min), region.max - region.min);
  const glm::mat4 roiInverse = glm::inverse(roiTransform);
  const bool halfFloat = IsHalfFloat(raster.GetDataType());

  maskTexture.Bind(kMaskUnit);

  // The output starts as a copy of the block, so bytes the program leaves
  // alone (other channels, row padding) come back unchanged. Labels are
  // written as 16-bit integers: a half-float block's copy is given the R16
  // format, else the read-back would convert the written bits as half floats.
  VoxelBlockTexture output;
  output.Create();
  if (splitById) {
    Raster copy = raster;
    copy.SetDataType(Raster::R16);
    output.UploadMask(copy);
    glBindImageTexture(kLabelImageUnit, output.GetTextureID(), 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R16);
  } else {
    output.UploadBytes(raster);
    glBindImageTexture(kByteImageUnit, output.GetTextureID(), 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R8);
  }

  VoxelBlockTexture voxels;
  voxels.Create();
  // No value-range grid: nothing ray casts these textures, and its worker
  // would hold the block until the texture name is reused.
  voxels.UploadMask(raster);
  voxels.Bind(kVoxelUnit);

  program.Use();
  SetMat4(program, "u_roiITransform", roiInverse);
  SetIvec3(program, "u_rasterSize", size);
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

  maskTexture.Unbind();
  voxels.Unbind();

  if (splitById && halfFloat) raster.SetDataType(Raster::R16);
  GLint packAlignment = 4;
  glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glGetTextureImage(output.GetTextureID(), 0, GL_RED, splitById ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE,
                    static_cast<GLsizei>(raster.GetDataSize()), raster.GetScanLinePtr(0, 0));
  glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);
  return true;
}

}  // namespace MarchingCubes
