// Showing a supplemental picture on the room screen: decoding a 1080 x 1080
// PNG from memory alone against decoding it and making the slide (turned
// bottom row first, centred on the 3:2 field). The goal: the slide within
// 1.5 times the decode alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "datalibraries/supplementalfilemanager.h"
#include "foundation/voxels/pngdecode.h"
#include "foundation/voxels/pngwriter.h"

namespace {

// A photograph-like picture: smooth gradients with a little noise, so the
// encoder neither collapses it nor stores it raw.
const std::string& Picture() {
  static const std::string png = [] {
    Raster raster = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(1080, 1080, 1));
    uint32_t state = 12345;
    for (int y = 0; y < 1080; ++y) {
      unsigned char* row = raster.GetScanLinePtr(y, 0);
      for (int x = 0; x < 1080; ++x) {
        state = state * 1664525u + 1013904223u;
        const int noise = int(state >> 29);
        row[3 * x] = static_cast<unsigned char>((x / 5 + noise) & 0xFF);
        row[3 * x + 1] = static_cast<unsigned char>((y / 5 + noise) & 0xFF);
        row[3 * x + 2] = static_cast<unsigned char>(((x + y) / 9) & 0xFF);
      }
    }
    return EncodePng(raster);
  }();
  return png;
}

void BM_DecodeOnly(benchmark::State& state) {
  const std::string& png = Picture();
  std::string error;
  for (auto _ : state) {
    Raster picture = DecodePngRaster(reinterpret_cast<const unsigned char*>(png.data()), png.size(), error);
    benchmark::DoNotOptimize(picture);
  }
  state.counters["png_bytes"] = double(png.size());
}

void BM_ShowSlide(benchmark::State& state) {
  const std::string& png = Picture();
  std::string error;
  for (auto _ : state) {
    Raster picture = DecodePngRaster(reinterpret_cast<const unsigned char*>(png.data()), png.size(), error);
    Raster slide = SupplementalFileManager::MakeSlide(picture);
    benchmark::DoNotOptimize(slide);
  }
}

BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowSlide)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
