// UserGeometrySync: carries the glow lines, points, cylinders and trace
// spheres each user draws to the other users of a shared session, as text.
//
// Drawing routines that share record the vertices they are about to commit
// (Record*, right before the commit of the Core's renderer); once per frame
// SendUserGeometry hands the collected text to the multiplayer client and
// ApplyPeerGeometry draws the other users' texts from the world state into
// the Core's renderer. A recorder without a Core records only the tags and is
// thrown away. docs/user_geometry_text.md describes the text.
//
// Peer text is untrusted: it is parsed without exceptions, records that do
// not hold eight well-formed fields are skipped, and each text is limited in
// bytes and vertices.
//
// Threads: main thread only (the frame's update and drawing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "geometryrenderer/geometryrenderer.h"

class Core;

class UserGeometrySync {
 public:
  // Group tags: the primitive a group of records becomes.
  static constexpr char kCylinderTag = 'c';
  static constexpr char kLineTag = 'l';
  static constexpr char kPointTag = 'p';
  static constexpr char kSphereTag = 's';

  // Limits on one user's text per frame: a longer text is ignored, vertices
  // beyond the count are dropped.
  static constexpr size_t kMaxPeerTextBytes = 4u << 20;
  static constexpr size_t kMaxPeerVertices = 100000;

  // What parsing one text did.
  struct ParseResult {
    size_t vertices = 0;    // added to the renderer and committed
    size_t badRecords = 0;  // records that ended their group
    size_t dropped = 0;     // vertices of groups with an unknown tag, or beyond the limit
    bool tooLong = false;   // the text was over the byte limit and ignored
  };

  UserGeometrySync() = default;
  explicit UserGeometrySync(Core* core) : m_core(core) {}

  // Append the pending vertices of the Core's renderer, then the group's tag.
  void RecordCylinders() { Record(kCylinderTag); }
  void RecordLines() { Record(kLineTag); }
  void RecordPoints() { Record(kPointTag); }
  void RecordSpheres() { Record(kSphereTag); }
  // One record per vertex the Core's renderer holds beyond its last commit;
  // nothing without a Core.
  void AppendVertexText();

  // Shares the text when the session is active, and empties it in any case.
  void SendUserGeometry();
  // Draws the occupied slots' texts other than the own one (slot 0 as well
  // while a narration is replayed).
  void ApplyPeerGeometry();
  // Parses a text into the Core's renderer.
  void ApplyUserGeometryString(std::string_view text);

  // While set, records take the pending vertices of source in place of the
  // Core's renderer, carried into the world by toWorld (sizes scaled by the
  // length of its first column): geometry drawn in a project's own space.
  // An empty source returns to the Core's renderer.
  void SetSource(const GeometryRenderer* source, const glm::mat4& toWorld = glm::mat4(1.0f));

  const std::string& GetText() const { return m_text; }
  Core* GetCore() const { return m_core; }

  // Appends one "%.3f,%.3f,%.3f,%.3f,%d,%d,%d,%d;" record per vertex, in the
  // C locale whatever the process's locale is.
  static void AppendRecords(const GeometryRenderer::Vertex* vertices, size_t count, std::string& text);
  // Parses a text into the renderer, committing each group as its tag says.
  static ParseResult ParseInto(std::string_view text, GeometryRenderer& renderer);
  // Whether slot's text is drawn, given the own slot, the occupied slots and
  // whether a narration is replayed.
  static bool IsSlotApplied(int slot, int ownSlot, uint32_t clientSlots, bool replayingNarration);

 private:
  void Record(char tag);

  Core* m_core = nullptr;
  const GeometryRenderer* m_source = nullptr;
  glm::mat4 m_sourceToWorld{1.0f};
  std::string m_text;
};
