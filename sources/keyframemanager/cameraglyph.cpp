/*
 * Turns the corners of a cube into points around a key-frame camera, using the project's
 * projection and the camera's pose, and queues lines and a label from them in the geometry
 * renderer. Each strip or billboard is closed by its own commit, so vertices must be added before
 * the commit they belong to.
 */
#include "keyframemanager/cameraglyph.h"

#include <memory>

#include <glm/gtc/matrix_transform.hpp>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "platform/glcontext.h"
#include "projects/baseproject.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"

namespace {

constexpr float kGlyphLineSize = 0.001f;
constexpr float kGlyphLabelSize = 0.0012f;
// How far towards the far face the fading edges reach.
constexpr float kGlyphDepth = 0.0015f;
const glm::ivec2 kGlyphLabelPixels(40, 32);

}  // namespace

void DrawCameraGlyph(Core* core, const glm::vec3& position, const glm::quat& rotation, const glm::ivec3& colour,
                     const std::string& label) {
  BaseProject* project = core ? core->GetProject() : nullptr;
  GeometryRenderer* renderer = core ? core->GetGeometryRenderer() : nullptr;
  if (!project || !renderer) return;
  const glm::mat4 m = glm::translate(glm::mat4(1.0f), position) * glm::mat4_cast(rotation);
  const glm::mat4 p = project->GetProjection();
  // Projects the corner first, divides by w, and only then applies the camera's rotation and
  // position.
  const auto place = [&](const glm::vec3& corner) {
    const glm::vec4 q = p * glm::vec4(corner, 1.0f);
    return glm::vec3(m * glm::vec4(glm::vec3(q) / q.w, 1.0f));
  };
  std::array<glm::vec3, 8> c;
  for (size_t i = 0; i < 8; ++i) c[i] = place(kCameraGlyphCorners[i]);
  // Pulls the four far corners back to 0.15% of the way from their near partners, four places
  // earlier in the array. It needs all eight placed first.
  for (size_t i = 4; i < 8; ++i) c[i] = (1.0f - kGlyphDepth) * c[i - 4] + kGlyphDepth * c[i];

  const glm::ivec4 solid(colour, 75);
  const glm::ivec4 clear(colour, 0);
  // With x fastest, 2 and 3 are swapped to walk round the face instead of crossing it.
  for (size_t i : {0, 1, 3, 2, 0}) renderer->AddVertex(c[i], kGlyphLineSize, solid);
  renderer->CommitLineStrip();
  for (auto [a, b] : {std::pair{0, 4}, {1, 5}, {3, 7}, {2, 6}}) {
    renderer->AddVertex(c[size_t(a)], kGlyphLineSize, solid);
    renderer->AddVertex(c[size_t(b)], kGlyphLineSize, clear);
    renderer->CommitLineStrip();
  }

  LabelTextureFactory* labels = core->GetLabelTextureFactory();
  // The lines are already queued here, so leaving early drops the label alone.
  if (label.empty() || !labels || !Platform::HasCurrentGLContext()) return;
  std::shared_ptr<QX::Texture> texture =
      labels->GetTexture(label, glm::vec4(255.0f), glm::vec4(0.0f, 0.0f, 0.0f, 1.0f),
                         TextEngine::GetInstance().GetStyleIndex("Large"), kGlyphLabelPixels, true);
  if (!texture) return;
  const glm::vec3& corner = kCameraGlyphCorners[1];
  // The offset is applied before projecting: corner (1, -1, -1) becomes (0.825, -0.75, -1).
  renderer->AddVertex(place(glm::vec3(corner.x - 0.175f, corner.y + 0.25f, corner.z)), kGlyphLabelSize,
                      glm::ivec4(0, 0, 0, 255));
  renderer->SetTexture(std::move(texture), kGlyphLabelPixels, kGlyphLabelPixels / 2);
  renderer->CommitBillboards();
}
