// "Show on TV" of the camera tool with a 2560 x 1440 picture. The frame
// thread only puts the picture on the room's screen and queues the PNG
// encoding on the thread pool: BM_ShowOnTvFrameStall times the button's
// action on the frame thread (goal: under 20 ms, counter "stall_ms").
// BM_ShowOnTvEncode times the encoding the pool runs (Raster2PNG), and
// BM_LibpngLevel6 libpng alone at zlib level 6 on the same picture, the
// yardstick (goal: the encoding within 1.5 times the yardstick).
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <csetjmp>
#include <memory>
#include <string>

#include <pugixml.hpp>

#include "benchsupport.h"
#include "capture/capturemanager.h"
#include "core/core.h"
#include "interactiveobject/interactiveobject.h"
#include "qxframework/qxvr/qxvr.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/cameratool/cameratoollogic.h"
#include "toolchain/tool.h"
#include "vrscene/confirmationprompt.h"

namespace {

constexpr int kW = 2560;
constexpr int kH = 1440;

// A rendered scene's kind of picture: smooth shading, a few hard edges and
// a little noise.
Raster ScenePicture() {
  Raster raster = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(kW, kH, 1));
  uint32_t noise = 12345;
  for (int y = 0; y < kH; ++y) {
    unsigned char* row = raster.GetScanLinePtr(y, 0);
    for (int x = 0; x < kW; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int grain = int(noise >> 29);
      const bool disc = (x - 1200) * (x - 1200) + (y - 700) * (y - 700) < 400 * 400;
      row[3 * x] = static_cast<unsigned char>((disc ? 200 : x * 60 / kW + 20) + grain);
      row[3 * x + 1] = static_cast<unsigned char>((disc ? 90 : y * 80 / kH + 30) + grain);
      row[3 * x + 2] = static_cast<unsigned char>(((x / 320 + y / 180) % 2 ? 140 : 70) + grain);
    }
  }
  return raster;
}

void Append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// libpng at zlib level 6, rows bottom-up as the capture holds them.
std::string LibpngLevel6(const Raster& picture) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::string();
  }
  png_set_write_fn(png, &out, Append, nullptr);
  png_set_compression_level(png, 6);
  png_set_IHDR(png, info, kW, kH, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = kH - 1; y >= 0; --y) png_write_row(png, picture.GetScanLinePtr(y, 0));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

void BM_ShowOnTvFrameStall(benchmark::State& state) {
  std::string why;
  if (vxbench::StartGLSession(why).empty()) return state.SkipWithError(("no OpenGL session: " + why).c_str());
  auto core = std::make_unique<Core>(glm::ivec2(72, 72));
  Tool tool(core.get(), "CameraTool");
  tool.SetIsRight(true);
  auto controller = std::make_shared<QX::VR::FakeController>("right", 1, true);
  tool.SetController(controller);
  CameraToolLogic* camera = tool.AddComponent<CameraToolLogic>();
  camera->Initialise(pugi::xml_node());
  camera->OnPress(controller, nullptr, CameraToolLogic::kTrigger);
  camera->Update(0.01f);
  camera->OnRelease(controller, nullptr, CameraToolLogic::kTrigger);
  camera->Update(0.01f);
  core->GetCaptureManager()->GetCaptureReceiver()->PushFrame(ScenePicture());
  for (int i = 0; i < 8; ++i) camera->Update(0.01f);
  ConfirmationPrompt& prompt = *core->GetConfirmationPrompt();
  double worst = 0.0;
  for (auto _ : state) {
    prompt.Update(0.016f);
    const auto start = std::chrono::steady_clock::now();
    prompt.GetThirdButton()->onRelease();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    worst = std::max(worst, seconds);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    camera->Update(0.01f);  // the prompt opens again
  }
  state.counters["worst_stall_ms"] = worst * 1000.0;
  prompt.GetRejectButton()->onRelease();
}
BENCHMARK(BM_ShowOnTvFrameStall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ShowOnTvEncode(benchmark::State& state) {
  const Raster picture = ScenePicture();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string png = Raster2PNG(picture);
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_ShowOnTvEncode)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LibpngLevel6(benchmark::State& state) {
  const Raster picture = ScenePicture();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string png = LibpngLevel6(picture);
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_LibpngLevel6)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) { return vxbench::RunBenchmarks(argc, argv) ? 0 : 1; }
