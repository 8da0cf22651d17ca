// DecoratorToolManager: the arrows and boxes a user places in a project to
// point at or frame a structure. Records live in the project's metadata
// database under the current experiment ("arrowDecorations::<id>", 88 bytes,
// and "boxDecorations::<id>", 72 bytes, positions in voxel units) with four
// raw int32 counters; every change publishes the whole list to the session,
// and a received state replaces the lists when it differs.
//
// Loading converts the older "arrows::" and "boxes::" families once (each in
// one write; a record that cannot be converted keeps its older key) and
// skips records it cannot read (logged). A loaded record's identifier is the
// one its key names; a key that writes it another way ("::03") is first
// moved, in one write, to the usual key (or, when that is taken, to a free
// identifier's), so that deleting the record removes it. The next identifiers go above every stored key (an
// older project has no counters), and a new decoration never takes an
// identifier that a listed or stored one has, so nothing stored is
// overwritten. Stores and deletes are skipped while "demoMode" is on or the
// session client is connected or recording.
//
// Threads: the frame thread; the tool and Update run one after the other.
#pragma once

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <vector>

#include "foundation/annotationrecords/annotationrecords.h"
#include "projectfileio/dbaccessor.h"

class BaseProject;
class Core;
class GeometryRenderer;
class MultiplayerClient;

class DecoratorToolManager {
 public:
  using Arrow = Annotation::Arrow;
  using Box = Annotation::Box;

  DecoratorToolManager() = default;

  void InjectCore(Core* core) { m_core = core; }
  // Takes the accessor and loads both lists and the counters.
  void InjectDB(const ProjectIO::DBAccessor& db);

  // An arrow with its tip at a and its tail at b; radius is the shaft's.
  void PushArrow(const glm::vec4& a, const glm::vec4& b, float radius, const glm::ivec4& colour);
  // A box spanning the two corners.
  void PushBox(const glm::vec4& p, const glm::vec4& q, float edgeRadius, const glm::ivec4& colour);
  // Marks every arrow whose shaft passes within its radius of point.
  void SelectArrow(const glm::vec4& point);
  // Marks every box containing point (bounds included).
  void SelectBox(const glm::vec3& point);
  void UnselectAll();
  void DeleteSelectedArrows();
  void DeleteSelectedBoxes();
  void ClearArrows();
  void ClearBoxes();

  std::vector<Arrow> GetArrowContainer() const { return m_arrows; }
  std::vector<Box> GetBoxContainer() const { return m_boxes; }
  void SetIsShowingDecorations(bool show) { m_isShowing = show; }
  bool GetIsShowingDecorations() const { return m_isShowing; }
  int GetNextArrowID() const { return m_next_arrow_id; }
  int GetNextBoxID() const { return m_next_box_id; }

  // Once per frame: follows a received state, draws into renderer, clears
  // every selection mark. The frame time is not used.
  void Update(GeometryRenderer* renderer, BaseProject* project, float dt);

 private:
  MultiplayerClient* Client() const;
  void PublishArrows();
  void PublishBoxes();
  void StoreArrow(const Arrow& arrow);
  void StoreBox(const Box& box);
  void ConvertOlder(const glm::vec3& voxelSize);
  void MirrorSharedState();

  Core* m_core = nullptr;
  ProjectIO::DBAccessor m_db;
  std::vector<Arrow> m_arrows;
  std::vector<Box> m_boxes;
  int m_arrow_count = 0;
  int m_box_count = 0;
  int m_next_arrow_id = 0;
  int m_next_box_id = 0;
  bool m_isShowing = true;
};
