// Avatar models (a 5 MB GLB written by the tests' Python writer):
// - the parse and check that runs on the pool, against assimp's importer
//   reading the same file in this process (goal: within 2x);
// - the main-thread upload of the parsed model's buffers and textures on
//   llvmpipe as a finished load does it (the views copied on the manager's
//   pool into pages the driver then takes as the buffers' stores; /0: into
//   buffers mapped in the frame instead), only the main thread's time
//   counted (queue_ms in the queueing frame, store_frames_ms in the frames
//   until the model is stored; ready_ms is the wall time until then),
//   against memcpy over the same bytes (goal: at least half its speed),
//   against memcpy into new memory (what a new buffer costs) and against
//   the upload made at once on the main thread.
#include <benchmark/benchmark.h>
#include <tiny_gltf.h>

#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <epoxy/gl.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "avatarmanager/avatarmanager.h"
#include "avatarmanager/gltfcheck.h"
#include "benchsupport.h"

namespace {

std::string g_home;
std::string g_file;
double g_parse = 1e30, g_assimp = 1e30, g_upload = 1e30, g_uploadMapped = 1e30, g_uploadAtOnce = 1e30,
       g_memcpy = 1e30, g_memcpyCold = 1e30;
size_t g_bytes = 0;

void BM_ParseAvatar(benchmark::State& state) {
  vxbench::Best(state, g_parse, [] {
    tinygltf::Model model;
    std::string why, warn;
    return AvatarGltf::LoadFile(g_file, AvatarManager::kMaxAvatarBytes, model, why, warn);
  });
}
BENCHMARK(BM_ParseAvatar)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AssimpReadsTheSameFile(benchmark::State& state) {
  vxbench::Best(state, g_assimp, [] {
    Assimp::Importer importer;
    return importer.ReadFile(g_file, 0) != nullptr;
  });
}
BENCHMARK(BM_AssimpReadsTheSameFile)->Unit(benchmark::kMillisecond)->Iterations(5);

std::shared_ptr<tinygltf::Model> LoadBigModel(benchmark::State& state) {
  auto model = std::make_shared<tinygltf::Model>();
  std::string why, warn;
  if (!AvatarGltf::LoadFile(g_file, AvatarManager::kMaxAvatarBytes, *model, why, warn)) {
    state.SkipWithError(why.c_str());
    return nullptr;
  }
  g_bytes = 0;
  for (const tinygltf::BufferView& view : model->bufferViews) g_bytes += view.byteLength;
  for (const tinygltf::Image& image : model->images) g_bytes += image.image.size();
  return model;
}

void BM_UploadAvatar(benchmark::State& state) {
  const auto model = LoadBigModel(state);
  if (!model) return;
  AvatarManager avatars(nullptr);
  const bool pinned = state.range(0) != 0;
  avatars.SetPinnedUploads(pinned);
  double& best = pinned ? g_upload : g_uploadMapped;
  int key = 0;
  double ready = 1e30, queue = 1e30, frames = 1e30, worst = 0.0;
  for (auto _ : state) {
    const std::string name = "model" + std::to_string(key++);
    const auto queued = std::chrono::steady_clock::now();
    avatars.QueueUpload(-1, name, model);
    const double mapped = vxbench::Milliseconds(queued);
    double inFrames = 0.0;
    // Frames until the model is stored; the waits between them are not the main thread's.
    while (avatars.GetPendingUploads() != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const auto frame = std::chrono::steady_clock::now();
      avatars.Update(0.0f);
      glFinish();
      inFrames += vxbench::Milliseconds(frame);
    }
    ready = std::min(ready, vxbench::Milliseconds(queued));
    if (avatars.GetBuffer(name, 0) == 0 || glGetError() != GL_NO_ERROR) state.SkipWithError("the upload failed");
    best = std::min(best, mapped + inFrames);
    worst = std::max(worst, mapped + inFrames);
    queue = std::min(queue, mapped);
    frames = std::min(frames, inFrames);
  }
  state.counters["main_thread_ms"] = best;
  state.counters["main_thread_worst_ms"] = worst;
  state.counters["queue_ms"] = queue;
  state.counters["store_frames_ms"] = frames;
  state.counters["ready_ms"] = ready;
}
BENCHMARK(BM_UploadAvatar)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UploadAvatarAtOnce(benchmark::State& state) {
  const auto model = LoadBigModel(state);
  if (!model) return;
  AvatarManager avatars(nullptr);
  int key = 0;
  vxbench::Best(state, g_uploadAtOnce, [&] {
    avatars.UploadModel("model" + std::to_string(key++), model);
    glFinish();
    return glGetError() == GL_NO_ERROR;
  });
}
BENCHMARK(BM_UploadAvatarAtOnce)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MemcpySameBytes(benchmark::State& state) {
  std::vector<char> from(g_bytes ? g_bytes : 5u << 20, 1), to(from.size(), 0);
  vxbench::Best(state, g_memcpy, [&] {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    return true;
  });
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same copy into pages fresh from the system (each faults in on first
// touch), as the storage of a new GL buffer is.
void BM_MemcpyIntoNewMemory(benchmark::State& state) {
  std::vector<char> from(g_bytes ? g_bytes : 5u << 20, 1);
  vxbench::Best(state, g_memcpyCold, [&] {
    void* to = mmap(nullptr, from.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (to == MAP_FAILED) return false;
    std::memcpy(to, from.data(), from.size());
    benchmark::DoNotOptimize(to);
    munmap(to, from.size());
    return true;
  });
}
BENCHMARK(BM_MemcpyIntoNewMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks(
          {{Y::kPythonModule, "numpy", "python3-numpy"}, {Y::kPythonModule, "PIL", "python3-pil"}})) {
    return 1;
  }
  std::string error;
  g_home = vxbench::StartGLSession(error);
  if (g_home.empty()) {
    std::fprintf(stderr, "no GL session: %s\n", error.c_str());
    return 1;
  }
  g_file = g_home + "/avatar.glb";
  vxbench::Run("/usr/bin/python3 " + (vxbench::SourceRoot() / "tests/oracles/avatar_glb.py").string() + " " +
               g_file + " big > /dev/null");
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  if (g_parse > 1e29 || g_assimp > 1e29 || g_upload > 1e29 || g_memcpy > 1e29) return 0;
  std::printf("avatar parse: ours %.1f ms, assimp %.1f ms, ratio %.2f (goal <= 2)\n", g_parse, g_assimp,
              g_parse / g_assimp);
  std::printf("avatar upload of %.1f MB: %.2f ms on the main thread, memcpy %.2f ms, %.0f%% of memcpy speed "
              "(goal >= 50%%)\n",
              g_bytes / 1048576.0, g_upload, g_memcpy, 100.0 * g_memcpy / g_upload);
  if (g_uploadMapped < 1e29)
    std::printf("  into buffers mapped in the frame: %.2f ms on the main thread, %.0f%% of memcpy speed\n",
                g_uploadMapped, 100.0 * g_memcpy / g_uploadMapped);
  if (g_uploadAtOnce < 1e29)
    std::printf("  all of it at once on the main thread: %.2f ms, %.0f%% of memcpy speed\n", g_uploadAtOnce,
                100.0 * g_memcpy / g_uploadAtOnce);
  if (g_memcpyCold < 1e29)
    std::printf("  memcpy into new memory %.2f ms: the upload runs at %.0f%% of that\n", g_memcpyCold,
                100.0 * g_memcpyCold / g_upload);
  return 0;
}
