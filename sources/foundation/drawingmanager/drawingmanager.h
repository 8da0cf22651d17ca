// DrawingManager: the free-hand 3-D drawings of a project. Strokes are lists
// of points the drawing tool hands over when the user ends a stroke; the
// manager keeps one stroke list per session user slot (slot 0 also holds the
// local strokes outside a session), a list of strokes taken away by undo or
// clear, and the drawing tool's brush state per hand (colour index, saved
// colour index, brush mode) with eight colours and a one-texel texture each.
//
// The local strokes are stored whole under "<experiment>::drawings" on every
// change (also in demo mode, not while the session client is active): an
// int32 stroke count, per stroke an int32 point count and 50-byte points,
// positions and widths in project-local units (not divided by "voxelSize").
//
// In a session (or while a narration plays) the other users' strokes are
// rebuilt point by point from the latest node of each slot in the shared
// drawing section. Every frame the strokes become brush vertices in scene
// coordinates, drawn by the scene pass as lines with adjacency through the
// brush program, and cleared at the end of the frame's drawing.
//
// Per-hand operations take a hand flag: true the first hand, false the second.
//
// Threads: the frame thread, which owns the GL context. No lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "foundation/annotationrecords/annotationrecords.h"
#include "projectfileio/dbaccessor.h"

class Core;
class MultiplayerClient;
namespace QX {
class Camera;
class Shader;
class Texture;
}  // namespace QX

class DrawingManager {
 public:
  using DrawingNode = Annotation::DrawingNode;
  using Stroke = std::vector<DrawingNode>;
  using StrokeList = std::vector<Stroke>;

  // The brush program's vertex: 32 packed bytes.
  struct BrushVertex {
    float position[3];
    float width;
    float normal[3];
    uint8_t color[4];
  };
  static_assert(sizeof(BrushVertex) == 32, "a brush vertex is 32 packed bytes");

  static constexpr int kUserSlots = 32;
  static constexpr int kColorCount = 8;
  static constexpr int kEraserColorIndex = 7;

  // Textures and the brush program are made when a GL context is current.
  explicit DrawingManager(Core* core);
  ~DrawingManager();
  DrawingManager(const DrawingManager&) = delete;
  DrawingManager& operator=(const DrawingManager&) = delete;

  // Takes the accessor and reloads the local strokes of the current
  // experiment. A damaged record keeps the strokes read before the damage.
  void InjectDB(ProjectIO::DBAccessor db);

  // A finished, non-empty stroke.
  void AddStroke(const Stroke& stroke);
  // Removes a stroke of GetStrokes by index; an index outside it changes nothing.
  void DeleteStroke(int index);
  // Empties the strokes (outside a session every slot; the local ones can
  // come back with Undo or Redo). keepStored leaves the record as it was.
  void Clear(bool keepStored);
  void Undo();
  void Redo();
  // The local user's strokes: slot 0 outside a session, else the user's slot.
  StrokeList& GetStrokes();
  const StrokeList& GetSlotStrokes(int slot) const { return m_userStrokes[static_cast<size_t>(slot)]; }
  const StrokeList& GetUndoneStrokes() const { return m_undone; }

  // Brush state per hand.
  int GetColorIndex(bool hand) const { return m_colorIndex[Hand(hand)]; }
  // 8 and above wrap to 0, below 0 to 7.
  void SetColorIndex(int index, bool hand);
  // Stores index as given; the caller passes 0 to 7.
  void SetColorIndexUnchecked(int index, bool hand) { m_colorIndex[Hand(hand)] = index; }
  glm::ivec3 GetColor(bool hand) const;
  std::shared_ptr<QX::Texture> GetColorTexture(bool hand) const;
  int GetSavedColorIndex(bool hand) const { return m_savedColorIndex[Hand(hand)]; }
  void SetSavedColorIndex(int index, bool hand) { m_savedColorIndex[Hand(hand)] = index; }
  int GetBrushMode(bool hand) const { return m_brushMode[Hand(hand)]; }
  void SetBrushMode(int mode, bool hand) { m_brushMode[Hand(hand)] = mode; }
  // The two menu refresh marks, the first in the low byte.
  uint16_t GetRefreshFlags() const;
  void SetRefreshFlags(uint16_t flags);
  static glm::ivec3 GetTableColor(int index);

  // Once per frame: follows the shared nodes in a session or narration, then
  // builds the frame's brush geometry. The frame time is not used.
  void Update(float dt);

  // The frame's geometry, one stroke at a time: its vertices in order, then
  // BuildIndices, then AddBrushMode (the drawing tool adds its stroke in
  // progress the same way).
  void AddVertex(const glm::vec3& position, float width, const glm::ivec3& color, const glm::vec3& normal);
  void BuildIndices();
  void AddBrushMode(int mode);
  void ClearGeometry();
  const std::vector<std::vector<BrushVertex>>& GetVertexLists() const { return m_vertexLists; }
  const std::vector<std::vector<uint32_t>>& GetIndexLists() const { return m_indexLists; }
  const std::vector<int32_t>& GetBrushModes() const { return m_brushModes; }

  // Draws the frame's strokes with the camera; DrawStrokes places them with
  // a model matrix. Strokes of fewer than 2 indices are not drawn.
  void Draw(const QX::Camera& camera);
  void DrawStrokes(const QX::Camera& camera, const glm::mat4& model);

 private:
  static size_t Hand(bool hand) { return hand ? 0 : 1; }
  MultiplayerClient* Client() const;
  bool ClientActive() const;
  int OwnSlot() const;
  void Store();
  // Sends the clear node of the local user's slot.
  void SendClear();
  void FollowSharedNodes();
  void ApplyNode(int slot, const DrawingNode& node);
  void BuildGeometry();

  Core* m_core;
  ProjectIO::DBAccessor m_db;
  std::vector<StrokeList> m_userStrokes;
  StrokeList m_undone;
  std::vector<DrawingNode> m_lastNodes;
  bool m_refresh[2] = {false, false};
  std::vector<glm::ivec3> m_colors;
  std::vector<std::shared_ptr<QX::Texture>> m_colorTextures;
  int32_t m_colorIndex[2] = {0, 0};
  int32_t m_savedColorIndex[2] = {0, 0};
  int32_t m_brushMode[2] = {1, 1};
  QX::Shader* m_shader = nullptr;

  std::vector<std::vector<BrushVertex>> m_vertexLists;
  std::vector<std::vector<uint32_t>> m_indexLists;
  std::vector<int32_t> m_brushModes;
  int32_t m_strokeCount = 0;
  // Emptied lists of earlier frames, kept for their memory: every frame
  // rebuilds the same strokes.
  std::vector<std::vector<BrushVertex>> m_spareVertexLists;
  std::vector<std::vector<uint32_t>> m_spareIndexLists;
};
