// Procedural avatar heads: a wireframe frustum in trace tubes with a textured
// face, eyes, mouth and, by expression, brows or a hat.
//
// Face coordinates (u, v, w) lie at P - u X - v Y - w Z, where X, Y, Z and P
// are the columns of the head transform: the head looks along -Z with Y up,
// so negative v is above the centre and positive w in front of the face.
#include <algorithm>

#include "geometryrenderer/geometryrenderer.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxshader/resourcefiles.h"
#include "qxframework/qxtexture/qxtexturemanager.h"

namespace {

constexpr float kHeadThickness = 0.006f;
constexpr float kFeatureThickness = 0.0032f;
constexpr float kFeatureDepth = 0.0072f;  // just in front of the face plane
constexpr float kBackDepth = -0.12f;

// The user's colour halved (integer halving), opaque.
glm::ivec4 FaceColor(const glm::ivec3& color) { return glm::ivec4(color.r / 2, color.g / 2, color.b / 2, 255); }

}  // namespace

void GeometryRenderer::AddFaceVertex(const glm::mat4& head, const glm::vec3& uvw, float size,
                                     const glm::ivec4& color) {
  const glm::vec3 position = glm::vec3(head[3]) - uvw.x * glm::vec3(head[0]) - uvw.y * glm::vec3(head[1]) -
                             uvw.z * glm::vec3(head[2]);
  AddVertex(position, size, color);
}

void GeometryRenderer::AddFaceTube(const glm::mat4& head, const std::vector<glm::vec2>& points, float w, float size,
                                   const glm::ivec4& color) {
  for (const glm::vec2& point : points) AddFaceVertex(head, glm::vec3(point, w), size, color);
  CommitSWCTube();
}

void GeometryRenderer::AddHat(const glm::mat4& head, float s, const glm::ivec4& color) {
  const glm::vec2 tip(1.55f * s, -0.225f);
  AddFaceVertex(head, glm::vec3(tip, kFeatureDepth), 0.0032f, color);
  AddFaceVertex(head, glm::vec3(s, -0.075f, kFeatureDepth), 0.0632f, color);
  CommitSWCCylinderStrip();
  const float x = 1.5f * s;
  for (const glm::vec2& end : {glm::vec2(x, -0.255f), glm::vec2(x - 0.008f, -0.245f), glm::vec2(x + 0.02f, -0.245f)}) {
    AddFaceTube(head, {tip, end}, kFeatureDepth, kFeatureThickness, color);
  }
}

void GeometryRenderer::DrawAvatarHat(const glm::ivec3& color, const glm::mat4& headTransform) {
  AddHat(headTransform, 0.0f, FaceColor(color));
}

void GeometryRenderer::DrawAvatar(const glm::ivec3& color, const glm::mat4& head, float mouth, bool face,
                                  int expression) {
  const glm::ivec4 c = FaceColor(color);
  const glm::ivec4 back(c.r / 5, c.g / 5, c.b / 5, 255);

  // Head: front rectangle, four edges to the smaller back rectangle, back rectangle.
  const glm::vec2 front[4] = {{0.18f, 0.12f}, {0.18f, -0.12f}, {-0.18f, -0.12f}, {-0.18f, 0.12f}};
  const glm::vec2 rear[4] = {{0.12f, 0.06f}, {0.12f, -0.06f}, {-0.12f, -0.06f}, {-0.12f, 0.06f}};
  AddFaceTube(head, {front[0], front[1], front[2], front[3], front[0]}, 0.0f, kHeadThickness, c);
  for (int i = 0; i < 4; ++i) {
    AddFaceVertex(head, glm::vec3(front[i], 0.0f), kHeadThickness, c);
    AddFaceVertex(head, glm::vec3(rear[i], kBackDepth), kHeadThickness, back);
    CommitSWCTube();
  }
  AddFaceTube(head, {rear[0], rear[1], rear[2], rear[3], rear[0]}, kBackDepth, kHeadThickness, back);
  if (!face) return;

  // Face texture over the front rectangle: corner, corner along u, corner along v.
  if (!m_faceTextureTried) {
    m_faceTextureTried = true;
    QX::TextureManager& textures = QX::TextureManager::GetInstance();
    if (QX::OpenResourceFile(QX::JoinResourcePath(textures.GetDirectory(), kFaceTexture)).Valid()) {
      m_faceTexture = textures.GetTexture(kFaceTexture, true);
    } else {
      LOG_WITH_POSITION(LOG_ERROR, "Missing file: %s", kFaceTexture);
    }
  }
  if (m_faceTexture && m_faceTexture->GetWidth() > 0) {
    for (const glm::vec2& corner : {front[0], front[1], front[3]}) {
      AddFaceVertex(head, glm::vec3(corner, 0.0f), kHeadThickness, c);
    }
    SetTexture(m_faceTexture, glm::ivec2(0), glm::ivec2(0));
    CommitUnlitTriangles();
  }

  // Eyes.
  if (expression == 5) {
    for (float side : {1.0f, -1.0f}) {
      AddFaceTube(head, {{side * 0.045f, -0.018f}, {side * 0.021f, -0.042f}}, kFeatureDepth, 0.003f, c);
      AddFaceTube(head, {{side * 0.021f, -0.018f}, {side * 0.045f, -0.042f}}, kFeatureDepth, 0.003f, c);
    }
  } else if (expression == 4) {
    AddFaceTube(head, {{0.019667f, -0.0325f}, {0.026333f, -0.04f}, {0.039667f, -0.04f}, {0.046333f, -0.0325f}},
                0.0144f, kFeatureThickness, c);
    AddFaceTube(head,
                {{-0.046333f, -0.0325f}, {-0.039667f, -0.04f}, {-0.026333f, -0.04f}, {-0.019667f, -0.0325f}},
                0.0144f, kFeatureThickness, c);
  } else {
    AddFaceVertex(head, glm::vec3(0.033f, -0.03f, kFeatureDepth), 0.012f, c);
    AddFaceVertex(head, glm::vec3(-0.033f, -0.03f, kFeatureDepth), 0.012f, c);
    CommitSWCSpheres();
  }

  // Mouth, opened by the voice level (NaN draws closed).
  const float m = mouth >= 0.0f ? std::min(mouth, 1.0f) : 0.0f;
  const float o = 0.03f + 0.06f * m;
  if (expression == 1 || expression == 4) {
    AddFaceTube(head,
                {{-0.048f, 0.0225f}, {-0.024f, 0.03f}, {0.024f, 0.03f}, {0.048f, 0.0225f}, {0.024f, o},
                 {-0.024f, o}, {-0.048f, 0.0225f}},
                kFeatureDepth, kFeatureThickness, c);
  } else if (expression == 2 || expression == 3) {
    const float l = 0.05f - 0.004999999f * m;
    const float k = 1.25f * l;
    const float a = expression == 2 ? l : k;
    const float b = expression == 2 ? k : l;
    AddFaceTube(head, {{0.0495f, -a}, {0.0165f, -b}}, kFeatureDepth, kFeatureThickness, c);
    AddFaceTube(head, {{-0.0495f, -a}, {-0.0165f, -b}}, kFeatureDepth, kFeatureThickness, c);
    std::vector<glm::vec2> frown = {{-0.048f, 0.0375f}, {-0.024f, 0.03f}, {0.024f, 0.03f}, {0.048f, 0.0375f}};
    if (m > 0.1f) frown.insert(frown.end(), {{0.048f, o}, {-0.048f, o}, {-0.048f, 0.0375f}});
    AddFaceTube(head, frown, kFeatureDepth, kFeatureThickness, c);
  } else {
    AddFaceTube(head, {{-0.036f, 0.03f}, {0.036f, 0.03f}, {0.024f, o}, {-0.024f, o}, {-0.036f, 0.03f}},
                kFeatureDepth, kFeatureThickness, c);
  }

  if (expression == 4) AddHat(head, 0.125f, c);
}
