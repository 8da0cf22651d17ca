// DataSliceRenderer: textured slice planes in the scene (the orthogonal
// patches of the octree driver, slice images of tools). Producers add three
// corner vertices per slice, set the texture the slices show and commit; Draw
// draws every committed slice with the slice program, coloured by the
// project's current render (colour map, depth colours, gradient, RGBA mix).
//
// The geometry stage completes each triangle (corner, corner along u, corner
// along v) to its rectangle.
//
// OpenGL thread only; producers run on the same thread during the frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

class RenderSchemes;

namespace QX {
class Camera;
class Shader;
class Texture;
}  // namespace QX

class DataSliceRenderer {
 public:
  // Vertex format of the slice program, 20 bytes.
  struct SliceVertex {
    glm::vec3 position;  // world coordinates
    float size;
    uint8_t color[4];    // given to the program unnormalised (0-255)
  };
  static_assert(sizeof(SliceVertex) == 20, "the slice program reads 20-byte vertices");

  struct Slice {
    int vertexIndex;
    std::shared_ptr<QX::Texture> texture;
  };

  // What the colouring reads of a volume project: its render schemes and the
  // octree driver's colour matrix.
  struct ProjectView {
    RenderSchemes* renderSchemes = nullptr;
    glm::mat4 colorMatrix{1.0f};
  };

  DataSliceRenderer() = default;

  // Builds the slice program ("Slice.fs", "GlowGeometry.vs", "GeometryPlane.gs").
  void Init();
  // Each colour component is stored as the low byte of its int.
  void AddVertex(const glm::vec3& position, float size, const glm::ivec4& color);
  void SetTexture(std::shared_ptr<QX::Texture> texture) { m_currentTexture = std::move(texture); }
  // Turns the vertices added since the last commit into slice records showing
  // the current texture.
  void CommitSlices();
  // Drops every vertex and slice; the current texture stays.
  void Reset();
  // Draws every complete group of three records; project may be null.
  void Draw(const QX::Camera& camera, const glm::mat4& model, const ProjectView* project);
  void Render(const QX::Camera& camera, const ProjectView* project) { Draw(camera, glm::mat4(1.0f), project); }

  const std::vector<SliceVertex>& GetVertices() const { return m_vertices; }
  const std::vector<Slice>& GetSlices() const { return m_slices; }

 private:
  // Sets the colouring uniforms of the current program.
  void SetColouring(const ProjectView* project);

  std::vector<SliceVertex> m_vertices;
  std::vector<Slice> m_slices;
  std::shared_ptr<QX::Texture> m_currentTexture;
  int m_committedCount = 0;
  QX::Shader* m_program = nullptr;
};
