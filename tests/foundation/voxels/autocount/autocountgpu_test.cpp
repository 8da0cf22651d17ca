// The GPU stages of automatic counting on llvmpipe: smoothing against numpy's
// separable convolution, the jump-flooding distance field against scipy's
// exact distance transform, and the GPU climbers.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/voxels/autocount/climber.h"
#include "foundation/voxels/autocount/distancefieldfilter.h"
#include "foundation/voxels/autocount/separableconvfilter.h"
#include "foundation/voxels/renderschemes/volumefixture.h"
#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "foundation/voxels/autocount/rawfiles.h"
#include "support/python.h"

namespace {

// The tests that run a stage build a small R8 volume in memory, upload it to a VoxelBlockTexture,
// run that stage through its setters and check what it reads back. For smoothing and the distance
// field the same voxels also go through a raw file in the temporary home to autocount.py, whose
// output file is compared value by value. That works because Packed writes both sides in one
// order: x fastest, then y, then z. The climber and the kernel sizes are checked against numbers
// worked out by hand.
class AutoCountGpuTest : public vxtest::VolumeRenderTest {
 protected:
  // The voxels of an R8 raster, rows packed.
  static std::vector<uint8_t> Packed(const Raster& r) {
    const glm::ivec3 s = r.GetSize();
    std::vector<uint8_t> out;
    // Rows are copied one by one through GetScanLinePtr, s.x bytes each, so the result does not
    // depend on how the raster lays out its rows in memory.
    for (int z = 0; z < s.z; ++z)
      for (int y = 0; y < s.y; ++y) out.insert(out.end(), r.GetScanLinePtr(y, z), r.GetScanLinePtr(y, z) + s.x);
    return out;
  }
  std::string WriteRaw(const std::string& name, const std::vector<uint8_t>& bytes) {
    return vxtest::WriteRawFile(Home() + "/" + name, bytes);
  }
  template <typename T>
  std::vector<T> ReadRaw(const std::string& path) {
    return vxtest::ReadRawFile<T>(path);
  }
  static void Set(Raster& r, glm::ivec3 p, uint8_t v) { r.GetScanLinePtr(p.y, p.z)[p.x] = v; }
  static uint8_t Get(const Raster& r, glm::ivec3 p) { return r.GetScanLinePtr(p.y, p.z)[p.x]; }
};

TEST_F(AutoCountGpuTest, KernelSizesAreOddTapCounts) {
  struct Case {
    float extent, spacing;
    int taps;
  };
  // The expected counts fit 2 * floor(extent / spacing / 2) + 1. An extent of 4 at spacing 1 gives
  // 2 * 2 + 1 = 5, 3.2 gives 2 * 1 + 1 = 3, and 1 at spacing 4 gives 0 + 1 = 1, so a kernel never
  // has fewer than one tap.
  const Case cases[] = {{3.2f, 1, 3}, {4, 1, 5}, {0.5f, 1, 1}, {1, 1, 1}, {2, 1, 3}, {5, 1, 5}, {8, 2, 5}, {1, 4, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(SeparableConvFilter::KernelSize(glm::vec3(c.extent), glm::vec3(c.spacing)).x, c.taps)
        << c.extent << " at spacing " << c.spacing;
}

TEST_F(AutoCountGpuTest, SmoothingEqualsNumpySeparableConvolution) {
  // Three different side lengths, so that swapped axes cannot give a matching result.
  const glm::ivec3 size(20, 12, 9);
  Raster input = Raster::ConstructEmpty(Raster::R8, size);
  uint32_t state = 12345;
  for (int z = 0; z < size.z; ++z)
    for (int y = 0; y < size.y; ++y)
      for (int x = 0; x < size.x; ++x) {
        // Unsigned wrap-around makes this a repeatable sequence. Its top five bits (state >> 27)
        // add noise of 0 to 31 to the blob.
        state = state * 1664525u + 1013904223u;
        const double blob = 255.0 * std::exp(-((x - 8) * (x - 8) + (y - 6) * (y - 6) + (z - 4) * (z - 4)) / 10.0);
        // The blob peaks at 255, so with noise the sum can reach 286. It is capped first, because
        // converting a double outside the range of uint8_t is undefined.
        Set(input, {x, y, z}, static_cast<uint8_t>(std::min(255.0, blob + (state >> 27))));
      }
  VoxelBlockTexture texture;
  texture.Create();
  texture.Upload(input);

  const float threshold = 0.3f;
  SeparableConvFilter filter(glm::vec3(size), glm::vec3(1.0f), threshold);
  filter.SetKernelExtent(glm::vec3(3.2f, 4.0f, 2.0f));  // 3, 5 and 3 taps
  filter.SetChannel(0);
  filter.SetRegion(glm::ivec3(0), size, glm::vec3(1.0f));
  filter.SetInputTexture(&texture);
  auto output = std::make_shared<VoxelBlockTexture>();
  output->Create();
  filter.SetOutputTexture(output);
  const std::shared_ptr<Raster> result = filter.Process();
  ASSERT_EQ(result->GetSize(), size);

  const std::string out = Home() + "/smooth.u8";
  // The script takes tap counts, not extents. The 3, 5 and 3 must stay in step with
  // SetKernelExtent above, and the 0.3 with the threshold.
  ASSERT_ORACLE_OK(vxtest::RunOracle(
      "autocount.py", {"smooth", WriteRaw("in.u8", Packed(input)), "20", "12", "9", "3", "5", "3", "0.3", out}));
  const std::vector<uint8_t> expected = ReadRaw<uint8_t>(out);
  const std::vector<uint8_t> got = Packed(*result);
  ASSERT_EQ(got.size(), expected.size());
  int worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(expected[i])));
  // One grey level of difference is tolerated, which leaves room for rounding to 8 bits.
  EXPECT_LE(worst, 1);
}

TEST_F(AutoCountGpuTest, JumpFloodingIsWithinAVoxelOfTheExactDistance) {
  const glm::ivec3 size(32, 24, 16);
  // Voxels are twice as deep in z, so a filter that counted voxels instead of measuring distance
  // would be off along z.
  const glm::vec3 voxelSize(1.0f, 1.0f, 2.0f);
  Raster field = Raster::ConstructEmpty(Raster::R8, size);
  for (int z = 0; z < size.z; ++z)
    for (int y = 0; y < size.y; ++y)
      for (int x = 0; x < size.x; ++x) {
        const glm::vec3 p = glm::vec3(x, y, z) * voxelSize;
        // Two balls and a box, so some voxels have background nearest on a curved side and others
        // on a flat one. The values lie clearly on either side of the 0.5 threshold: 200 / 255 is
        // about 0.78 and 30 / 255 about 0.12.
        const bool inside = glm::length(p - glm::vec3(10, 12, 14)) < 8.0f || glm::length(p - glm::vec3(24, 8, 12)) < 5.5f ||
                            (x > 20 && y > 14 && z > 4 && z < 12);
        Set(field, {x, y, z}, inside ? 200 : 30);
      }
  // Taken before Process, which returns the very raster it was given, by then holding distances.
  // The script needs the original values.
  const std::vector<uint8_t> before = Packed(field);
  auto texture = std::make_shared<VoxelBlockTexture>();
  texture->Create();
  texture->Upload(field);
  auto raster = std::make_shared<Raster>(field);

  DistanceFieldFilter filter(voxelSize, 0.5f);
  filter.SetTexture(texture);
  filter.SetRaster(raster);
  ASSERT_EQ(filter.Process(), raster);
  EXPECT_EQ(filter.GetLastStepCount(), 5);  // 32 -> 16, 8, 4, 2, 1

  const std::string out = Home() + "/edt.f32";
  ASSERT_ORACLE_OK(vxtest::RunOracle("autocount.py", {"edt", WriteRaw("in.u8", before), "32", "24", "16", "0.5", "1",
                                                      "1", "2", out}));
  const std::vector<float> exact = ReadRaw<float>(out);
  const std::vector<uint8_t> got = Packed(*raster);
  ASSERT_EQ(exact.size(), got.size());
  int inside = 0, far = 0, wrongSide = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // An exact distance of 0 marks background, which must come back as 0. Inside voxels must be
    // 128 or more, so the byte alone tells the side.
    if (exact[i] == 0.0f) {
      if (got[i] != 0) ++wrongSide;
      continue;
    }
    ++inside;
    if (got[i] < 128) ++wrongSide;
    // Undoes the byte encoding: the base is removed, then the steps are scaled back to a distance.
    const float d = (got[i] - DistanceFieldFilter::kInsideBase) / DistanceFieldFilter::kStepsPerVoxel;
    if (std::abs(d - exact[i]) > 1.0f) ++far;
  }
  // Guards the two checks below, which would also pass if hardly any voxel were inside.
  EXPECT_GT(inside, 1000);
  EXPECT_EQ(wrongSide, 0);
  EXPECT_EQ(far, 0);

  // One voxel: no flooding step, and the lone inside voxel has no background.
  Raster one = Raster::ConstructEmpty(Raster::R8, glm::ivec3(1));
  Set(one, {0, 0, 0}, 255);
  auto oneTexture = std::make_shared<VoxelBlockTexture>();
  oneTexture->Create();
  oneTexture->Upload(one);
  DistanceFieldFilter single(glm::vec3(1.0f), 0.5f);
  single.SetTexture(oneTexture);
  single.SetRaster(std::make_shared<Raster>(one));
  EXPECT_EQ(Get(*single.Process(), {0, 0, 0}), 255);
  EXPECT_EQ(single.GetLastStepCount(), 0);
}

TEST_F(AutoCountGpuTest, GpuClimbersFindThePeak) {
  Climber climber(glm::vec3(1.0f), glm::vec3(4.0f), false);
  // The size is the volume divided by the kernel and rounded down: 100 / 4 = 25 and 10 / 4 = 2.
  EXPECT_EQ(climber.GpuResultSize(glm::ivec3(100, 100, 10), glm::vec3(1.0f)), glm::ivec3(25, 25, 2));

  // A cone of 250 at voxel (50, 50, 5) of a 100 x 100 x 10 volume, 0 beyond
  // distance 12 (values under 128 from distance 10 on).
  const glm::ivec3 size(100, 100, 10);
  Raster volume = Raster::ConstructEmpty(Raster::R8, size);
  for (int z = 0; z < size.z; ++z)
    for (int y = 0; y < size.y; ++y)
      for (int x = 0; x < size.x; ++x) {
        const float d = glm::length(glm::vec3(x - 50, y - 50, z - 5));
        // The value drops by 12 per voxel: 130 at distance 10, 118 at 11. The clamp keeps far
        // voxels from going negative before the conversion to uint8_t.
        Set(volume, {x, y, z}, static_cast<uint8_t>(std::max(0.0f, 250.0f - 12.0f * d)));
      }
  auto texture = std::make_shared<VoxelBlockTexture>();
  texture->Create();
  texture->Upload(volume);
  climber.SetInputs(texture, std::make_shared<Raster>(volume), glm::vec3(1, 2, 3), glm::vec3(1.0f));
  const std::vector<glm::vec3> points = climber.RunOnGPU();
  // The result size for this volume has 25 * 25 * 2 = 1250 entries, yet only one point may be
  // returned.
  ASSERT_EQ(points.size(), 1u);
  // Voxel 50 of 100 lies half a voxel past the middle.
  EXPECT_LT(glm::length(points[0] - glm::vec3(1.5f, 2.5f, 3.5f)), 1e-4f);
  EXPECT_FLOAT_EQ(climber.GetProgress(), 1.0f);
}

}  // namespace
