// The frame's own cost on a started application without a project, in a
// hidden window on the X display (run under xvfb-run without one):
// - vxApplication::Update: goal under 5 % of a 90 Hz frame (0.56 ms of
//   11.1 ms), with no heap allocation per frame once steady; the counter
//   "allocs_per_frame" counts every operator new of the measured frames;
// - DrawAll of the empty scene on Mesa's software renderer, for regressions.
#include <benchmark/benchmark.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <epoxy/gl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "core/core.h"
#include "vrscene/roommanager.h"
#include "vxapplication/vxapplication.h"

namespace {
std::atomic<long long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// The application started in a hidden window, once for the whole run.
struct Session {
  GLFWwindow* window = nullptr;
  vxApplication* app = nullptr;
  bool ok = false;

  Session() {
    if (vxbench::MakeHome().empty() || !glfwInit()) return;
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_SRGB_CAPABLE, GLFW_TRUE);
    window = glfwCreateWindow(kWidth, kHeight, "Voxenta frame bench", nullptr, nullptr);
    if (!window) return;
    glfwMakeContextCurrent(window);
    QX::ShaderManager::GetInstance().SetDirectory("shaders/");
    QX::TextureManager::GetInstance().SetDirectory("Textures/");
    app = new vxApplication();
    app->SetDPI(96, 96);
    app->SetHasGlfw(true);
    ok = app->Init() == 0;
    app->SetScreenViewportSize(QX::ScreenBufferSizes{kWidth, kHeight, kWidth, kHeight});
  }
};

Session& TheSession() {
  static Session session;
  return session;
}

void BM_UpdateWithoutProject(benchmark::State& state) {
  Session& session = TheSession();
  if (!session.ok) {
    state.SkipWithError("no window (run under xvfb-run) or the application did not start");
    return;
  }
  // Steady state: the first frames size the room's line storage.
  for (int i = 0; i < 10; ++i) session.app->Update(1.0f / 90.0f);
  const long long before = g_allocations.load();
  for (auto _ : state) session.app->Update(1.0f / 90.0f);
  const long long allocations = g_allocations.load() - before;
  state.counters["allocs_per_frame"] = double(allocations) / double(state.iterations());
  // The frames did their work: the welcome lines reached the room.
  if (session.app->GetCore().GetRoom()->GetDisplayedLineCount() == 0) state.SkipWithError("no room lines");
}
BENCHMARK(BM_UpdateWithoutProject)->Unit(benchmark::kMicrosecond);

void BM_DrawAllEmptyScene(benchmark::State& state) {
  Session& session = TheSession();
  if (!session.ok) {
    state.SkipWithError("no window (run under xvfb-run) or the application did not start");
    return;
  }
  for (auto _ : state) {
    session.app->Update(1.0f / 90.0f);
    session.app->DrawAll();
    glFinish();
  }
  state.counters["pixels"] = kWidth * kHeight;
}
BENCHMARK(BM_DrawAllEmptyScene)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
