// Uploading a 256^3 8-bit volume into a 3-D texture on the headless context,
// against memcpy of the same bytes (the yardstick: upload at least half as fast).
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/headlessgl.h"
#include "qxframework/qxtexture/qxtexture.h"

namespace {

constexpr int kSize = 256;
constexpr size_t kBytes = size_t{kSize} * kSize * kSize;

bool MakeContextCurrent() { return Platform::MakeHeadlessGLContextCurrent(); }

std::vector<unsigned char> Volume() {
  std::vector<unsigned char> voxels(kBytes);
  for (size_t i = 0; i < kBytes; ++i) voxels[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
  return voxels;
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<unsigned char> source = Volume();
  std::vector<unsigned char> target(kBytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// Re-specifying the texture's storage and image each time (what a block
// texture does when it is filled for the first time).
void BM_Upload3DTexImage(benchmark::State& state) {
  if (!MakeContextCurrent()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  const std::vector<unsigned char> voxels = Volume();
  std::shared_ptr<QX::Texture3D> texture = QX::Texture3D::Create();
  texture->Bind(0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (auto _ : state) {
    glTexImage3D(GL_TEXTURE_3D, 0, GL_R8, kSize, kSize, kSize, 0, GL_RED, GL_UNSIGNED_BYTE, voxels.data());
    glFinish();
  }
  texture->Unbind();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  if (glGetError() != GL_NO_ERROR) state.SkipWithError("GL error");
}
BENCHMARK(BM_Upload3DTexImage)->Unit(benchmark::kMillisecond);

// Replacing the voxels of an existing texture (a block texture refilled).
void BM_Upload3DSubImage(benchmark::State& state) {
  if (!MakeContextCurrent()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  const std::vector<unsigned char> voxels = Volume();
  std::shared_ptr<QX::Texture3D> texture = QX::Texture3D::Create();
  texture->Bind(0);
  glTexStorage3D(GL_TEXTURE_3D, 1, GL_R8, kSize, kSize, kSize);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (auto _ : state) {
    glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, kSize, kSize, kSize, GL_RED, GL_UNSIGNED_BYTE, voxels.data());
    glFinish();
  }
  texture->Unbind();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  if (glGetError() != GL_NO_ERROR) state.SkipWithError("GL error");
}
BENCHMARK(BM_Upload3DSubImage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
