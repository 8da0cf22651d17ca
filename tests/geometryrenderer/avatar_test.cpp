// Avatar heads as vertices, without GL: the resource folder has no face
// texture, so the face plate is left out (and its absence logged).
#include <gtest/gtest.h>

#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "geometryrenderer/geometryrenderer.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "support/logcapture.h"
#include "support/resources.h"

namespace {

class AvatarTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    QX::TextureManager::GetInstance().SetDirectory("Textures/");
  }

  // A head turned and moved, so face coordinates differ from scene ones.
  static glm::mat4 Head() {
    glm::mat4 head = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f));
    return glm::rotate(head, 0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f)));
  }
  // The scene point of face coordinates (u, v, w).
  static glm::vec3 Face(const glm::mat4& head, float u, float v, float w) {
    return glm::vec3(head[3]) - u * glm::vec3(head[0]) - v * glm::vec3(head[1]) - w * glm::vec3(head[2]);
  }
  static void ExpectNear(const glm::vec3& a, const glm::vec3& b) {
    EXPECT_NEAR(a.x, b.x, 1e-5f);
    EXPECT_NEAR(a.y, b.y, 1e-5f);
    EXPECT_NEAR(a.z, b.z, 1e-5f);
  }
};

TEST_F(AvatarTest, WithoutFaceOnlyTheWireframeHead) {
  GeometryRenderer renderer(10);
  const glm::mat4 head = Head();
  renderer.DrawAvatar(glm::ivec3(255, 101, 7), head, 0.5f, false, 1);
  const auto& vertices = renderer.GetVertices();
  ASSERT_EQ(vertices.size(), 18u);
  // Every vertex is a tube joint; 4 + 4 + 4 tube segments.
  EXPECT_EQ(renderer.GetSWCSpheres().size(), 18u);
  EXPECT_EQ(renderer.GetSWCCylinders().size(), 2u * 12);
  EXPECT_TRUE(renderer.GetPlanes().empty());
  EXPECT_TRUE(renderer.GetGlowLines().empty());
  // Front in the halved colour, back in a fifth of it.
  ExpectNear(vertices[0].position, Face(head, 0.18f, 0.12f, 0.0f));
  EXPECT_EQ(vertices[0].size, 0.006f);
  EXPECT_EQ((glm::ivec4(vertices[0].color[0], vertices[0].color[1], vertices[0].color[2], vertices[0].color[3])),
            glm::ivec4(127, 50, 3, 255));
  ExpectNear(vertices[6].position, Face(head, 0.12f, 0.06f, -0.12f));  // back end of the first edge
  EXPECT_EQ((glm::ivec4(vertices[6].color[0], vertices[6].color[1], vertices[6].color[2], vertices[6].color[3])),
            glm::ivec4(25, 10, 0, 255));
  ExpectNear(vertices[17].position, Face(head, 0.12f, 0.06f, -0.12f));  // the back loop closes
}

TEST_F(AvatarTest, ExpressionsAddTheirFeatures) {
  struct Case {
    int expression;
    float mouth;
    size_t vertices;  // the head's 18 included
    size_t eyeSpheres;
  };
  const Case cases[] = {
      {0, 0.5f, 18 + 2 + 5, 2},          // dot eyes, plain mouth
      {1, 0.5f, 18 + 2 + 7, 2},          // smile
      {2, 0.1f, 18 + 2 + 4 + 4, 2},      // brows and an open frown line
      {2, 0.11f, 18 + 2 + 4 + 7, 2},     // the frown closes above 0.1
      {3, 0.5f, 18 + 2 + 4 + 7, 2},
      {4, 0.5f, 18 + 8 + 7 + 8, 0},      // arcs, smile, hat
      {5, 0.5f, 18 + 8 + 5, 0},          // crossed eyes
      {6, 0.5f, 18 + 2 + 5, 2},
      {-3, 0.5f, 18 + 2 + 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    SCOPED_TRACE(c.mouth);
    GeometryRenderer renderer(10);
    renderer.DrawAvatar(glm::ivec3(200), Head(), c.mouth, true, c.expression);
    EXPECT_EQ(renderer.GetVertices().size(), c.vertices);
    // Spheres: one per tube joint plus the dot eyes.
    size_t tubeJoints = renderer.GetVertices().size() - c.eyeSpheres;
    if (c.expression == 4) tubeJoints -= 2;  // the hat's cone is no tube
    EXPECT_EQ(renderer.GetSWCSpheres().size(), tubeJoints + c.eyeSpheres);
  }
}

TEST_F(AvatarTest, OtherExpressionsDrawTheDefaultFace) {
  auto draw = [](int expression) {
    GeometryRenderer renderer(10);
    renderer.DrawAvatar(glm::ivec3(90, 80, 70), Head(), 0.3f, true, expression);
    std::vector<glm::vec3> positions;
    for (const auto& vertex : renderer.GetVertices()) positions.push_back(vertex.position);
    return positions;
  };
  const std::vector<glm::vec3> plain = draw(0);
  EXPECT_EQ(draw(6), plain);
  EXPECT_EQ(draw(-3), plain);
  EXPECT_NE(draw(1), plain);
}

TEST_F(AvatarTest, MouthOpeningIsClamped) {
  // The plain mouth's third point is (0.024, 0.03 + 0.06 m).
  const glm::mat4 head = Head();
  const struct {
    float mouth;
    float opening;
  } cases[] = {{-1.0f, 0.0f}, {0.0f, 0.0f}, {0.5f, 0.5f}, {7.0f, 1.0f}, {1.0f, 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mouth);
    GeometryRenderer renderer(10);
    renderer.DrawAvatar(glm::ivec3(200), head, c.mouth, true, 0);
    ExpectNear(renderer.GetVertices()[18 + 2 + 2].position, Face(head, 0.024f, 0.03f + 0.06f * c.opening, 0.0072f));
  }
}

TEST_F(AvatarTest, HatIsAConeAndThreeStrokes) {
  GeometryRenderer renderer(10);
  const glm::mat4 head = Head();
  renderer.DrawAvatarHat(glm::ivec3(100, 50, 20), head);
  const auto& vertices = renderer.GetVertices();
  ASSERT_EQ(vertices.size(), 8u);
  ExpectNear(vertices[0].position, Face(head, 0.0f, -0.225f, 0.0072f));
  EXPECT_EQ(vertices[0].size, 0.0032f);
  EXPECT_EQ(vertices[1].size, 0.0632f);
  EXPECT_EQ(vertices[1].color[0], 50);
  // The cone is one trace cylinder; each stroke a tube of two.
  EXPECT_EQ(renderer.GetSWCCylinders().size(), 2u * 4);
  EXPECT_EQ(renderer.GetSWCSpheres().size(), 6u);
}

TEST_F(AvatarTest, AMissingFaceTextureIsLoggedOnceAndTheFaceStillDrawn) {
  vxtest::LogCapture log;
  GeometryRenderer renderer(10);
  renderer.DrawAvatar(glm::ivec3(200), Head(), 0.0f, true, 0);
  renderer.Clear(false);
  renderer.DrawAvatar(glm::ivec3(200), Head(), 0.0f, true, 0);
  EXPECT_EQ(log.Count("Missing file: vxGuyFace.pvr"), 1);
  EXPECT_TRUE(renderer.GetPlanes().empty());
  EXPECT_EQ(renderer.GetVertices().size(), 18u + 2 + 5);
}

}  // namespace
