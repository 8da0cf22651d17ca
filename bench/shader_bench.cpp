// Start-up cost of building the shader variants a render scheme needs: every
// combination of a ray-casting fragment program's options, compiled and
// linked on the headless context (Mesa's shader cache off, so each build is
// real work).
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/headlessgl.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxshader/qxshader.h"

namespace {

// Two benchmarks share the option list and the shader sources below. An integer from 0 to 31
// stands for one combination of options, and VariantDefines turns it into the text that QX::Shader
// takes beside the sources. The compile benchmark needs a current GL context and stops with an
// error if there is none. The defines benchmark is text work only and asks for no context.
bool MakeContextCurrent() { return Platform::MakeHeadlessGLContextCurrent(); }

// The temporary string made from a literal lives until the end of the statement that calls this,
// so the bytes outlast a Load call that takes the handle directly.
QX::FileHandle Text(const std::string& text) {
  return QX::FileHandle(new QX::MemoryFile(text.data(), text.size()), "bench");
}

// Each name matches an #ifdef in kFragment. SHADING is tested only where MIP is off, so of the 16
// variants with MIP, 8 pairs differ in their defines but not in the code that remains.
const char* const kOptions[] = {"SHADING", "MIP", "MASK", "CUT_PLANES", "TWO_CHANNELS"};
// Must equal the length of kOptions: a larger count reads past the array, a smaller one drops the
// last names. One more option doubles the builds.
constexpr int kOptionCount = 5;

const char* const kVertex = R"(#version 450 compatibility
in vec3 a_pos;
uniform mat4 u_WVP;
out vec3 v_entry;
void main() { v_entry = a_pos; gl_Position = u_WVP * vec4(a_pos, 1.0); }
)";

// Nothing is drawn with it here. Samples blend front to back, and the colour must be added before
// the alpha because both use the old acc.a: at 0.5, a sample of alpha 0.4 adds 0.5 * 0.4 = 0.2,
// giving 0.7.
const char* const kFragment = R"(#version 450 compatibility
in vec3 v_entry;
uniform sampler3D u_voxels;
uniform sampler3D u_voxelsG;
uniform sampler2D u_colormap;
uniform usampler3D u_mask;
uniform vec3 u_eyePosition;
uniform vec4 u_cutPlanes[6];
uniform float u_threshold;
uniform float u_opacity;
uniform int u_steps;
out vec4 o_color;

float Sample(vec3 p) {
  float v = texture(u_voxels, p).r;
#ifdef TWO_CHANNELS
  v = max(v, texture(u_voxelsG, p).r);
#endif
  return v;
}

vec3 Gradient(vec3 p) {
  const float h = 1.0 / 256.0;
  return vec3(Sample(p + vec3(h, 0, 0)) - Sample(p - vec3(h, 0, 0)),
              Sample(p + vec3(0, h, 0)) - Sample(p - vec3(0, h, 0)),
              Sample(p + vec3(0, 0, h)) - Sample(p - vec3(0, 0, h)));
}

bool Clipped(vec3 p) {
#ifdef CUT_PLANES
  for (int i = 0; i < 6; ++i) if (dot(vec4(p, 1.0), u_cutPlanes[i]) < 0.0) return true;
#endif
  return false;
}

void main() {
  vec3 dir = normalize(v_entry - u_eyePosition) / float(u_steps);
  vec3 p = v_entry;
  vec4 acc = vec4(0.0);
  float best = 0.0;
  for (int i = 0; i < u_steps; ++i, p += dir) {
    if (any(lessThan(p, vec3(0.0))) || any(greaterThan(p, vec3(1.0)))) break;
    if (Clipped(p)) continue;
#ifdef MASK
    if (texture(u_mask, p).r == 0u) continue;
#endif
    float v = Sample(p);
#ifdef MIP
    best = max(best, v);
#else
    if (v < u_threshold) continue;
    vec4 c = texture(u_colormap, vec2(v, 0.5));
#ifdef SHADING
    vec3 n = normalize(Gradient(p) + 1e-6);
    c.rgb *= 0.3 + 0.7 * abs(dot(n, normalize(dir)));
#endif
    c.a *= u_opacity;
    acc.rgb += (1.0 - acc.a) * c.a * c.rgb;
    acc.a += (1.0 - acc.a) * c.a;
    if (acc.a > 0.99) break;
#endif
  }
#ifdef MIP
  acc = texture(u_colormap, vec2(best, 0.5));
#endif
  o_color = acc;
}
)";

// Bit i selects kOptions[i]: mask 5 (bits 0 and 2) gives "SHADING;MASK", and mask 0 gives an empty
// string.
std::string VariantDefines(int mask) {
  std::string defines;
  for (int i = 0; i < kOptionCount; ++i) {
    if (mask & (1 << i)) defines += std::string(defines.empty() ? "" : ";") + kOptions[i];
  }
  return defines;
}

// One full start-up: every option combination built once.
void BM_CompileAllVariants(benchmark::State& state) {
  if (!MakeContextCurrent()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  const int variants = 1 << kOptionCount;
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int mask = 0; mask < variants; ++mask) {
      // A new object for each variant, so no build reuses a program; its destruction falls inside
      // the timed span too.
      QX::Shader shader;
      // Load returns 0 on success.
      if (shader.Load(VariantDefines(mask), "variant", Text(kVertex), Text(kFragment), QX::FileHandle()) !=
          0) {
        state.SkipWithError("a variant did not build");
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["variants"] = variants;
  // Averaged over all builds: 3 iterations of 32 variants taking 9.6 s give 9600 / 96 = 100 ms.
  state.counters["ms_per_variant"] = seconds * 1e3 / (static_cast<double>(state.iterations()) * variants);
}
BENCHMARK(BM_CompileAllVariants)->Unit(benchmark::kMillisecond)->Iterations(3);

// Defines parsing and version-line placement alone (CPU side of each build).
void BM_InjectDefines(benchmark::State& state) {
  // All five bits set (31), which gives the longest defines text; built outside the loop so that
  // it is not timed.
  const std::string defines = VariantDefines((1 << kOptionCount) - 1);
  for (auto _ : state) benchmark::DoNotOptimize(QX::Shader::InjectDefines(defines, kFragment));
}
BENCHMARK(BM_InjectDefines);

}  // namespace

BENCHMARK_MAIN();
