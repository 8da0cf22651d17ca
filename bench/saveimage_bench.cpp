// Captured pictures to image bytes and files. Raster2PNG and Raster2JPEG of a
// 1920 x 1080 RGB8 picture against libpng and libjpeg-turbo encoding the same
// bottom-up rows directly with the same settings (goal: within 1.1x); the
// frame thread's share of a background PNG write of a 3840 x 2160 RGBA8
// picture (its one copy and the queueing) against a memcpy of its bytes
// (goal: within 2x). The background encodes are waited for outside the
// timing.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/saveimage.h"
#include "taskmanager/taskmanager.h"

namespace {

// A picture with smooth areas and a little grain, as a render has.
Raster Picture(Raster::DataType type, int width, int height) {
  Raster raster = Raster::ConstructEmpty(type, glm::ivec3(width, height, 1));
  const int channels = static_cast<int>(Raster::GetBytesPerVoxel(type));
  uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) {
    unsigned char* row = raster.GetScanLinePtr(y, 0);
    for (int x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int grain = static_cast<int>(noise >> 31);
      for (int c = 0; c < channels; ++c) {
        const double wave = 127.0 + 100.0 * std::sin(0.01 * (x + 2 * c) + 0.013 * y);
        row[x * channels + c] = static_cast<unsigned char>(std::lround(wave) + grain);
      }
    }
  }
  return raster;
}

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

void BM_Raster2PNG(benchmark::State& state) {
  const Raster picture = Picture(Raster::RGB8, kWidth, kHeight);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string png = Raster2PNG(picture);
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Raster2PNG)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void Append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png))
      ->insert(static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png))->end(), data, data + length);
}
void NoFlush(png_structp) {}

// libpng alone: the same rows, bottom-up, with the default settings.
void BM_LibpngYardstick(benchmark::State& state) {
  const Raster picture = Picture(Raster::RGB8, kWidth, kHeight);
  for (auto _ : state) {
    std::vector<unsigned char> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      return state.SkipWithError("libpng failed");
    }
    png_set_write_fn(png, &out, Append, NoFlush);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < kHeight; ++y) png_write_row(png, picture.GetScanLinePtr(kHeight - 1 - y, 0));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LibpngYardstick)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Raster2JPEG(benchmark::State& state) {
  const Raster picture = Picture(Raster::RGB8, kWidth, kHeight);
  for (auto _ : state) {
    const std::string jpeg = Raster2JPEG(picture, 90);
    benchmark::DoNotOptimize(jpeg.data());
  }
}
BENCHMARK(BM_Raster2JPEG)->Unit(benchmark::kMillisecond);

// libjpeg-turbo alone: quality 90 to memory, the same rows bottom-up.
void BM_LibjpegYardstick(benchmark::State& state) {
  const Raster picture = Picture(Raster::RGB8, kWidth, kHeight);
  for (auto _ : state) {
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = kWidth;
    info.image_height = kHeight;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
      JSAMPROW row = picture.GetScanLinePtr(kHeight - 1 - static_cast<int>(info.next_scanline), 0);
      jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string copy(reinterpret_cast<const char*>(buffer), size);  // as Raster2JPEG hands it over
    benchmark::DoNotOptimize(copy.data());
    std::free(buffer);
  }
}
BENCHMARK(BM_LibjpegYardstick)->Unit(benchmark::kMillisecond);

constexpr int k4KWidth = 3840;
constexpr int k4KHeight = 2160;

// The caller's share only: WritePngFile returns once its copy is queued.
void BM_BackgroundPngWriteCallerShare(benchmark::State& state) {
  const Raster picture = Picture(Raster::RGBA8, k4KWidth, k4KHeight);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vx-saveimage-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  int n = 0;
  for (auto _ : state) {
    const std::string name = (folder / ("frame" + std::to_string(n++) + ".png")).string();
    if (!WritePngFile(picture, name, QX::Location::Temp, true)) return state.SkipWithError("refused");
    state.PauseTiming();
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(folder);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(picture.GetDataSize()));
}
// Each iteration also waits (untimed) for a whole 4K encode: a fixed count.
BENCHMARK(BM_BackgroundPngWriteCallerShare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_Memcpy4KYardstick(benchmark::State& state) {
  const Raster picture = Picture(Raster::RGBA8, k4KWidth, k4KHeight);
  std::vector<unsigned char> to(picture.GetDataSize());
  for (auto _ : state) {
    std::memcpy(to.data(), picture.GetScanLinePtr(0, 0), picture.GetDataSize());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(picture.GetDataSize()));
}
BENCHMARK(BM_Memcpy4KYardstick)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the caller's share goes: a new raster of the picture's size filled
// by memcpy (the fresh pages' faults and zeroing by the kernel, then the copy).
void BM_FreshRasterCopy4K(benchmark::State& state) {
  const Raster picture = Picture(Raster::RGBA8, k4KWidth, k4KHeight);
  for (auto _ : state) {
    Raster copy = Raster::ConstructUninitialised(picture.GetDataType(), picture.GetSize());
    std::memcpy(copy.GetScanLinePtr(0, 0), picture.GetScanLinePtr(0, 0), picture.GetDataSize());
    benchmark::DoNotOptimize(copy.GetScanLinePtr(0, 0));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(picture.GetDataSize()));
}
BENCHMARK(BM_FreshRasterCopy4K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
