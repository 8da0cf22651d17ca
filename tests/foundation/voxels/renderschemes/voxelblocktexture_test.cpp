#include "foundation/voxels/renderschemes/voxelblocktexture.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <glm/gtc/packing.hpp>

#include "foundation/voxels/renderschemes/volumefixture.h"
#include "support/logcapture.h"
#include "support/python.h"

namespace {

using vxtest::VolumeRenderTest;

// Fetches every texel of a 3-D texture through a compute shader (so the swizzle
// applies) into float RGBA values, x fastest.
class Probe {
 public:
  Probe() {
    const char* source = R"(#version 450
layout(local_size_x = 1) in;
uniform sampler3D u_voxels;
uniform ivec3 u_size;
layout(std430, binding = 0) buffer Values { vec4 values[]; };
void main() {
  ivec3 p = ivec3(gl_GlobalInvocationID);
  values[p.x + u_size.x * (p.y + u_size.y * p.z)] = texelFetch(u_voxels, p, 0);
})";
    const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    m_program = glCreateProgram();
    glAttachShader(m_program, shader);
    glLinkProgram(m_program);
    glDeleteShader(shader);
    GLint linked = 0;
    glGetProgramiv(m_program, GL_LINK_STATUS, &linked);
    EXPECT_EQ(linked, GL_TRUE);
    glGenBuffers(1, &m_buffer);
  }
  ~Probe() {
    glDeleteBuffers(1, &m_buffer);
    glDeleteProgram(m_program);
    glUseProgram(0);
  }

  std::vector<float> Fetch(VoxelBlockTexture& texture) {
    const glm::ivec3 size = texture.GetSize();
    std::vector<float> values(static_cast<size_t>(size.x) * size.y * size.z * 4);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(values.size() * 4), nullptr, GL_DYNAMIC_READ);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, m_buffer);
    glUseProgram(m_program);
    glUniform1i(glGetUniformLocation(m_program, "u_voxels"), 0);
    glUniform3i(glGetUniformLocation(m_program, "u_size"), size.x, size.y, size.z);
    texture.Bind(0);
    glDispatchCompute(static_cast<GLuint>(size.x), static_cast<GLuint>(size.y), static_cast<GLuint>(size.z));
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(values.size() * 4), values.data());
    texture.Unbind();
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    return values;
  }

 private:
  GLuint m_program = 0;
  GLuint m_buffer = 0;
};

// Random component values of the raster's kind (finite floats, halves from
// floats); padding bytes stay zero.
Raster RandomRaster(Raster::DataType type, glm::ivec3 size, std::mt19937& random) {
  Raster raster = Raster::ConstructEmpty(type, size);
  const size_t bytesPerVoxel = Raster::GetBytesPerVoxel(type);
  const bool isFloat = type >= Raster::RF && type <= Raster::RGBAF;
  const bool isHalf = type >= Raster::RHF;
  std::uniform_real_distribution<float> real(-2.0f, 2.0f);
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      unsigned char* row = raster.GetScanLinePtr(y, z);
      const size_t bytes = bytesPerVoxel * static_cast<size_t>(size.x);
      if (isFloat) {
        for (size_t i = 0; i < bytes; i += 4) {
          const float v = real(random);
          std::memcpy(row + i, &v, 4);
        }
      } else if (isHalf) {
        for (size_t i = 0; i < bytes; i += 2) {
          const uint16_t v = glm::packHalf1x16(real(random));
          std::memcpy(row + i, &v, 2);
        }
      } else {
        for (size_t i = 0; i < bytes; ++i) row[i] = static_cast<unsigned char>(random());
      }
    }
  }
  return raster;
}

GLint TextureParameter(VoxelBlockTexture& texture, GLenum name) {
  GLint value = 0;
  texture.Bind(0);
  glGetTexParameteriv(GL_TEXTURE_3D, name, &value);
  texture.Unbind();
  return value;
}

class VoxelBlockTextureTest : public VolumeRenderTest {};

TEST_F(VoxelBlockTextureTest, EveryRasterTypeSamplesAsNormalisedValuesWithItsSwizzle) {
  vxtest::TempDir folder;
  std::mt19937 random(7);
  std::ofstream cases(folder.Path() + "/cases.txt");
  Probe probe;
  VoxelBlockTexture texture;
  texture.Create();
  const glm::ivec3 size(5, 3, 2);  // odd width: padded rows for most types
  for (int id = Raster::R8; id <= Raster::RGBAHF; ++id) {
    const auto type = static_cast<Raster::DataType>(id);
    const Raster raster = RandomRaster(type, size, random);
    texture.Upload(raster);
    ASSERT_EQ(texture.GetSize(), size) << "type " << id;
    EXPECT_TRUE(texture.IsAllocated());
    const std::vector<float> values = probe.Fetch(texture);
    std::ofstream(folder.Path() + "/" + std::to_string(id) + ".raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(raster.GetScanLinePtr(0, 0)),
               static_cast<std::streamsize>(raster.GetDataSize()));
    std::ofstream(folder.Path() + "/" + std::to_string(id) + ".probe", std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    cases << id << ' ' << size.x << ' ' << size.y << ' ' << size.z << '\n';
  }
  cases.close();
  EXPECT_ORACLE_OK(vxtest::RunOracle("blocktexture.py", {"check", folder.Path()}));
}

TEST_F(VoxelBlockTextureTest, PlaceholderReleaseAndUploadSizes) {
  VoxelBlockTexture unmade;
  EXPECT_EQ(unmade.GetSize(), glm::ivec3(0, 0, 0));
  EXPECT_FALSE(unmade.IsAllocated());

  VoxelBlockTexture texture;
  texture.Create();
  EXPECT_EQ(texture.GetSize(), glm::ivec3(4, 4, 4));
  EXPECT_FALSE(texture.IsAllocated());
  const uint32_t name = texture.GetTextureID();
  EXPECT_TRUE(glIsTexture(name));

  texture.Upload(Raster::ConstructEmpty(Raster::R8, glm::ivec3(64, 32, 16)));
  EXPECT_EQ(texture.GetSize(), glm::ivec3(64, 32, 16));
  EXPECT_TRUE(texture.IsAllocated());
  texture.Release();
  EXPECT_EQ(texture.GetSize(), glm::ivec3(4, 4, 4));
  EXPECT_FALSE(texture.IsAllocated());
  EXPECT_EQ(texture.GetTextureID(), name);
  texture.Upload(Raster::ConstructEmpty(Raster::RGBA16, glm::ivec3(8, 8, 8)));
  EXPECT_EQ(texture.GetTextureID(), name);

  // A real 4 x 4 x 4 block is resident, unlike the placeholder of that size.
  texture.Upload(Raster::ConstructEmpty(Raster::R16, glm::ivec3(4, 4, 4)));
  EXPECT_TRUE(texture.IsAllocated());

  // Byte view: width times bytes per voxel.
  texture.UploadBytes(Raster::ConstructEmpty(Raster::R16, glm::ivec3(10, 3, 2)));
  EXPECT_EQ(texture.GetSize(), glm::ivec3(20, 3, 2));
  texture.UploadBytes(Raster::ConstructEmpty(Raster::RGBF, glm::ivec3(3, 1, 1)));
  EXPECT_EQ(texture.GetSize(), glm::ivec3(36, 1, 1));

  // Copies share the texture.
  VoxelBlockTexture copy = texture;
  EXPECT_EQ(copy.GetTextureID(), name);
}

TEST_F(VoxelBlockTextureTest, FilteringFollowsTheSettingAndByteViewsAreNearest) {
  VoxelBlockTexture texture;
  texture.Create();
  const Raster raster = Raster::ConstructEmpty(Raster::R16, glm::ivec3(8, 8, 8));
  ConfigManager::SetVariable("interpolateVoxels", true);
  texture.Upload(raster);
  EXPECT_EQ(TextureParameter(texture, GL_TEXTURE_MIN_FILTER), GL_LINEAR);
  EXPECT_EQ(TextureParameter(texture, GL_TEXTURE_MAG_FILTER), GL_LINEAR);
  EXPECT_EQ(TextureParameter(texture, GL_TEXTURE_WRAP_R), GL_CLAMP_TO_EDGE);
  texture.UploadBytes(raster);
  EXPECT_EQ(TextureParameter(texture, GL_TEXTURE_MIN_FILTER), GL_NEAREST);
  ConfigManager::SetVariable("interpolateVoxels", false);
  texture.Upload(raster);
  EXPECT_EQ(TextureParameter(texture, GL_TEXTURE_MAG_FILTER), GL_NEAREST);
  // Swizzle of one-channel data.
  EXPECT_EQ(TextureParameter(texture, GL_TEXTURE_SWIZZLE_G), GL_RED);
  EXPECT_EQ(TextureParameter(texture, GL_TEXTURE_SWIZZLE_A), GL_ZERO);
}

TEST_F(VoxelBlockTextureTest, UnknownTypeIsRefusedWithALogAndKeepsThePlaceholder) {
  VoxelBlockTexture texture;
  texture.Create();
  Raster raster = Raster::ConstructEmpty(Raster::R8, glm::ivec3(16, 16, 16));
  raster.SetDataType(static_cast<Raster::DataType>(42));
  vxtest::LogCapture log;
  texture.Upload(raster);
  EXPECT_TRUE(log.Contains("Voxel block not uploaded")) << log.Text();
  EXPECT_FALSE(texture.IsAllocated());
  EXPECT_EQ(texture.GetSize(), glm::ivec3(4, 4, 4));
  EXPECT_EQ(VoxelBlockTexture::FormatOf(static_cast<Raster::DataType>(42)).internalFormat,
            static_cast<uint32_t>(GL_R8));
}

}  // namespace
