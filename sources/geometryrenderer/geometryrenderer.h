// GeometryRenderer: the overlay primitives of one frame (glow points, lines
// and cylinders, neuron-trace spheres and cylinders, textured billboards and
// planes, lit boxes), collected as vertices and drawn with one program per
// kind.
//
// Callers add vertices, then commit them as one kind: a commit turns every
// vertex added since the previous commit into primitives of its kind. Boxes
// have their own list and commit position. Draw renders what is committed and
// changes nothing, so a renderer can be drawn once per eye; Clear empties the
// lists for the next frame, optionally keeping the trace geometry a
// background builder put first (KeepSWCGeometry).
//
// Every geometry shader expands one vertex (points, spheres, billboards,
// boxes) or two (segments) into the primitive; the lists hold 20 bytes per
// vertex and 68 per box and are drawn straight from memory (the context is a
// compatibility one). A box is the cube -0.5..0.5 under its transform. A
// texture region (SetTexture) is a rectangle of texels from a to b; an empty
// region (b.x <= a.x or b.y <= a.y) shows the whole texture.
//
// Threads: not locked. One thread at a time adds, clears or draws; Draw and
// LoadShaders need the GL context (the frame thread).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

class UserGeometrySync;

namespace QX {
class Camera;
class Shader;
class Texture;
}  // namespace QX

class GeometryRenderer {
 public:
  // The vertex-attribute layout the shaders read (stride 20).
  struct Vertex {
    glm::vec3 position;
    float size;        // radius or thickness, in scene units
    uint8_t color[4];  // r, g, b, a; 0-255, given to the shaders unnormalised
  };
  static_assert(sizeof(Vertex) == 20, "the programs read 20-byte vertices");

  // The box layout the box program reads (stride 68): the transform's columns
  // and the colour.
  struct Box {
    glm::mat4 transform;
    uint8_t color[4];
  };
  static_assert(sizeof(Box) == 68, "the box program reads 68-byte boxes");

  // One billboard, or one corner of a plane.
  struct TexturedRecord {
    int32_t flag = 0;           // lit (billboards, planes) or ignore-depth (alpha planes)
    glm::vec4 region{0.0f};     // the current region when committed
    std::shared_ptr<QX::Texture> texture;
    uint32_t vertexIndex = 0;
  };

  // The programs, in the order LoadShaders builds them.
  enum Program {
    GLOW_POINT,
    GLOW_LINE,
    GLOW_CYLINDER,
    BILLBOARD,
    TRACE_SPHERE,
    TRACE_CYLINDER,
    PLANE,
    ALPHA_PLANE,
    BOX,
    PROGRAM_COUNT
  };
  // Fragment, vertex and geometry source of each program.
  struct ProgramSources {
    const char* fragment;
    const char* vertex;
    const char* geometry;
  };
  static const ProgramSources kProgramSources[PROGRAM_COUNT];

  // The face texture of avatars, from the texture folder.
  static constexpr const char* kFaceTexture = "vxGuyFace.pvr";

  // clipPlaneCapacity: how many clip planes SetClipPlanes may set.
  explicit GeometryRenderer(int clipPlaneCapacity);
  ~GeometryRenderer();
  GeometryRenderer(const GeometryRenderer&) = delete;
  GeometryRenderer& operator=(const GeometryRenderer&) = delete;

  // Builds the nine programs through the shader cache. Without a current GL
  // context it logs and builds nothing; a program that does not build (a
  // missing or broken source) is logged and its pass skipped.
  void LoadShaders();

  // Each colour component is stored as its low 8 bits.
  // Inline: overlays add tens of thousands of vertices a frame.
  // The colour goes in as one word: byte stores may alias the list's own
  // pointers, which made the compiler reload them for every vertex.
  void AddVertex(const glm::vec3& position, float size, const glm::ivec4& color) {
    static_assert(std::endian::native == std::endian::little, "colour bytes are packed r first");
    const uint32_t rgba = (uint32_t(color.r) & 255u) | (uint32_t(color.g) & 255u) << 8 |
                          (uint32_t(color.b) & 255u) << 16 | (uint32_t(color.a) & 255u) << 24;
    // The room test comes first, in the form push_back makes it, so that
    // push_back's own growth path folds away and the vertex goes from
    // registers straight into the list.
    const Vertex* data = m_vertices.data();
    if (data + m_vertices.size() != data + m_vertices.capacity()) [[likely]] {
      Vertex vertex;
      vertex.position = position;
      vertex.size = size;
      std::memcpy(vertex.color, &rgba, sizeof(rgba));
      m_vertices.push_back(vertex);
    } else {
      AddVertexGrowing(position, size, rgba);
    }
  }
  void AddOpaqueVertex(const glm::vec3& position, float size, const glm::ivec3& color) {
    AddVertex(position, size, glm::ivec4(color, 255));
  }
  // Bulk forms for builders of a whole trace: room for `more` vertices beyond
  // the current ones (so the adds that follow do not move the list), and a
  // run of vertices copied in one go.
  void ReserveVertices(size_t more) { m_vertices.reserve(m_vertices.size() + more); }
  void AddVertices(const Vertex* first, size_t count) { m_vertices.insert(m_vertices.end(), first, first + count); }
  // units * kWidth vertices made by fill(out, start, n), which writes units
  // start .. start + n - 1 (n * kWidth vertices) to out. They pass through a
  // block on the stack: a resize would zero the range before it is written,
  // and a call per vertex costs more than the copy.
  template <size_t kWidth, class Fill>
  void AddVertexUnits(size_t units, Fill fill) {
    constexpr size_t kUnits = 256 / kWidth;
    Vertex block[kUnits * kWidth];
    for (size_t done = 0; done < units; done += kUnits) {
      const size_t n = units - done < kUnits ? units - done : kUnits;
      fill(block, done, n);
      m_vertices.insert(m_vertices.end(), block, block + n * kWidth);
    }
  }
  void AddBox(const glm::mat4& transform, const glm::ivec4& color);
  void AddOpaqueBox(const glm::mat4& transform, const glm::ivec3& color);
  // The texture and region (a.x, a.y, b.x, b.y) of the textured commits that follow.
  void SetTexture(std::shared_ptr<QX::Texture> texture, const glm::ivec2& a, const glm::ivec2& b);

  // Commits of the vertices added since the last commit. A strip needs two
  // vertices per segment: a single new vertex belongs to no primitive.
  void CommitPoints();
  void CommitLineStrip();
  // Each pair of vertices as a segment of its own: one call for what would
  // be a two-vertex line strip per pair (a last odd vertex joins nothing).
  void CommitLinePairs();
  void CommitCylinderStrip();
  void CommitLineStripWithPoints();
  void CommitSWCSpheres();
  void CommitSWCCylinderStrip();
  // Separate trace cylinders: uncommitted vertices 0-1, 2-3, ... (an odd last
  // vertex belongs to none); the same lists as a two-vertex strip commit per
  // pair.
  void CommitSWCCylinders();
  void CommitSWCTube();
  // Separate two-vertex tubes: uncommitted vertices 0-1, 2-3, ... (an odd
  // last vertex is a sphere alone); the same lists as a tube commit per pair.
  void CommitSWCTubePairs();
  void CommitBillboards();
  // Three records per plane: the corner, the corner along u and the corner along v.
  void CommitLitTriangles();
  void CommitUnlitTriangles();
  void CommitAlphaTriangles(bool ignoreDepth);
  void CommitBoxes();
  // Removes the uncommitted vertices from index first on (committed ones
  // stay), so the next commit does not take them.
  void DropVerticesFrom(size_t first);

  // Remembers the current trace index counts as the geometry Clear(true) keeps.
  void KeepSWCGeometry();
  // Empties the frame's lists. keepSWC keeps the first kept-sphere +
  // kept-cylinder vertices and the kept trace indices; otherwise every vertex
  // and trace index goes too.
  void Clear(bool keepSWC);

  // count must not exceed the capacity (a larger count is refused with an
  // assertion and keeps the planes as they were).
  void SetClipPlanes(const std::vector<glm::vec4>& planes, int count);
  void ClearClipPlanes() { m_clipPlaneCount = 0; }
  void SetSWCAlpha(float alpha) { m_swcAlpha = alpha; }

  // Draws everything committed with the camera's view and projection; model
  // places the vertices in the scene.
  void Draw(QX::Camera* camera, const glm::mat4& model);
  void Draw(QX::Camera* camera) { Draw(camera, glm::mat4(1.0f)); }

  // The twelve edges of the box min..max placed by transform: dashed when
  // dashLength is above 0, else one strip of ten vertices and three edges.
  // Each strip is recorded through sync before it is committed.
  void AddWireBox(UserGeometrySync* sync, const glm::vec3& min, const glm::vec3& max, const glm::mat4& transform,
                  float dashLength, float size, const glm::ivec4& color);
  // Dashes of dashLength with gaps of the same length from `from` towards
  // `to`, the last one cut at `to`; each dash is a recorded two-vertex strip.
  // The two points must differ.
  void AddDashedLine(UserGeometrySync* sync, const glm::vec3& from, const glm::vec3& to, float dashLength, float size,
                     const glm::ivec4& color);

  // A remote user's head: a wireframe frustum in trace tubes, with the face
  // (texture, eyes, mouth, brows or hat by expression) when face is set.
  // mouth is clamped to 0..1; expressions outside 1..5 draw the plain face.
  void DrawAvatar(const glm::ivec3& color, const glm::mat4& headTransform, float mouth, bool face, int expression);
  // The upright hat alone.
  void DrawAvatarHat(const glm::ivec3& color, const glm::mat4& headTransform);

  // The lists, for drawing and inspection.
  const std::vector<Vertex>& GetVertices() const { return m_vertices; }
  const std::vector<Box>& GetBoxes() const { return m_boxes; }
  const std::vector<uint32_t>& GetGlowPoints() const { return m_glowPoints; }
  const std::vector<uint32_t>& GetGlowLines() const { return m_glowLines; }
  const std::vector<uint32_t>& GetGlowCylinders() const { return m_glowCylinders; }
  const std::vector<uint32_t>& GetSWCSpheres() const { return m_swcSpheres; }
  const std::vector<uint32_t>& GetSWCCylinders() const { return m_swcCylinders; }
  const std::vector<uint32_t>& GetBoxIndices() const { return m_boxIndices; }
  const std::vector<TexturedRecord>& GetBillboards() const { return m_billboards; }
  const std::vector<TexturedRecord>& GetPlanes() const { return m_planes; }
  const std::vector<TexturedRecord>& GetAlphaPlanes() const { return m_alphaPlanes; }
  size_t GetFirstUncommittedVertex() const { return m_firstUncommitted; }
  size_t GetFirstUncommittedBox() const { return m_firstUncommittedBox; }
  int GetClipPlaneCapacity() const { return static_cast<int>(m_clipPlanes.size()); }
  int GetClipPlaneCount() const { return m_clipPlaneCount; }
  const std::vector<glm::vec4>& GetClipPlanes() const { return m_clipPlanes; }
  float GetSWCAlpha() const { return m_swcAlpha; }
  // Null until LoadShaders built that program.
  QX::Shader* GetProgram(Program program) const { return m_programs[program]; }

 private:
  void AddVertexGrowing(glm::vec3 position, float size, uint32_t rgba);
  // Indices of the uncommitted vertices; the first uncommitted moves to the end.
  uint32_t TakeUncommitted(size_t& count);
  void AddSegments(std::vector<uint32_t>& list, uint32_t first, size_t count);
  void CommitTextured(std::vector<TexturedRecord>& list, int32_t flag);

  // Avatar pieces in face coordinates (u, v, w) of the head transform.
  void AddFaceVertex(const glm::mat4& head, const glm::vec3& uvw, float size, const glm::ivec4& color);
  void AddFaceTube(const glm::mat4& head, const std::vector<glm::vec2>& points, float w, float size,
                   const glm::ivec4& color);
  void AddHat(const glm::mat4& head, float shift, const glm::ivec4& color);

  std::vector<Vertex> m_vertices;
  std::vector<Box> m_boxes;
  std::vector<uint32_t> m_glowPoints;
  std::vector<uint32_t> m_glowLines;
  std::vector<uint32_t> m_glowCylinders;
  std::vector<uint32_t> m_swcSpheres;
  std::vector<uint32_t> m_swcCylinders;
  std::vector<uint32_t> m_boxIndices;
  std::vector<TexturedRecord> m_billboards;
  std::vector<TexturedRecord> m_planes;
  std::vector<TexturedRecord> m_alphaPlanes;
  size_t m_firstUncommitted = 0;
  size_t m_firstUncommittedBox = 0;
  size_t m_keptSpheres = 0;
  size_t m_keptCylinders = 0;
  std::shared_ptr<QX::Texture> m_texture;
  glm::ivec4 m_region{0};
  std::vector<glm::vec4> m_clipPlanes;
  int m_clipPlaneCount = 0;
  float m_swcAlpha = 1.0f;
  QX::Shader* m_programs[PROGRAM_COUNT] = {};
  // The avatar face, held so the cache does not read it again every frame;
  // tried once.
  std::shared_ptr<QX::Texture> m_faceTexture;
  bool m_faceTextureTried = false;
};
