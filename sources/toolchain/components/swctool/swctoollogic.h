// SWCToolLogic: the neuron-tracing tool's logic, one per hand. Trigger
// presses, the grip and the touchpad become edits of the current project's
// trace through its SWCManager: placing nodes and the edges between them,
// continuing from a node, moving, deleting and retyping nodes, choosing a
// Sholl centre and step, hiding and showing the traces; the controller can
// also cut the volume with a plane ("swcCutR"/"swcCutL"). The tool keeps no
// trace data of its own beyond node ids.
//
// Modes (TracingMode): a trigger press in Idle places a node and goes on in
// Draw, where each press appends a node (or joins the hovered one); a 1 s
// hold ends the segment and, still held, moves the hovered node (Move)
// until release. The grip held switches to Delete (a held trigger deletes
// every node swept) and back when let go. EditType retypes, Sholl measures.
// Hidden hides the traces until a press or the radial button shows them.
//
// Lengths: the cursor is the controller tip in project-local coordinates; a
// world radius r is stored as r / s_p / s_t (s_p the project's scale, s_t
// the trace transform's scale along the diagonal).
//
// Settings: "swcTypes" (first entry's number: the type of new nodes; none
// readable: type 0), per hand "lockRadiusR"/"L" and "swcCutR"/"L", and
// "shollRadiusInterval" (a step that is not above 0 sets no Sholl radius).
//
// Linking (Link, Path): the project's counting points become helper nodes
// that the manager joins into a helper graph on a thread the tool owns; a
// press on a helper node starts a path, each release on another node
// extends the manager's temporary trace along the shortest path, and
// hovering previews the next piece as the manager's on-the-fly trace.
//
// Assisted placement ("assistedTracingCh.R"/"L" not 0): every frame in Idle
// and Draw the patch in front of the controller ("patchSizeR"/"L") is
// rendered from the octree, read back and analysed (patchanalysis.h); the
// next press places its node at the structure's centre with its radius.
//
// Threads: the frame thread, except the helper-graph thread (holds m_mutex
// for its whole run and writes only atomics of the tool) and the path
// previews (pool tasks that store into the manager only while they are the
// newest). m_mutex is tried, never waited for, by SetMode: a mode change
// asked while the helper graph is computed is dropped. The destructor joins
// the helper thread and waits for every preview.
// The tool's panel hears of mode changes at once and of the helper graph's
// end at the next frame update, on the frame thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "toolchain/toolcomponent.h"

class SWCManager;
class SWCToolMenuHandler;
class SWCToolScene;
class VoxelProject;
namespace QX {
class FBO;
class Texture;
}

class SWCToolLogic : public ToolComponent {
 public:
  enum TracingMode : int32_t {
    Idle = 0,
    Hover = 1,
    Delete = 2,
    Draw = 3,
    Move = 4,
    Hidden = 5,
    EditType = 6,
    Sholl = 7,
    Link = 8,
    Path = 9,
  };
  static constexpr float kHoldTime = 1.0f;        // seconds: a hold ends a segment
  static constexpr float kHoverDistance = 0.01f;  // world units from a node's surface
  static constexpr float kRadiusStep = 0.003f;    // world radius per dial step

  explicit SWCToolLogic(Tool* tool);
  ~SWCToolLogic() override;

  static std::size_t GetFamilyId();

  // Trigger presses and releases edit the trace (see the modes above).
  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // The touchpad touched: no node is hovered meanwhile (the finger turns the dial).
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Icons, the radial "Cancel" label, then Idle.
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return true; }
  bool IsUnavailable() override { return false; }

  // The only place that rebuilds the radial buttons.
  void SetMode(TracingMode mode);
  int GetMode() const { return m_mode; }
  int GetPreviousMode() const { return m_previousMode; }
  int GetNodeType() const { return m_nodeType; }
  void SetNodeType(int type) { m_nodeType = type; }
  bool IsHelperGraphCalculating() const { return m_helperGraphCalculating; }
  bool IsPathNotFound() const { return m_pathNotFound; }
  const std::vector<int64_t>& GetLinkNodes() const { return m_linkNodes; }
  glm::vec3 GetAssistedPoint() const { return m_assistedPoint; }
  int64_t GetCurrentNode() const { return m_currentNode; }
  int64_t GetHoveredNode() const { return m_hoveredNode; }
  // World radius of new nodes, from the scene's dial.
  float GetRadius() const { return m_radius; }

  // The controller's orientation in project-local coordinates; it points
  // along the negated third column.
  glm::mat4 GetControllerFrame(const QX::VR::IControllerPtr& controller) const;
  // The controller's cut plane (normal, offset) in the project's object space.
  glm::vec4 CutPlaneFor(const VoxelProject& project) const;

  // Radial-menu actions.
  void ToggleShowSWCs();
  void FinishCurrentSegment();
  void ToggleLinkingMode();
  void ToggleGraphEdges();
  void DeleteCurrentTrace();
  void AcceptCurrentTrace();
  void ToggleDirectLinking();
  void UndoTraceStep();

  // Starts the helper-graph computation once per linking session (nothing
  // without a current project).
  void StartHelperGraphCalculation();
  // Forgets the helper graph; the next Link computes it again.
  void ResetLinking();
  // Blocks until the helper-graph thread, if any, has ended.
  void WaitForHelperGraph();
  // Blocks until every path preview has ended.
  void WaitForPathPreviews();

  // The assisted point and world radius for a patch analysis, with c the
  // cursor, frame the controller frame (GetControllerFrame), side the
  // patch's side and toWorld the project's local-to-world matrix.
  static void PlaceAssisted(const glm::vec3& c, const glm::mat4& frame, float side, const glm::mat4& toWorld,
                            int cx, int cy, float d, glm::vec3& point, float& radius);

  // The first number of "swcTypes", or 0 when no entry reads as one.
  static int FirstSWCType();
  // The Sholl step for a distance: the distance rounded to a whole multiple
  // of the interval; 0 for an interval that is not above 0.
  static int ShollRadius(float distance, int interval);

 private:
  friend class SWCToolLogicTestAccess;

  VoxelProject* Project() const;
  SWCToolScene* Scene() const;
  // The tool's tablet panel, when it has one.
  SWCToolMenuHandler* Menu() const;
  // s_p x s_t of the current project.
  float StoredRadiusScale(const VoxelProject& project, const SWCManager& manager) const;
  void AdoptNodeRadius(const VoxelProject& project, SWCManager& manager);
  void UpdateHover(const VoxelProject& project, SWCManager& manager, const glm::vec3& query);
  void UpdateSholl(VoxelProject& project, SWCManager& manager, const glm::vec3& cursor);
  void DrawShollLabel(VoxelProject& project, int radius, const glm::vec3& cursor);
  void CutWithController();
  void SetBasicButtons();
  bool IsRightHand() const;
  int AssistedChannel() const;
  void DrawAids(VoxelProject& project, SWCManager& manager, const glm::vec3& c);
  void DrawCursor(VoxelProject& project, const glm::vec3& c, const glm::ivec4& color);
  void RunPatchAnalysis(VoxelProject& project, const glm::vec3& c, int channel);
  void ReportHelperGraph(SWCManager& manager);
  void PressInLink(SWCManager& manager);
  void ReleaseInPath(SWCManager& manager);
  void StartPathPreview(SWCManager& manager);
  void CalculateHelperGraph(SWCManager* manager, std::vector<std::vector<double>> nodes);

  int64_t m_currentNode = -1;
  int64_t m_hoveredNode = -1;
  float m_radius = 0.01f;
  int32_t m_mode = Idle;
  int32_t m_previousMode = Idle;
  bool m_triggerHeld = false;
  float m_triggerTime = 0.0f;
  bool m_touchpadTouched = false;
  int64_t m_previousHoveredNode = -1;
  int64_t m_linkStartNode = -1;
  int32_t m_nodeType = 0;
  std::shared_ptr<QX::Texture> m_showIcon;
  std::shared_ptr<QX::Texture> m_hideIcon;
  std::shared_ptr<QX::Texture> m_checkMarkIcon;
  std::shared_ptr<QX::Texture> m_blankIcon;
  std::shared_ptr<QX::Texture> m_nextIcon;
  std::shared_ptr<QX::Texture> m_previousIcon;
  std::shared_ptr<QX::Texture> m_xIcon;
  std::shared_ptr<QX::Texture> m_spinIcon;
  std::shared_ptr<QX::Texture> m_arrowIcon;
  std::shared_ptr<QX::Texture> m_arrowXIcon;
  std::unique_ptr<QX::FBO> m_patchFramebuffer;
  bool m_linkingMode = false;
  bool m_helperGraphStarted = false;
  bool m_progressShown = false;  // this tool showed the HUD's progress bar
  bool m_helperControlsOff = false;  // the panel's helper controls wait for the thread's end
  std::vector<int64_t> m_linkNodes;
  glm::vec3 m_assistedPoint{0.0f};
  // Positions of the highlighted helper nodes (project-local).
  glm::vec3 m_hoveredPosition{0.0f};
  glm::vec3 m_linkStartPosition{0.0f};
  // Written by the helper-graph thread and the previews, read by the frame.
  std::atomic<bool> m_helperGraphCalculating{false};
  std::atomic<int64_t> m_helperConnectionsFound{0};
  std::atomic<bool> m_pathNotFound{false};
  std::thread m_helperThread;
  std::atomic<bool> m_helperThreadDone{true};
  // Previews: each holds a token while it may run; only the preview of the
  // newest generation stores its path.
  struct PreviewTracker {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
  };
  std::shared_ptr<PreviewTracker> m_previews = std::make_shared<PreviewTracker>();
  std::shared_ptr<std::atomic<uint64_t>> m_previewGeneration = std::make_shared<std::atomic<uint64_t>>(0);
  std::mutex m_mutex;
};
