#include "foundation/voxels/renderschemes/voxelblocktexture.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include <glm/gtc/packing.hpp>
#include <glm/vector_relational.hpp>

#include "configsettings/crashdump.h"
#include "foundation/voxels/renderschemes/volumefixture.h"
#include "platform/thread.h"
#include "support/crashfiles.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/sanitizer.h"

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

// The range grid bounds every voxel of a cell and its one-voxel rim (sizes
// not a multiple of the cell included) and goes when the block does.
TEST_F(VoxelBlockTextureTest, RangeGridBoundsEachCellWithItsRim) {
  std::mt19937 random(7);
  VoxelBlockTexture texture;
  texture.Create();
  EXPECT_EQ(VoxelBlockTexture::RangeTextureOf(texture.GetTextureID()), 0u);
  // Types of one and two channels and one to four bytes, sizes down to one voxel.
  struct Case {
    Raster::DataType type;
    glm::ivec3 size;
  };
  for (const Case& c : {Case{Raster::R16, {10, 9, 7}}, Case{Raster::R8, {33, 6, 9}}, Case{Raster::RG8, {5, 8, 4}},
                        Case{Raster::R32, {6, 2, 3}}, Case{Raster::R8, {1, 1, 1}}, Case{Raster::R16, {2, 1, 5}},
                        Case{Raster::R16, {70, 20, 9}}}) {
    SCOPED_TRACE(testing::Message() << int(c.type) << " " << c.size.x << "x" << c.size.y << "x" << c.size.z);
    const glm::ivec3 size = c.size;
    const Raster raster = RandomRaster(c.type, size, random);
    texture.Upload(raster);
    const VoxelBlockTexture::RangeGrid grid = VoxelBlockTexture::RangeGridOf(texture.GetTextureID());
    const uint32_t range = grid.texture;
    ASSERT_NE(range, 0u);
    EXPECT_EQ(VoxelBlockTexture::RangeTextureOf(texture.GetTextureID()), range);
    const glm::ivec3 cells = (size + 3) / 4;
    ASSERT_EQ(grid.cells, cells);
    // One level: the fine cells, then the coarse cells in the slices after them.
    const int longest = std::max({cells.x, cells.y, cells.z});
    const int coarseLevel = std::min(VoxelBlockTexture::kCoarseRangeLevel, static_cast<int>(std::log2(longest)));
    ASSERT_EQ(grid.coarseLevel, coarseLevel);
    const glm::ivec3 coarse = glm::max(cells >> coarseLevel, glm::ivec3(1));
    glBindTexture(GL_TEXTURE_3D, range);
    glm::ivec3 stored(0);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_WIDTH, &stored.x);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_HEIGHT, &stored.y);
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_DEPTH, &stored.z);
    ASSERT_EQ(stored, glm::ivec3(cells.x, cells.y, cells.z + (coarseLevel > 0 ? coarse.z : 0)));
    GLint maxLevel = -1;
    glGetTexParameteriv(GL_TEXTURE_3D, GL_TEXTURE_MAX_LEVEL, &maxLevel);
    EXPECT_EQ(maxLevel, 0);
    std::vector<float> texels(static_cast<size_t>(stored.x) * stored.y * stored.z * 2);
    glGetTexImage(GL_TEXTURE_3D, 0, GL_RG, GL_FLOAT, texels.data());
    glBindTexture(GL_TEXTURE_3D, 0);
    const size_t channelBytes = c.type == Raster::R32 ? 4 : c.type == Raster::R16 ? 2 : 1;
    const size_t voxelBytes = raster.GetBytesPerVoxel();
    auto value = [&](int x, int y, int z) {
      const unsigned char* at = raster.GetScanLinePtr(y, z) + voxelBytes * x;
      if (channelBytes == 4) {
        uint32_t v;
        std::memcpy(&v, at, 4);
        return float(v) / 4294967295.0f;
      }
      if (channelBytes == 2) {
        uint16_t v;
        std::memcpy(&v, at, 2);
        return v / 65535.0f;
      }
      return *at / 255.0f;
    };
    // 32-bit values are stored as 16-bit normalised: their bounds are padded.
    const float slack = channelBytes == 4 ? 2.0f / 65535.0f : 1e-5f;
    for (int cz = 0; cz < cells.z; ++cz)
      for (int cy = 0; cy < cells.y; ++cy)
        for (int cx = 0; cx < cells.x; ++cx) {
          float low = 2.0f, high = -1.0f;
          for (int z = std::max(cz * 4 - 1, 0); z < std::min(cz * 4 + 5, size.z); ++z)
            for (int y = std::max(cy * 4 - 1, 0); y < std::min(cy * 4 + 5, size.y); ++y)
              for (int x = std::max(cx * 4 - 1, 0); x < std::min(cx * 4 + 5, size.x); ++x) {
                low = std::min(low, value(x, y, z));
                high = std::max(high, value(x, y, z));
              }
          const size_t at = 2 * (static_cast<size_t>(cx) + cells.x * (cy + static_cast<size_t>(cells.y) * cz));
          EXPECT_LE(texels[at], low);
          EXPECT_GE(texels[at], low - slack);
          EXPECT_GE(texels[at + 1], high);
          EXPECT_LE(texels[at + 1], high + slack);
        }
    // The coarse cells: 4 x 4 x 4 fine cells where the longest side allows,
    // sized as GL halves, and each fine cell inside the coarse cell a ray
    // reads for it (the last coarse cell also takes the cells left over past
    // it), read at z + cells.z.
    int mismatches = 0;
    for (int cz = 0; cz < cells.z && coarseLevel > 0; ++cz)
      for (int cy = 0; cy < cells.y; ++cy)
        for (int cx = 0; cx < cells.x; ++cx) {
          const glm::ivec3 c = glm::min(glm::ivec3(cx, cy, cz) >> coarseLevel, coarse - 1);
          const size_t fine = 2 * (static_cast<size_t>(cx) + cells.x * (cy + static_cast<size_t>(cells.y) * cz));
          const size_t at =
              2 * (static_cast<size_t>(c.x) + stored.x * (c.y + static_cast<size_t>(stored.y) * (c.z + cells.z)));
          mismatches += texels[at] > texels[fine] || texels[at + 1] < texels[fine + 1];
        }
    EXPECT_EQ(mismatches, 0);
  }
  // A zero block stays exactly zero, so empty space is skipped at threshold 0.
  texture.Upload(Raster::ConstructEmpty(Raster::R8, glm::ivec3(4)));
  float zero[2] = {1.0f, 1.0f};
  glBindTexture(GL_TEXTURE_3D, VoxelBlockTexture::RangeTextureOf(texture.GetTextureID()));
  glGetTexImage(GL_TEXTURE_3D, 0, GL_RG, GL_FLOAT, zero);
  glBindTexture(GL_TEXTURE_3D, 0);
  EXPECT_EQ(zero[0], 0.0f);
  EXPECT_EQ(zero[1], 0.0f);

  // No grid for: the placeholder, byte views, half floats, mask volumes, a
  // block whose texture copies are all gone.
  const glm::ivec3 size(10, 9, 7);
  const Raster raster = RandomRaster(Raster::R16, size, random);
  texture.Release();
  EXPECT_EQ(VoxelBlockTexture::RangeTextureOf(texture.GetTextureID()), 0u);
  texture.Upload(raster);
  texture.UploadBytes(raster);
  EXPECT_EQ(VoxelBlockTexture::RangeTextureOf(texture.GetTextureID()), 0u);
  texture.Upload(RandomRaster(Raster::RHF, size, random));
  EXPECT_EQ(VoxelBlockTexture::RangeTextureOf(texture.GetTextureID()), 0u);
  texture.Upload(raster);
  texture.UploadMask(raster);
  EXPECT_TRUE(texture.IsAllocated());
  EXPECT_EQ(VoxelBlockTexture::RangeTextureOf(texture.GetTextureID()), 0u);
  uint32_t gone = 0;
  {
    VoxelBlockTexture block;
    block.Create();
    block.Upload(raster);
    VoxelBlockTexture copy = block;
    gone = copy.GetTextureID();
    EXPECT_NE(VoxelBlockTexture::RangeTextureOf(gone), 0u);
  }
  EXPECT_EQ(VoxelBlockTexture::RangeTextureOf(gone), 0u);
}

// A block of more than 8 Mi voxels gets its grid off the drawing thread: none
// is handed out until it is complete, then the same grid as a small block's.
// The grid arrives while the block is bound for drawing, and leaves it bound.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + pad[0];
}
#pragma GCC diagnostic pop

void OverflowOnGridThreads(const char* name) {
  if (std::string(name) == "vx-blockrange") Recurse(0);
}

using VoxelBlockTextureDeathTest = VoxelBlockTextureTest;

// The threads that make a block's range grid have an alternate signal stack:
// a stack overflow on one still reaches the crash report.
TEST_F(VoxelBlockTextureDeathTest, AStackOverflowOnAGridThreadIsReported) {
  // The child starts afresh (its own GL context), below this test's home.
  const std::string children = Home() + "/children";
  std::filesystem::create_directories(children);
  const char* savedTmp = std::getenv("VX_TEST_TMP");
  const std::string saved = savedTmp ? savedTmp : "";
  setenv("VX_TEST_TMP", children.c_str(), 1);
  const std::string savedStyle = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        new CrashDump();
        CrashDump::SetPathForSavingCrashDumps(Home() + "/dumps");
        CrashDump::SetBuildNumber("1234", "D");
        Platform::SetThreadStartHook(&OverflowOnGridThreads);
        auto* texture = new VoxelBlockTexture();
        texture->Create();
        texture->Upload(Raster::ConstructEmpty(Raster::R8, glm::ivec3(256, 256, 130)));
        for (;;) pause();
      },
      vxtest::KilledBySignalOrSanitizer{SIGSEGV}, "We have saved debugging information for this crash");
  GTEST_FLAG_SET(death_test_style, savedStyle);
  if (savedTmp) setenv("VX_TEST_TMP", saved.c_str(), 1);
  else unsetenv("VX_TEST_TMP");

  std::vector<std::string> homes;
  for (const auto& entry : std::filesystem::directory_iterator(children)) homes.push_back(entry.path());
  ASSERT_EQ(homes.size(), 1u);
  const std::string backtrace = vxtest::ReadCrashBacktrace(homes[0] + "/dumps");
  EXPECT_NE(backtrace.find("Crash: SIGSEGV"), std::string::npos) << backtrace;
  EXPECT_NE(backtrace.find("Backtrace of the crashing thread:\n"), std::string::npos) << backtrace;
  EXPECT_NE(backtrace.find("libvoxenta.so"), std::string::npos) << backtrace;
}

TEST_F(VoxelBlockTextureTest, ALargeBlocksGridArrivesLaterAndComplete) {
  const glm::ivec3 size(256, 256, 130);
  Raster raster = Raster::ConstructEmpty(Raster::R8, size);
  // Zero but for one bright voxel: only the cells around it may not be skipped.
  const glm::ivec3 bright(128, 7, 77);
  raster.GetScanLinePtr(bright.y, bright.z)[bright.x] = 255;
  VoxelBlockTexture texture;
  texture.Create();
  texture.Upload(raster);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_3D, texture.GetTextureID());
  glActiveTexture(GL_TEXTURE3);
  uint32_t range = 0;
  for (int i = 0; i < 1000 && range == 0; ++i) {
    range = VoxelBlockTexture::RangeTextureOf(texture.GetTextureID());
    if (range == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(range, 0u);
  GLint active = 0, bound = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  glActiveTexture(GL_TEXTURE0);
  glGetIntegerv(GL_TEXTURE_BINDING_3D, &bound);
  EXPECT_EQ(active, GL_TEXTURE3);
  EXPECT_EQ(static_cast<uint32_t>(bound), texture.GetTextureID());
  glBindTexture(GL_TEXTURE_3D, 0);
  const glm::ivec3 cells = (size + 3) / 4;
  const VoxelBlockTexture::RangeGrid grid = VoxelBlockTexture::RangeGridOf(texture.GetTextureID());
  EXPECT_EQ(grid.cells, cells);
  EXPECT_EQ(grid.coarseLevel, VoxelBlockTexture::kCoarseRangeLevel);
  // The fine cells come first; the coarse slices follow them.
  const glm::ivec3 coarse = cells >> VoxelBlockTexture::kCoarseRangeLevel;
  std::vector<float> texels(static_cast<size_t>(cells.x) * cells.y * (cells.z + coarse.z) * 2, -1.0f);
  glBindTexture(GL_TEXTURE_3D, range);
  glGetTexImage(GL_TEXTURE_3D, 0, GL_RG, GL_FLOAT, texels.data());
  glBindTexture(GL_TEXTURE_3D, 0);
  int lit = 0;
  for (int cz = 0; cz < cells.z; ++cz)
    for (int cy = 0; cy < cells.y; ++cy)
      for (int cx = 0; cx < cells.x; ++cx) {
        const glm::ivec3 cell(cx, cy, cz);
        // The cell with its one-voxel rim holds the bright voxel.
        const bool holds = glm::all(glm::greaterThanEqual(bright, cell * 4 - 1)) &&
                           glm::all(glm::lessThan(bright, cell * 4 + 5));
        const size_t at = 2 * (static_cast<size_t>(cx) + cells.x * (cy + static_cast<size_t>(cells.y) * cz));
        EXPECT_EQ(texels[at], 0.0f);
        ASSERT_EQ(texels[at + 1] > 0.5f, holds) << cx << " " << cy << " " << cz;
        lit += holds ? 1 : 0;
      }
  EXPECT_EQ(lit, 2 * 2 * 1);  // x 128 and y 7 sit on cell rims, z 77 does not

  // A new block in the slot drops a grid still being made, without waiting.
  texture.Upload(raster);
  texture.Release();
  EXPECT_EQ(VoxelBlockTexture::RangeTextureOf(texture.GetTextureID()), 0u);

  // Once its grid is made, nothing holds the block any more.
  auto freed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<unsigned char> bytes(new unsigned char[raster.GetDataSize()](), [freed](unsigned char* p) {
    delete[] p;
    *freed = true;
  });
  Raster held = Raster::ConstructFromData(Raster::R8, size, std::move(bytes));
  texture.Create();
  texture.Upload(held);
  held = Raster();
  range = 0;
  for (int i = 0; i < 1000 && range == 0; ++i) {
    range = VoxelBlockTexture::RangeTextureOf(texture.GetTextureID());
    if (range == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(range, 0u);
  EXPECT_TRUE(*freed);
}

}  // namespace
