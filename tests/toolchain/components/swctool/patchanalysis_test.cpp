// The assisted patch analysis on byte images: the documented cases, then
// random and structured images against the numpy model (centroid exactly,
// disc radius to 1e-4).
#include "toolchain/components/swctool/patchanalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/python.h"
#include "support/temphome.h"

namespace {

constexpr int N = TracingPatch::kSize;
using Image = std::vector<uint8_t>;

Image Disc(int cx, int cy, int radius, uint8_t value) {
  Image image(size_t(N) * N, 0);
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x)
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < radius * radius) image[size_t(y) * N + size_t(x)] = value;
  return image;
}

TracingPatch Analyse(const Image& image) { return AnalyseTracingPatch(image.data(), N, N, N); }

TEST(TracingPatch, DocumentedCases) {
  // A bright disc: its centre, and sqrt(r (r - 1)) for its radius.
  const TracingPatch disc = Analyse(Disc(300, 100, 40, 200));
  EXPECT_EQ(disc.cx, 300);
  EXPECT_EQ(disc.cy, 100);
  EXPECT_NEAR(disc.d, std::sqrt(40.0f * 39.0f), 0.5f);

  // Nothing to see: the patch centre and 5 pixels.
  const TracingPatch black = Analyse(Image(size_t(N) * N, 0));
  EXPECT_EQ(black.cx, 256);
  EXPECT_EQ(black.cy, 256);
  EXPECT_EQ(black.d, 5.0f);

  // Uniform: the truncated mean position 255.5.
  const TracingPatch uniform = Analyse(Image(size_t(N) * N, 255));
  EXPECT_EQ(uniform.cx, 255);
  EXPECT_EQ(uniform.cy, 255);

  // A few faint pixels: no ring has a median, so no radius either.
  Image faint(size_t(N) * N, 0);
  for (const int at : {1000, 70000, 150001, 260000}) faint[size_t(at)] = 1;
  const TracingPatch none = Analyse(faint);
  EXPECT_FALSE(std::isfinite(none.d));
}

// The read-back rows are padded to a multiple of four bytes: the padding
// must not be read as pixels, and a smaller image is read as it is.
TEST(TracingPatch, ReadsOnlyTheImageInPaddedRows) {
  const int w = 510, h = 300;
  const size_t stride = 512;
  Image padded(stride * h, 255);  // the padding is bright
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) padded[size_t(y) * stride + size_t(x)] = 0;
  for (int y = 40; y < 60; ++y)
    for (int x = 100; x < 120; ++x) padded[size_t(y) * stride + size_t(x)] = 120;
  const TracingPatch patch = AnalyseTracingPatch(padded.data(), w, h, stride);
  EXPECT_EQ(patch.cx, 109);
  EXPECT_EQ(patch.cy, 49);
  EXPECT_TRUE(std::isfinite(patch.d));
  // Nothing to read at all.
  EXPECT_EQ(AnalyseTracingPatch(nullptr, N, N, N).cx, 256);
  EXPECT_EQ(AnalyseTracingPatch(padded.data(), 0, h, stride).d, 5.0f);
}

TEST(TracingPatch, AgreesWithTheNumpyModel) {
  std::mt19937 random(176);
  std::vector<Image> images;
  // Noise, dense and sparse.
  for (const double density : {1.0, 0.3, 0.02}) {
    Image image(size_t(N) * N, 0);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_int_distribution<int> value(0, 255);
    for (uint8_t& v : image)
      if (chance(random) < density) v = uint8_t(value(random));
    images.push_back(std::move(image));
  }
  // A blurred tube across the patch over faint noise, and two discs.
  {
    Image image(size_t(N) * N, 0);
    std::uniform_int_distribution<int> noise(0, 20);
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) {
        const double d = std::abs(0.8 * x - 0.6 * y - 40.0);  // distance to the tube's axis
        const double v = 230.0 * std::exp(-d * d / (2.0 * 18.0 * 18.0)) + noise(random);
        image[size_t(y) * N + size_t(x)] = uint8_t(std::min(255.0, v));
      }
    images.push_back(std::move(image));
  }
  {
    Image image = Disc(120, 380, 25, 90);
    const Image other = Disc(400, 200, 60, 180);
    for (size_t i = 0; i < image.size(); ++i) image[i] = std::max(image[i], other[i]);
    images.push_back(std::move(image));
  }
  images.push_back(Disc(300, 100, 40, 200));
  images.push_back(Disc(5, 507, 70, 254));  // at a corner: rings leave the image

  vxtest::TempDir folder;
  std::vector<std::string> paths;
  for (size_t i = 0; i < images.size(); ++i) {
    paths.push_back(folder.File("image" + std::to_string(i) + ".raw"));
    FILE* f = std::fopen(paths.back().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(images[i].data(), 1, images[i].size(), f), images[i].size());
    std::fclose(f);
  }
  const vxtest::ProcessResult model = vxtest::RunOracle("tracingpatch.py", paths);
  ASSERT_EQ(model.exitCode, 0) << model.output;
  std::istringstream lines(model.output);
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "image " << i);
    int cx = 0, cy = 0;
    std::string d;
    ASSERT_TRUE(lines >> cx >> cy >> d) << model.output;
    const TracingPatch patch = Analyse(images[i]);
    EXPECT_EQ(patch.cx, cx);
    EXPECT_EQ(patch.cy, cy);
    if (d == "nan") {
      EXPECT_FALSE(std::isfinite(patch.d));
    } else {
      EXPECT_NEAR(patch.d, std::stod(d), 1e-4);
    }
  }
}

}  // namespace
