// Menu panels: drawing views 0-5 (main panel, strip, side panel, wrist band,
// two radial discs) into a 1440 x 1600 eye target, on the headless context
// with a session core over the source tree's data folder (MakeHome). The
// yardstick, measured in the same run: the same six surface textures drawn as
// flat quads, one call each, rectangles side by side together covering as many
// pixels as the curved views did (counted with an occlusion query, the handle
// included when it is in view; counter "flat_px" counts the yardstick's own).
// Goal: "ratio" (ours / flat) at most 1.5: the grid and its uniforms add
// little to the texture fill. Times are wall clock after glFinish (the
// software rasteriser works on other threads).
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "benchsupport.h"
#include "core/core.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxscene/qxquadmesh.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxvr/qxvr.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int kWidth = 1440;
constexpr int kHeight = 1600;

void BM_DrawMenuViews(benchmark::State& state) {
  std::string why;
  if (vxbench::StartGLSession(why).empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return;
  }
  auto core = std::make_unique<Core>(glm::ivec2(96, 96));
  VirtualDisplay& display = *core->GetVirtualDisplay();
  display.SetMode(0);
  auto right = std::make_shared<QX::VR::FakeController>();
  auto left = std::make_shared<QX::VR::FakeController>();
  // The wrist band and both discs in front of the eye, below the panel.
  right->m_position = glm::vec3(0.15f, -0.1f, -0.35f);
  display.SetControllers(right, left);
  display.SetRadialTransform(glm::translate(glm::mat4(1.0f), glm::vec3(0.2f, 0.25f, -0.5f)), true);
  display.SetRadialTransform(glm::translate(glm::mat4(1.0f), glm::vec3(-0.2f, 0.25f, -0.5f)), false);
  for (int view : {3, 4, 5}) display.SetViewVisible(view, true);
  display.StartScaleTimer(true);
  display.StartScaleTimer(false);
  display.TrigerFadeOut();
  for (int view = 0; view < 6; ++view) {
    glClearColor(0.2f + 0.1f * view, 0.5f, 0.8f, 1.0f);
    display.Bind(view);
    display.UnBind();
  }

  QX::FBO target;
  target.Init(kWidth, kHeight, true, false, true, false);
  QX::Camera camera;
  // Argument: the vertical field of view in degrees. At 100 the panels' grab
  // handle is in the picture as well; at 80 only the six views are.
  camera.SetMatrices(glm::mat4(1.0f), glm::perspective(glm::radians(static_cast<float>(state.range(0))),
                                                      float(kWidth) / kHeight, 0.05f, 20.0f));

  QX::Shader* flat = QX::ShaderManager::GetInstance().GetShader("SpriteTextured.fs", "SpriteTextured.vs");
  QX::QuadMesh quad;
  quad.Rebuild(glm::vec2(0.0f), glm::vec2(1.0f));
  if (!flat || !flat->IsLinked()) {
    state.SkipWithError("the sprite shader did not link");
    return;
  }

  auto begin = [&] {
    target.Bind();
    glViewport(0, 0, kWidth, kHeight);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  };
  // Let the radial discs finish growing, then count the pixels the views cover.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  begin();
  GLuint query = 0;
  glGenQueries(1, &query);
  glBeginQuery(GL_SAMPLES_PASSED, query);
  display.Draw(&camera, true);
  glEndQuery(GL_SAMPLES_PASSED);
  GLuint covered = 0;
  glGetQueryObjectuiv(query, GL_QUERY_RESULT, &covered);
  glDeleteQueries(1, &query);
  // One rectangle per view, side by side in three columns and two rows (a
  // third of the width each), together as many pixels as the curved views.
  // They must not overlap: with the depth test on, an overlapped part would
  // be rejected early and the yardstick would fill fewer pixels.
  const float cellWidth = float(kWidth) / 3.0f;
  const float cellHeight = std::min(static_cast<float>(covered) / 6.0f / cellWidth, float(kHeight) / 2.0f);
  const float sx = cellWidth / kWidth;  // half-extents in clip units: the quad spans -1..1
  const float sy = cellHeight / kHeight;
  const auto cellCentre = [&](int view) {
    return glm::vec2(-1.0f + sx * float(2 * (view % 3) + 1), (view < 3 ? 1.0f : -1.0f) * sy);
  };

  const auto drawFlat = [&] {
    flat->Use();
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    const QX::Shader& shader = *flat;
    const glm::mat4 identity(1.0f);
    glUniformMatrix4fv(shader.GetSlot(QX::Shader::U_WVP).location, 1, GL_FALSE, glm::value_ptr(identity));
    glUniform4f(shader.GetSlot(QX::Shader::U_COLOR).location, 1, 1, 1, 1);
    glUniform1i(shader.GetSlot(QX::Shader::U_TEXTURE).location, 0);
    glUniform1f(shader.GetSlot(QX::Shader::U_FOCUS).location, 0.0f);
    for (int view = 0; view < 6; ++view) {
      display.GetFrameBuffer(view)->BindColorTexture(0);
      const glm::mat3 local(glm::vec3(sx, 0, 0), glm::vec3(0, sy, 0), glm::vec3(cellCentre(view), 1.0f));
      glUniformMatrix3fv(shader.GetSlot(QX::Shader::U_LOCAL_2D_TRANSFORM).location, 1, GL_FALSE,
                         glm::value_ptr(local));
      quad.Draw(shader);
    }
  };
  // The yardstick's own pixel count, to show it fills what the views did.
  begin();
  glGenQueries(1, &query);
  glBeginQuery(GL_SAMPLES_PASSED, query);
  drawFlat();
  glEndQuery(GL_SAMPLES_PASSED);
  GLuint flatCovered = 0;
  glGetQueryObjectuiv(query, GL_QUERY_RESULT, &flatCovered);
  glDeleteQueries(1, &query);

  double ours = 0.0, yardstick = 0.0;
  for (auto _ : state) {
    begin();
    glFinish();
    Clock::time_point start = Clock::now();
    display.Draw(&camera, true);
    glFinish();
    ours += Seconds(start);

    begin();
    glFinish();
    start = Clock::now();
    drawFlat();
    glFinish();
    yardstick += Seconds(start);
  }
  state.counters["covered_px"] = covered;
  state.counters["flat_px"] = flatCovered;
  state.counters["ours_ms"] = 1e3 * ours / double(state.iterations());
  state.counters["flat_ms"] = 1e3 * yardstick / double(state.iterations());
  state.counters["ratio"] = ours / yardstick;
  core.reset();
}
BENCHMARK(BM_DrawMenuViews)->Arg(100)->Arg(80)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vxbench::RunBenchmarks(argc, argv) ? 0 : 1; }
