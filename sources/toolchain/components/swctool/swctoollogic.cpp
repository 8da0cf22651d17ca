/*
 * Turns trigger, grip and radial menu input into edits of the project's trace, according to the
 * current mode: nodes are placed, joined, moved, retyped and deleted, and paths are followed
 * through a helper graph. OnPress and OnRelease handle single trigger events, while Update runs
 * per frame: it finds the hovered node, draws the aids and then takes the mode's timed step.
 * Drawing comes before that step because it also settles the assisted point and radius that a
 * later press stores. SetMode rewires the radial menu and is refused while the helper graph's
 * thread holds m_mutex. Path previews run on the task pool, where a generation counter makes older
 * ones drop their results.
 */
#include "toolchain/components/swctool/swctoollogic.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/swcmanager/hocconversion.h"
#include "foundation/swcmanager/swcmanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/dataslicerenderer.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "keyframemanager/keyframemanager.h"
#include "platform/glcontext.h"
#include "platform/thread.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/swctool/patchanalysis.h"
#include "toolchain/components/swctool/swctoolmenuhandler.h"
#include "toolchain/components/swctool/swctoolscene.h"
#include "toolchain/crossmarker.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "vrscene/hud.h"

namespace {

constexpr int kGrip = QX::VR::IController::Grip;
constexpr int kTrigger = QX::VR::IController::Trigger;
constexpr int kTouchpad = QX::VR::IController::Touchpad;
constexpr float kStepsPerWorldUnit = 333.33334f;  // 1 / kRadiusStep
constexpr float kLinkPulse = 1.0f;
constexpr float kLabelVertexSize = 0.00025f;
constexpr int kLabelDpi = 92;
constexpr int kPatchPixels = TracingPatch::kSize;
// Read-back sizes beyond this are refused before the buffer grows.
constexpr int kMaxReadBack = 8192;

const glm::ivec4 kHighlightColor(9, 255, 0, 200);
const glm::ivec4 kCursorTouchedColor(100, 0, 0, 200);
const glm::ivec4 kCursorColor(0, 0, 255, 200);
const glm::ivec4 kAssistedColor(255, 0, 0, 200);
const glm::ivec4 kDeleteColor(255, 0, 0, 127);
const glm::ivec4 kLinkColor(0, 0, 255, 127);
const glm::ivec4 kPathColor(0, 255, 0, 127);
const glm::ivec4 kShollColor(50, 50, 120, 127);
const glm::ivec4 kCornerColor(255, 255, 255, 255);

// A w of 1 lets the matrix's translation act on a point, where Direction's 0 leaves it out. There
// is no division by the resulting w, so the matrix has to be affine.
glm::vec3 Apply(const glm::mat4& m, const glm::vec3& p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }
glm::vec3 Direction(const glm::mat4& m, const glm::vec3& v) { return glm::vec3(m * glm::vec4(v, 0.0f)); }

// The trace transform's length along the diagonal: how much it scales radii.
float TraceScale(const SWCManager& manager) {
  // 0.57735026 is 1 / sqrt(3), so (c, c, c) has length 1 and a uniform scale of s answers s. Axis
  // scales of 1, 1 and 2 give sqrt((1 + 1 + 4) / 3), about 1.41: one number for all directions.
  const float c = 0.57735026f;
  return glm::length(glm::vec3(manager.GetTransform() * glm::vec4(c, c, c, 0.0f)));
}

}  // namespace

SWCToolLogic::SWCToolLogic(Tool* tool) : ToolComponent(tool), m_nodeType(FirstSWCType()) {}

// The waits cancel nothing: a graph calculation or a preview that is still wanted runs to its end
// first, so destruction can take that long.
SWCToolLogic::~SWCToolLogic() {
  // Both use the tool: neither may outlive it.
  WaitForHelperGraph();
  WaitForPathPreviews();
}

// The joinable test covers a thread that was not started or is already joined, on which join would
// throw. The thread needs m_mutex to finish, so a caller holding it may come here only once
// m_helperThreadDone is set.
void SWCToolLogic::WaitForHelperGraph() {
  if (m_helperThread.joinable()) m_helperThread.join();
}

// The count is tested under the mutex that Token changes it under, so a last preview ending just
// before the wait is not missed. With no preview queued or running this returns at once.
void SWCToolLogic::WaitForPathPreviews() {
  std::unique_lock<std::mutex> lock(m_previews->mutex);
  m_previews->done.wait(lock, [&] { return m_previews->running == 0; });
}

// The id is drawn at the first call and kept in a static, so all instances of this class answer
// the same one.
std::size_t SWCToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

int SWCToolLogic::FirstSWCType() {
  const std::vector<std::pair<int, std::string>> types = ReadSWCTypes();
  if (types.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "swcTypes holds no <number>:<name> entry; new trace nodes get type 0");
    return 0;
  }
  return types.front().first;
}

// Rounds the distance to the nearest multiple of the interval. With an interval of 10, 37 gives
// 3.7 steps, rounded to 4, so 40; 4 gives 0; 25 is a half step, which roundf takes away from zero,
// so 30. An answer of 0 also stands for input that has no radius.
int SWCToolLogic::ShollRadius(float distance, int interval) {
  // Checked before dividing: a step of 0 would give no number at all.
  if (interval <= 0 || !std::isfinite(distance)) return 0;
  const float steps = std::roundf(distance / float(interval));
  return int(float(interval) * steps);
}

VoxelProject* SWCToolLogic::Project() const {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetCurrentProject() : nullptr;
}

// The cast answers null for a tool whose scene is of another type, so callers have to test the
// result.
SWCToolScene* SWCToolLogic::Scene() const {
  return GetTool() ? dynamic_cast<SWCToolScene*>(GetTool()->GetScene()) : nullptr;
}

bool SWCToolLogic::IsRightHand() const { return GetTool() && GetTool()->IsRight(); }

// The factor from a stored radius to one in world units. OnPress divides by it and AdoptNodeRadius
// multiplies: with a placement scale of 0.5 and a trace scale of 0.1 the factor is 0.05, so a
// world radius of 0.03 is stored as 0.6 and read back as 0.03.
float SWCToolLogic::StoredRadiusScale(const VoxelProject& project, const SWCManager& manager) const {
  const ITransformation* placement = project.GetTransformation();
  return (placement ? placement->GetScale() : 1.0f) * TraceScale(manager);
}

void SWCToolLogic::Initialise(const pugi::xml_node&) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_showIcon = textures.GetTexture("show.pvr", true);
  m_hideIcon = textures.GetTexture("hide.pvr", true);
  m_checkMarkIcon = textures.GetTexture("checkMark.pvr", true);
  m_blankIcon = textures.GetTexture("blank.pvr", true);
  m_nextIcon = textures.GetTexture("next_icon.pvr", true);
  m_previousIcon = textures.GetTexture("previous_icon.pvr", true);
  m_xIcon = textures.GetTexture("x.pvr", true);
  m_spinIcon = textures.GetTexture("spin.pvr", true);
  m_arrowIcon = textures.GetTexture("Decorator_Arrow.pvr", true);
  m_arrowXIcon = textures.GetTexture("Decorator_ArrowX.pvr", true);
  // Without a context, or when Init reports an error, the pointer stays null. RunPatchAnalysis
  // then returns early with a radius that is not a number, and assisted presses place no new node.
  if (Platform::HasCurrentGLContext()) {
    m_patchFramebuffer = std::make_unique<QX::FBO>();
    if (m_patchFramebuffer->Init(kPatchPixels, kPatchPixels, false, true, true, false) != 0)
      m_patchFramebuffer.reset();
  }
  // Button 4 is labelled once, here: the layouts SetMode applies use buttons 0 to 3.
  if (RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr)
    radial->SetButtonLabel(4, "Cancel");
  // Comes last because it hands the icons loaded above to the radial menu.
  SetMode(Idle);
}

// The menu keeps callbacks that hold a bare this, so they may run only while this object lives.
void SWCToolLogic::SetBasicButtons() {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  radial->SetButtonIcon(2, m_nextIcon);
  radial->SetButtonCallback(2, RadialMenuComponent::Select, [this] { ToggleLinkingMode(); });
  radial->SetButtonLabel(2, "Enable Linking Mode");
  radial->SetButtonIcon(3, m_checkMarkIcon);
  radial->SetButtonCallback(3, RadialMenuComponent::Select, [this] { FinishCurrentSegment(); });
  radial->SetButtonLabel(3, "Finish Current Segment");
  radial->SetButtonIcon(0, m_hideIcon);
  radial->SetButtonCallback(0, RadialMenuComponent::Select, [this] { ToggleShowSWCs(); });
  radial->SetButtonLabel(0, "Hide SWCs");
}

// Tries the lock instead of waiting, as the graph's thread holds it for its whole calculation and
// a wait would stall the frame. A refused change leaves the mode and the menu as they were. The
// mutex is not recursive, so nothing called from here may call SetMode again.
void SWCToolLogic::SetMode(TracingMode mode) {
  std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;  // the helper graph is being computed
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  const auto blank = [&](int button) {
    if (!radial) return;
    radial->SetButtonIcon(button, m_blankIcon);
    radial->SetButtonCallback(button, RadialMenuComponent::Select, {});
    radial->SetButtonLabel(button, "");
  };
  const auto set = [&](int button, const std::shared_ptr<QX::Texture>& icon, std::function<void()> action,
                      const char* label) {
    if (!radial) return;
    radial->SetButtonIcon(button, icon);
    radial->SetButtonCallback(button, RadialMenuComponent::Select, std::move(action));
    radial->SetButtonLabel(button, label);
  };
  SWCManager* manager = Project() ? Project()->GetSWCManager() : nullptr;
  if (mode == Link) {
    set(2, m_nextIcon, [this] { ToggleLinkingMode(); }, "Disable Linking Mode");
    blank(3);
    const bool all = manager && manager->GetVisualizeAllHelperGraphEdges();
    set(0, all ? m_hideIcon : m_showIcon, [this] { ToggleGraphEdges(); }, all ? "Hide Graph" : "Show Graph");
    m_linkingMode = true;
    // The lock is still held here, so a thread started by this call waits at m_mutex until SetMode
    // returns. Entering Link again with the graph already started costs nothing.
    StartHelperGraphCalculation();
  } else if (mode == Path) {
    set(2, m_xIcon, [this] { DeleteCurrentTrace(); }, "Delete Current Trace ");
    set(3, m_checkMarkIcon, [this] { AcceptCurrentTrace(); }, "Accept Current Trace");
    const bool direct = manager && manager->GetIsDirectLinkingEnabled();
    set(0, direct ? m_arrowXIcon : m_arrowIcon, [this] { ToggleDirectLinking(); },
        direct ? "Disable Direct Linking" : "Enable Direct Linking");
    set(1, m_spinIcon, [this] { UndoTraceStep(); }, "Undo Trace Step");
    m_linkingMode = true;
  } else if (mode == Hidden) {
    // m_linkingMode is left alone in this branch: showing the traces again reads it to choose
    // between Link and Idle.
    blank(2);
    blank(3);
    blank(1);
    if (radial) {
      radial->SetButtonIcon(0, m_showIcon);
      radial->SetButtonCallback(0, RadialMenuComponent::Select, [this] { ToggleShowSWCs(); });
      radial->SetButtonLabel(0, "Show SWCs");
    }
  } else if (mode == Delete) {
    if (m_mode == Path) {
      // The grip leaves Path through an accept; the lock is already held,
      // so the mode is set here and the grip's release returns to Link.
      if (manager) manager->TempTracingToSWC(m_nodeType);
      m_mode = Link;
    } else {
      // Drops the current node, so no later edge starts from a node that may be deleted now. It
      // may also turn m_mode into Hover, which is then what m_previousMode records and the grip's
      // release restores.
      FinishCurrentSegment();
    }
    blank(2);
    blank(3);
    blank(0);
  } else {
    SetBasicButtons();
    m_linkingMode = false;
  }
  // Each accepted change of mode clears the start node, so PressInLink has to set it after its
  // call of SetMode(Path), not before.
  m_linkStartNode = -1;
  // Copied after the branches above, because the Delete branch may have replaced m_mode.
  m_previousMode = m_mode;
  m_mode = mode;
  if (SWCToolMenuHandler* menu = Menu()) menu->RefreshModeCheckBoxes();
}

SWCToolMenuHandler* SWCToolLogic::Menu() const {
  return GetTool() ? dynamic_cast<SWCToolMenuHandler*>(GetTool()->GetMenuHandler()) : nullptr;
}

bool SWCToolLogic::OnTouch(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  // While the flag is set UpdateHover treats all nodes as out of reach, so a finger on the
  // touchpad drops the hovered node. DrawAids also picks the cursor's colour by it.
  if (button == kTouchpad) m_touchpadTouched = true;
  return false;
}

bool SWCToolLogic::OnUntouch(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button == kTouchpad) m_touchpadTouched = false;
  return false;
}

// Turns the dial to the radius of m_currentNode, which callers set first, unless this hand's
// radius is locked. A world radius of 0.032 is 10.67 steps, cut to 10. Large values are clamped
// before the conversion, as casting a float beyond int's range is undefined. m_radius itself
// follows at the next Update, which reads the step back from the scene.
void SWCToolLogic::AdoptNodeRadius(const VoxelProject& project, SWCManager& manager) {
  if (ConfigManager::GetVariable<bool>(IsRightHand() ? "lockRadiusR" : "lockRadiusL")) return;
  SWCToolScene* scene = Scene();
  if (!scene) return;
  // Vertices are packed radius first: x is the radius, and y, z and w are the position.
  const float stored = manager.GetVertex(m_currentNode).x;
  const float steps = stored * StoredRadiusScale(project, manager) * kStepsPerWorldUnit;
  if (!std::isfinite(steps)) return;
  scene->SetRadiusStep(steps >= float(ProofreadToolScene::kRadiusDetents) ? ProofreadToolScene::kRadiusDetents
                                                                            : int(steps));
}

bool SWCToolLogic::OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  VoxelProject* project = Project();
  if (!project) return true;
  if (button != kTrigger) return false;
  m_triggerHeld = true;
  m_triggerTime = 0.0f;
  SWCManager* manager = project->GetSWCManager();
  if (!manager) return false;
  // With assistance on, the point comes from the last patch analysis that got as far as placing
  // one, not from the tip. Its validity is carried by m_radius, which is why the branches that
  // insert a node test that first.
  const glm::vec3 p = AssistedChannel() != 0
                          ? m_assistedPoint
                          : GetControllerTipPositionInProject(controller ? controller : GetTool()->GetController());
  // m_radius is in world units, while the manager keeps radii in the trace's own scale.
  const float stored = m_radius / StoredRadiusScale(*project, *manager);
  switch (m_mode) {
    case Idle:
      // A radius that is not a number marks a patch analysis that failed or was not possible. The
      // press then places nothing and the mode stays Idle.
      if (std::isfinite(m_radius)) {
        m_currentNode = manager->InsertPoint(p, stored, m_nodeType);
        SetMode(Draw);
      }
      break;
    case Hover:
      if (m_hoveredNode != -1) {
        m_currentNode = m_hoveredNode;
        SetMode(Draw);
        AdoptNodeRadius(*project, *manager);
      }
      break;
    case Draw:
      if (m_hoveredNode != -1) {
        // The node just placed is often still under the cursor: joining it
        // to itself would store an edge that no trace file can hold.
        if (m_hoveredNode != m_currentNode) manager->InsertEdge(m_hoveredNode, m_currentNode);
        m_currentNode = m_hoveredNode;
        AdoptNodeRadius(*project, *manager);
      } else if (std::isfinite(m_radius)) {
        // The new node is joined to the previous one and becomes the current one, so successive
        // presses build a chain: nodes 1, 2 and 3 get the edges 2-1 and 3-2.
        const int64_t n = manager->InsertPoint(p, stored, m_nodeType);
        manager->InsertEdge(n, m_currentNode);
        m_currentNode = n;
      }
      break;
    case Move:
      SetMode(Hover);
      break;
    case Hidden:
      manager->SetShowSWC(true);
      m_currentNode = -1;
      SetMode(m_linkingMode ? Link : Idle);
      break;
    case Sholl:
      if (m_hoveredNode != -1) manager->SetShollOrigin(m_hoveredNode);
      break;
    case Link:
      PressInLink(*manager);
      break;
    default:
      break;
  }
  return false;
}

bool SWCToolLogic::OnRelease(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  VoxelProject* project = Project();
  if (!project) return false;
  if (button != kTrigger) return false;
  m_triggerHeld = false;
  m_triggerTime = 0.0f;
  if (m_mode == Move) {
    SetMode(Idle);
  } else if (m_mode == Sholl) {
    if (SWCManager* manager = project->GetSWCManager())
      manager->ComputeShollAnalysis(project->GetProjectUnit(), GetTool()->GetCore()->GetCaptureManager());
  } else if (m_mode == Path) {
    if (SWCManager* manager = project->GetSWCManager()) ReleaseInPath(*manager);
  }
  return true;
}

// Looks up the node nearest to the query and hovers it if its surface is close enough. Update has
// to run this before drawing and before the mode's step, as both act on m_hoveredNode.
void SWCToolLogic::UpdateHover(const VoxelProject& project, SWCManager& manager, const glm::vec3& query) {
  // Link and Path search the helper nodes and the other modes the trace, so what m_hoveredNode
  // numbers depends on the mode.
  const bool fromTrace = m_mode != Link && m_mode != Path;
  const SWCManager::NearestPoint n = manager.GetNearestPoint(query, fromTrace);
  // An empty manager still answers (id 0 at the origin): only a node that
  // exists can be hovered.
  static const glm::vec4 kNoVertex(0.000001f, 0.0f, 0.0f, 0.0f);
  const bool candidate = fromTrace ? manager.GetVertex(n.id) != kNoVertex : manager.GetHelperNodeCount() > 0;
  const float projectScale = project.GetTransformation()->GetScale();
  // The gap runs to the node's surface and is scaled to world units: a node of radius 2 at
  // distance 5 with a scale of 0.001 gives 0.003. Inside the node it is negative, so a thick node
  // is hovered from anywhere within it.
  const double gap = (double(glm::length(n.position - query)) - double(n.radius)) * double(projectScale);
  // The negated comparison also holds for a gap that is not a number, which therefore counts as
  // out of reach.
  if (!candidate || !(gap < double(kHoverDistance)) || m_touchpadTouched) {
    if (m_hoveredNode != -1) {
      // A preview still running must not bring the cleared path back.
      m_previewGeneration->fetch_add(1);
      manager.ClearOnTheFlyTrace();
    }
    m_hoveredNode = -1;
    manager.SetHoveredNode(false, glm::vec3(0.0f));
    m_pathNotFound = false;
    return;
  }
  m_hoveredNode = n.id;
  m_hoveredPosition = n.position;
  manager.SetHoveredNode(true, n.position);
  // m_previousHoveredNode is still last frame's node here, so the pulse comes once on reaching a
  // node and not on each frame spent over it.
  if (m_mode == Link && n.id != m_previousHoveredNode) {
    if (const QX::VR::IControllerPtr& controller = GetTool()->GetController())
      controller->TriggerHaptic(kLinkPulse, 0);
  }
}

void SWCToolLogic::Update(float dt) {
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  const bool grip = QX::VR::IController::IsPressed(controller, kGrip);
  // The grip's state is compared with the mode each frame instead of waiting for a button event.
  // If SetMode is refused while the graph is computed, the next frame therefore tries again.
  if (grip && m_mode != Delete) {
    SetMode(Delete);
  } else if (!grip && m_mode == Delete) {
    SetMode(TracingMode(m_previousMode));
  }
  if (m_triggerHeld) m_triggerTime += dt;
  // The helper thread just sets its flag; the menu is changed here, on the thread that runs the
  // frame.
  if (m_helperControlsOff && m_helperThreadDone) {
    m_helperControlsOff = false;
    if (SWCToolMenuHandler* menu = Menu()) menu->SetHelperControlsEnabled(true);
  }

  VoxelProject* project = Project();
  SWCManager* manager = project ? project->GetSWCManager() : nullptr;
  if (!project || !manager || !project->GetTransformation()) return;
  // Read anew each frame, which also replaces a radius that is not a number left by an earlier
  // failed analysis. DrawAids below may overwrite it again with the assisted one.
  if (const SWCToolScene* scene = Scene()) m_radius = float(scene->GetRadiusStep()) * kRadiusStep;

  const glm::vec3 c = GetControllerTipPositionInProject(controller);
  glm::vec3 query = c;
  if (AssistedChannel() != 0) {
    // RunPatchAnalysis uses a square with half of patchSize as its side, starting at the tip, so
    // its centre lies a quarter of patchSize ahead: a patchSize of 0.4 gives a side of 0.2 and a
    // centre 0.1 away. The frame's z axis points backwards, hence the minus.
    const float patchSize = ConfigManager::GetVariable<float>(IsRightHand() ? "patchSizeR" : "patchSizeL");
    // The centre of the patch in front of the controller.
    if (std::isfinite(patchSize)) query = c - 0.25f * patchSize * glm::vec3(GetControllerFrame(controller)[2]);
  }
  UpdateHover(*project, *manager, query);
  DrawAids(*project, *manager, c);

  switch (m_mode) {
    case Idle:
      if (!m_triggerHeld && m_hoveredNode != -1) SetMode(Hover);
      break;
    case Hover:
      // This is how a node comes to be dragged. A press on a hovered node goes to Draw at once;
      // when it is held, Draw falls back to Hover with the time still past kHoldTime, and the next
      // frame turns that into Move.
      if (m_triggerHeld && m_triggerTime >= kHoldTime) {
        SetMode(Move);
      } else if (!m_triggerHeld && m_hoveredNode == -1) {
        SetMode(Idle);
      }
      break;
    case Delete:
      // Every frame: sweeping with the trigger held deletes each node touched.
      if (m_triggerHeld && m_hoveredNode != -1) manager->DeletePoint(m_hoveredNode);
      break;
    case Draw:
      // The time grows only while the trigger is down and is zeroed by press and release, so
      // reaching the limit means one long press. It ends the segment; a node placed by that same
      // press stays.
      if (m_triggerTime >= kHoldTime) {
        m_currentNode = -1;
        SetMode(Hover);
      }
      break;
    case Move:
      if (m_triggerHeld && m_hoveredNode != -1) manager->UpdatePosition(m_hoveredNode, c);
      break;
    case EditType:
      if (m_triggerHeld && m_hoveredNode != -1) manager->UpdateType(m_hoveredNode, m_nodeType);
      break;
    case Sholl:
      UpdateSholl(*project, *manager, c);
      break;
    case Path:
      // Each call raises the generation and clears the shown preview, so it is made only when the
      // hovered node changes. A change to no node counts too and just clears.
      if (m_hoveredNode != m_previousHoveredNode) StartPathPreview(*manager);
      break;
    default:
      break;
  }
  // Has to follow both UpdateHover and the switch, which compare against the node of the frame
  // before.
  m_previousHoveredNode = m_hoveredNode;

  if (ConfigManager::GetVariable<bool>(IsRightHand() ? "swcCutR" : "swcCutL")) CutWithController();
}

void SWCToolLogic::UpdateSholl(VoxelProject& project, SWCManager& manager, const glm::vec3& cursor) {
  const SWCP::Vertex origin = manager.GetShollOrigin();
  if (origin.radius == 0.0f) return;  // no centre chosen
  const QX::VR::IControllerPtr& controller = GetTool()->GetController();
  if (!QX::VR::IController::IsPressed(controller, kTrigger) || !m_triggerHeld) return;
  const int interval = ConfigManager::GetVariable<int>("shollRadiusInterval");
  const glm::vec3 o(float(origin.x), float(origin.y), float(origin.z));
  // Within half an interval of the origin the radius rounds to 0. The label then reads 0 while the
  // manager keeps the last radius above 0: with an interval of 10, a cursor at distance 4 leaves
  // an earlier 10 in place.
  const int radius = ShollRadius(glm::length(o - cursor), interval);
  if (radius > 0) manager.SetShollRadius(float(radius));
  DrawShollLabel(project, radius, cursor);
}

void SWCToolLogic::DrawShollLabel(VoxelProject& project, int radius, const glm::vec3& cursor) {
  Core* core = GetTool()->GetCore();
  LabelTextureFactory* labels = core->GetLabelTextureFactory();
  GeometryRenderer* renderer = project.GetGrFront();
  TextEngine& engine = TextEngine::GetInstance();
  if (!labels || !renderer || engine.GetStyles().empty() || !Platform::HasCurrentGLContext()) return;
  std::string unit = project.GetProjectUnit();
  if (unit.empty()) unit = "units";
  const std::string text = std::to_string(radius) + " " + unit;
  // The label's own resolution; the engine's is given back for other text.
  const glm::ivec2 dpi = engine.GetDPI();
  engine.SetDPI(kLabelDpi, kLabelDpi);
  const int style = engine.GetStyleIndex("Large");
  // Measured at the label's resolution, because this size is passed on for the texture. Both calls
  // therefore stand between the two changes of DPI.
  const glm::ivec2 size = engine.MeasureText(text, glm::ivec4(255), style);
  std::shared_ptr<QX::Texture> texture =
      labels->GetTexture(text, glm::vec4(255.0f), glm::vec4(0.0f), style, size, true);
  // Given back before the test for a missing texture, so the early return does not leave the
  // label's resolution behind.
  engine.SetDPI(dpi.x, dpi.y);
  if (!texture) return;
  renderer->AddVertex(cursor, kLabelVertexSize, glm::ivec4(0, 0, 0, 255));
  renderer->SetTexture(std::move(texture), size, size / 2);
  renderer->CommitBillboards();
}

// The columns are the controller's axes in project space and include the inverse of the project's
// scale. The last column does not hold the controller's position, so callers use the axes or
// Direction, which ignores it. Without a controller or a placement this is the identity.
glm::mat4 SWCToolLogic::GetControllerFrame(const QX::VR::IControllerPtr& controller) const {
  VoxelProject* project = Project();
  if (!controller || !project || !project->GetTransformation()) return glm::mat4(1.0f);
  const QX::VRWorldTransform* world = GetTool()->GetCore()->GetVRWorldTransform();
  const glm::mat4 rotation = world ? world->RotateMatrix(controller->m_orientation) : controller->m_orientation;
  return project->GetTransformation()->GetInverseCorrectedTransform() * rotation;
}

// Answers the plane (m, w) with dot(m, x) + w = 0 for points x on it, in the given project's
// space. A normal of (0, 1, 0) through (2, 3, 4) gives w = -3. Without a controller or a placement
// all four values are 0.
glm::vec4 SWCToolLogic::CutPlaneFor(const VoxelProject& project) const {
  const QX::VR::IControllerPtr& controller = GetTool()->GetController();
  const ITransformation* t = project.GetTransformation();
  if (!controller || !t) return glm::vec4(0.0f);
  const QX::VRWorldTransform* world = GetTool()->GetCore()->GetVRWorldTransform();
  const glm::mat4 r = world ? world->RotateMatrix(controller->m_orientation) : controller->m_orientation;
  const glm::vec3 n = -glm::vec3(r[1]);  // the controller's down axis
  const glm::vec3 p = world ? world->ToWorld(controller->m_position) : controller->m_position;
  const glm::vec3 q(t->GetInverseCorrectedTransform() * glm::vec4(p, 1.0f));
  // The w of 0 keeps the placement's translation out of the normal. Normalising comes last because
  // the inverse transform and the axis correction may change the length, and w is a distance only
  // for a unit normal.
  const glm::vec3 m = glm::normalize(glm::vec3(t->GetInverseTransform() * glm::vec4(n, 0.0f)) * t->GetAxisCorrection());
  return glm::vec4(m, -glm::dot(m, q));
}

// Update calls this after its test for a project, so the current one is not tested again. A bound
// project gets its own plane from the same controller pose, because the plane is expressed in each
// project's own space.
void SWCToolLogic::CutWithController() {
  Core* core = GetTool()->GetCore();
  VoxelProject* project = core->GetCurrentProject();
  project->SetCutPlaneObject(CutPlaneFor(*project), false);
  if (core->HasBoundProject()) {
    if (VoxelProject* bound = BaseProject::ToVoxelProject(core->GetAttachedProject()))
      bound->SetCutPlaneObject(CutPlaneFor(*bound), false);
  }
}

void SWCToolLogic::ToggleShowSWCs() {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  SWCManager* manager = project ? project->GetSWCManager() : nullptr;
  if (!manager) return;
  const bool shown = manager->GetShowSWC();
  // A path in progress is accepted before hiding: showing the traces again leads to Link or Idle,
  // not back to Path.
  if (shown && m_mode == Path) manager->TempTracingToSWC(m_nodeType);
  manager->SetShowSWC(!shown);
  if (core->HasBoundProject()) {
    // The bound project is given the same state, not toggled itself, so the two agree afterwards
    // even if they differed before.
    if (SWCManager* bound = core->GetAttachedProject()->GetSWCManager()) bound->SetShowSWC(!shown);
  }
  if (shown) {
    SetMode(Hidden);
  } else {
    SetMode(m_linkingMode ? Link : Idle);
  }
  m_currentNode = -1;
}

// Ends the chain, so the next node placed is not joined to the last one. SetMode calls this with
// m_mutex held, so it must not call SetMode in turn. The range test below relies on the order of
// the TracingMode values: a mode added between EditType and Link would be kept instead of becoming
// Hover.
void SWCToolLogic::FinishCurrentSegment() {
  if (VoxelProject* project = Project()) {
    if (SWCManager* manager = project->GetSWCManager()) manager->SetShollRadius(0.0f);
  }
  m_currentNode = -1;
  // Set directly: Hover's radial layout is that of the modes this runs from.
  if (m_mode < EditType || m_mode > Link) m_mode = Hover;
}

// 0 switches assistance off for this hand. Other values choose the colour component that
// RunPatchAnalysis reads.
int SWCToolLogic::AssistedChannel() const {
  return ConfigManager::GetVariable<int>(IsRightHand() ? "assistedTracingCh.R" : "assistedTracingCh.L");
}

// ---- Linking and path tracing ----

void SWCToolLogic::ToggleLinkingMode() { SetMode(m_mode == Link ? Idle : Link); }

void SWCToolLogic::StartHelperGraphCalculation() {
  // One calculation serves until ResetLinking clears the flag, so counting points added meanwhile
  // do not enter the graph.
  if (m_helperGraphStarted) return;
  VoxelProject* project = Project();
  SWCManager* manager = project ? project->GetSWCManager() : nullptr;
  if (!manager) return;
  // The last run may still wait for the mode lock, which a caller of this
  // (SetMode) holds: waiting for it here could never end. The session stays
  // unstarted and the next Link tries again.
  if (!m_helperThreadDone) {
    LOG_WITH_POSITION(LOG_WARNING, "the helper graph is still being computed; not started again");
    return;
  }
  WaitForHelperGraph();  // ended: returns at once
  // The nodes are taken here, on the thread that edits the counting points.
  std::vector<std::vector<double>> nodes;
  // Points with a coordinate that is not finite are left out, so the number of helper nodes can be
  // below the number of counting points.
  if (const CountingPointManager* points = project->GetCountingPointManager()) {
    for (const CountingPointManager::ColorPoint& point : points->GetCountPointList()) {
      const glm::vec3& q = point.position;
      if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) continue;
      nodes.push_back({double(q.x), double(q.y), double(q.z)});
    }
  }
  // Set before the thread starts: it may finish at once, and a later write here would overwrite
  // its result and its done flag. It also lets the next frame show progress while the thread still
  // waits for the lock.
  m_helperGraphCalculating = true;
  m_helperConnectionsFound = 0;
  m_helperThreadDone = false;
  m_helperThread = Platform::StartThread("helper graph", [this, manager, nodes = std::move(nodes)]() mutable {
    CalculateHelperGraph(manager, std::move(nodes));
  });
  // The thread could not be started. The flags go back to idle and m_helperGraphStarted stays
  // false, so the next change to Link tries again.
  if (!m_helperThread.joinable()) {
    m_helperGraphCalculating = false;
    m_helperThreadDone = true;
    return;
  }
  manager->SetVisualizeHelperGraph(true);
  manager->SetVisualizeAllHelperGraphEdges(true);
  m_helperGraphStarted = true;
  // Enabled again by the frame update once the thread has ended.
  m_helperControlsOff = true;
  if (SWCToolMenuHandler* menu = Menu()) menu->SetHelperControlsEnabled(false);
}

void SWCToolLogic::CalculateHelperGraph(SWCManager* manager, std::vector<std::vector<double>> nodes) {
  {
    // Held for the whole calculation, which is what makes SetMode refuse in the meantime. When
    // SetMode itself started this thread, the lock is obtained only after it has returned.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_helperGraphCalculating = true;
    m_helperConnectionsFound = 0;
    manager->SetHelperNodes(nodes);
    const int64_t found = manager->RecalculateHelperGraph();
    // Stored before the calculating flag is cleared: ReportHelperGraph reads the count once that
    // flag is false and would otherwise find 0 and report nothing yet.
    m_helperConnectionsFound = found;
    m_helperGraphCalculating = false;
  }
  // Set after the lock is released, so whoever sees it can join this thread without a wait for the
  // lock, and a change of mode is no longer refused on its account.
  m_helperThreadDone = true;
}

void SWCToolLogic::ResetLinking() {
  // Lets the next change to Link take the counting points anew and compute a fresh graph.
  m_helperGraphStarted = false;
  SetMode(Idle);
  if (VoxelProject* project = Project()) {
    if (SWCManager* manager = project->GetSWCManager()) {
      manager->ClearHelperGraph();
      manager->SetVisualizeAllHelperGraphEdges(false);
    }
  }
}

void SWCToolLogic::ReportHelperGraph(SWCManager& manager) {
  HUD* hud = GetTool()->GetCore()->GetHUD();
  if (m_helperGraphCalculating) {
    if (!hud) return;
    hud->ShowProgressBar();
    m_progressShown = true;
    const int64_t count = manager.GetHelperNodeCount();
    // A fraction from 0 to 1: 30 of 120 nodes give 0.25. The test before it avoids dividing by 0
    // while the manager has no nodes yet.
    if (count > 0) hud->SetProgress(float(manager.GetNumberOfNodesCalculated()) / float(count));
    return;
  }
  // Also when no connection was found: the bar does not stay behind.
  if (m_progressShown && hud) hud->HideProgressBar();
  m_progressShown = false;
  // Reading and zeroing in one step makes the message and the pulse appear once per calculation,
  // although this runs each frame that DrawAids gets this far.
  const int64_t connections = m_helperConnectionsFound.exchange(0);
  if (connections == 0) return;
  if (hud) {
    hud->ShowFadingMessage("Calculation complete. Found " + std::to_string(connections) + " connections between " +
                               std::to_string(manager.GetHelperNodeCount()) + " nodes.",
                           5000, 0.00016f);
  }
  if (const QX::VR::IControllerPtr& controller = GetTool()->GetController())
    controller->TriggerHaptic(kLinkPulse, 0);
}

void SWCToolLogic::PressInLink(SWCManager&) {
  if (!std::isfinite(m_radius) || m_hoveredNode == -1) return;
  if (const QX::VR::IControllerPtr& controller = GetTool()->GetController())
    controller->TriggerHaptic(kLinkPulse, 0);
  m_currentNode = m_hoveredNode;
  // The path starts as a list holding just this node; ReleaseInPath appends the next ones.
  m_linkNodes.assign(1, m_hoveredNode);
  SetMode(Path);
  // Set after SetMode, which clears the start node. DrawAids highlights it for as long as the path
  // lasts.
  m_linkStartNode = m_hoveredNode;
  m_linkStartPosition = m_hoveredPosition;
}

// Each release in Path extends the path or ends it. Say the press was on node 4: the list is {4},
// and releasing on 4 changes nothing. A release on 9 makes it {4, 9} and computes the path;
// another on 9 finds it listed and accepts the trace. A release away from any node accepts as
// well.
void SWCToolLogic::ReleaseInPath(SWCManager& manager) {
  if (m_hoveredNode == -1) {
    manager.TempTracingToSWC(m_nodeType);
    SetMode(Link);
    return;
  }
  if (const QX::VR::IControllerPtr& controller = GetTool()->GetController())
    controller->TriggerHaptic(kLinkPulse, 0);
  m_currentNode = m_hoveredNode;
  if (std::find(m_linkNodes.begin(), m_linkNodes.end(), m_hoveredNode) == m_linkNodes.end()) {
    m_linkNodes.push_back(m_hoveredNode);
    if (m_linkNodes.size() >= 2) manager.ComputeShortestPath(m_linkNodes, false);
  } else if (m_linkNodes.size() > 1) {
    manager.TempTracingToSWC(m_nodeType);
    SetMode(Link);
  }
}

// Shows the path as it would be with the hovered node added, without changing m_linkNodes. The
// search runs on the task pool, so each call first makes older previews stale and then queues at
// most one of its own.
void SWCToolLogic::StartPathPreview(SWCManager& manager) {
  if (!std::isfinite(m_radius)) return;
  // Older previews may still run: from here on none of them stores. The
  // clear takes the manager's lock, so one that was storing has finished.
  const uint64_t generation = m_previewGeneration->fetch_add(1) + 1;
  manager.ClearOnTheFlyTrace();
  m_pathNotFound = false;
  if (m_hoveredNode == -1) return;
  m_currentNode = m_hoveredNode;
  // A node already on the path gets no preview: a release there would end the trace, not extend
  // it.
  if (m_linkNodes.empty() ||
      std::find(m_linkNodes.begin(), m_linkNodes.end(), m_hoveredNode) != m_linkNodes.end())
    return;
  // The task works on its own copy, as a release or an undo may change m_linkNodes while it runs.
  auto nodes = std::make_shared<std::vector<int64_t>>(m_linkNodes);
  nodes->push_back(m_hoveredNode);

  // The token counts the preview as running until its work ends or the
  // pool drops it unrun; the destructor waits for every token.
  struct Token {
    explicit Token(std::shared_ptr<PreviewTracker> tracker) : tracker(std::move(tracker)) {
      // The constructor's parameter has the same name and has been moved from, so this-> is needed
      // to reach the member.
      std::lock_guard<std::mutex> lock(this->tracker->mutex);
      ++this->tracker->running;
    }
    ~Token() {
      std::lock_guard<std::mutex> lock(tracker->mutex);
      // Notified under the mutex, so a waiter goes on only after this destructor has released it.
      // The token's own share keeps the tracker alive until then, even if the tool's share is
      // gone.
      if (--tracker->running == 0) tracker->done.notify_all();
    }
    std::shared_ptr<PreviewTracker> tracker;
  };
  // Made before the task is queued, so a preview still waiting in the pool is counted as well.
  auto token = std::make_shared<Token>(m_previews);
  std::shared_ptr<std::atomic<uint64_t>> latest = m_previewGeneration;
  std::atomic<bool>* notFound = &m_pathNotFound;  // lives while a token does
  SWCManager* target = &manager;
  TaskManager::GetInstance()->AddTask(new TaskManager::Task(
      [token, latest, generation, nodes, notFound, target](std::function<void()>&) mutable {
        // A task that was overtaken while queued ends here without computing a path.
        if (latest->load() == generation) {
          target->ComputeShortestPath(*nodes, true, [&](bool found) {
            // Asked again because the hover may have changed during the search. A stale result is
            // refused and leaves m_pathNotFound to the newer preview.
            if (latest->load() != generation) return false;
            *notFound = !(found || target->GetIsDirectLinkingEnabled());
            return true;
          });
        }
        // Ends the count here instead of when the pool destroys the task. After it the tool may be
        // gone, so notFound must not be used below.
        token.reset();
      }));
}

void SWCToolLogic::DeleteCurrentTrace() {
  if (VoxelProject* project = Project()) {
    if (SWCManager* manager = project->GetSWCManager()) manager->ClearTempTrace();
  }
  SetMode(Link);
}

void SWCToolLogic::AcceptCurrentTrace() {
  if (VoxelProject* project = Project()) {
    if (SWCManager* manager = project->GetSWCManager()) manager->TempTracingToSWC(m_nodeType);
  }
  SetMode(Link);
}

void SWCToolLogic::UndoTraceStep() {
  VoxelProject* project = Project();
  SWCManager* manager = project ? project->GetSWCManager() : nullptr;
  if (!manager) return;
  manager->UndoTempTrace();
  // Removed along with the manager's last step, so the list stays in line with the trace and the
  // node can be chosen again.
  if (!m_linkNodes.empty()) m_linkNodes.pop_back();
  if (manager->IsTempTraceEmpty()) SetMode(Link);
}

void SWCToolLogic::ToggleDirectLinking() {
  VoxelProject* project = Project();
  SWCManager* manager = project ? project->GetSWCManager() : nullptr;
  if (!manager) return;
  const bool direct = !manager->GetIsDirectLinkingEnabled();
  manager->SetIsDirectLinkingEnabled(direct);
  if (RadialMenuComponent* radial = GetTool()->GetRadialMenu()) {
    // The button shows what the next press will do, so the crossed arrow appears while direct
    // linking is on. The callback set by SetMode still fits and is left as it is.
    radial->SetButtonIcon(0, direct ? m_arrowXIcon : m_arrowIcon);
    radial->SetButtonLabel(0, direct ? "Disable Direct Linking" : "Enable Direct Linking");
  }
}

void SWCToolLogic::ToggleGraphEdges() {
  VoxelProject* project = Project();
  SWCManager* manager = project ? project->GetSWCManager() : nullptr;
  const bool all = manager ? !manager->GetVisualizeAllHelperGraphEdges() : false;
  if (manager) manager->SetVisualizeAllHelperGraphEdges(all);
  if (RadialMenuComponent* radial = GetTool()->GetRadialMenu()) {
    radial->SetButtonIcon(0, all ? m_hideIcon : m_showIcon);
    radial->SetButtonLabel(0, all ? "Hide Graph" : "Show Graph");
  }
}

// ---- Aids and assisted placement ----

void SWCToolLogic::DrawAids(VoxelProject& project, SWCManager& manager, const glm::vec3& c) {
  Core* core = GetTool()->GetCore();
  // Keeps the aids out of captured frames. Patch analysis and the progress report below are
  // skipped with them.
  if (const KeyFrameManager* keyFrames = core->GetKeyFrameManager(); keyFrames && keyFrames->GetIsCapturing())
    return;
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  if (!renderer) return;
  // Serves when the core has no shared one, so DrawCrossMarker can take a reference in either
  // case.
  UserGeometrySync unshared;
  UserGeometrySync& sync = core->GetUserGeometrySync() ? *core->GetUserGeometrySync() : unshared;
  const glm::mat4 toWorld = project.GetTransformation()->GetCorrectedTransform();
  const float scale = StoredRadiusScale(project, manager);

  const bool helper = m_mode == Link || m_mode == Path;
  const auto highlight = [&](int64_t id, const glm::vec3& helperPosition) {
    glm::vec3 at = helperPosition;
    float radius = 1.0f;  // helper nodes are spheres of radius 1
    if (!helper) {
      const glm::vec4 v = manager.GetVertex(id);
      at = glm::vec3(v.y, v.z, v.w);
      radius = v.x;
    }
    // Drawn at twice the node's radius, but at least 0.002 so that thin nodes stay visible. With a
    // scale of 0.01, a radius of 0.5 gives 0.01, while 0.05 gives 0.001 and is raised.
    renderer->AddVertex(Apply(toWorld, at), std::max(0.002f, 2.0f * radius * scale), kHighlightColor);
    renderer->CommitSWCSpheres();
  };
  if (m_hoveredNode != -1) highlight(m_hoveredNode, m_hoveredPosition);
  if (m_linkStartNode != -1) highlight(m_linkStartNode, m_linkStartPosition);

  const glm::ivec4 cursorColor = m_touchpadTouched ? kCursorTouchedColor : kCursorColor;
  const glm::vec3 cursor = Apply(toWorld, c);
  const int channel = AssistedChannel();
  switch (m_mode) {
    case Delete:
      DrawCrossMarker(*renderer, sync, cursor, 0.01f, 0.001f, kDeleteColor);
      break;
    case Draw: {
      const glm::vec4 from = manager.GetVertex(m_currentNode);
      renderer->AddVertex(Apply(toWorld, glm::vec3(from.y, from.z, from.w)), 0.001f, cursorColor);
      // The analysis runs further down, after the fall through to Idle, so with assistance the
      // line ends at the point found in an earlier frame.
      renderer->AddVertex(Apply(toWorld, channel != 0 ? m_assistedPoint : c), 0.001f, cursorColor);
      renderer->CommitLineStrip();
      [[fallthrough]];
    }
    case Idle:
      if (channel != 0) {
        // Reached from Idle and Draw, the modes in which a press can insert a node. It replaces
        // m_radius and m_assistedPoint for that press.
        RunPatchAnalysis(project, c, channel);
      } else {
        DrawCursor(project, c, cursorColor);
      }
      break;
    case EditType: {
      renderer->AddVertex(cursor, 0.01f, GetPaletteColorIntRGBA(m_nodeType));
      renderer->CommitSWCSpheres();
      break;
    }
    case Sholl:
      if (!QX::VR::IController::IsPressed(GetTool()->GetController(), kTrigger)) {
        renderer->AddVertex(cursor, 0.0025f, kShollColor);
        renderer->CommitSWCSpheres();
      }
      break;
    case Link:
      DrawCrossMarker(*renderer, sync, cursor, 0.01f, 0.001f, kLinkColor);
      break;
    case Path:
      if (m_pathNotFound) {
        if (HUD* hud = core->GetHUD()) hud->ShowFadingMessage("Path not found", 200, 0.0001f);
      }
      DrawCrossMarker(*renderer, sync, cursor, 0.01f, 0.001f, kPathColor);
      break;
    default:
      break;
  }
  ReportHelperGraph(manager);
}

void SWCToolLogic::DrawCursor(VoxelProject& project, const glm::vec3& c, const glm::ivec4& color) {
  Core* core = GetTool()->GetCore();
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  const glm::mat4 toWorld = project.GetTransformation()->GetCorrectedTransform();
  // Only the position is transformed: m_radius is already in world units.
  renderer->AddVertex(Apply(toWorld, c), m_radius, color);
  if (UserGeometrySync* sync = core->GetUserGeometrySync()) sync->RecordSpheres();
  if (ConfigManager::GetVariable<bool>("cylinderPreviewSWC")) {
    // A short stub along the controller's up axis. Only the rotation carries
    // the offset: the world's translation belongs to the tip already.
    const QX::VR::IControllerPtr& controller = GetTool()->GetController();
    glm::vec3 up(0.0f, 0.01f, 0.0f);
    if (controller) {
      const QX::VRWorldTransform* world = core->GetVRWorldTransform();
      const glm::mat4 rotation = world ? world->RotateMatrix(controller->m_orientation) : controller->m_orientation;
      up = Direction(rotation, up);
    }
    renderer->AddVertex(GetControllerTipPosition(controller) + up, m_radius, color);
    renderer->CommitCylinderStrip();
  } else {
    renderer->CommitSWCSpheres();
  }
}

void SWCToolLogic::PlaceAssisted(const glm::vec3& c, const glm::mat4& frame, float side, const glm::mat4& toWorld,
                                 int cx, int cy, float d, glm::vec3& point, float& radius) {
  const float n = float(kPatchPixels);
  // The column runs across the patch from -0.5 to 0.5 and the row ahead from the tip. Pixel (256,
  // 256) gives (0, 0, -0.5), half a side straight ahead; pixel (0, 0) is the near corner on the
  // negative x side.
  point = c + side * Direction(frame, glm::vec3(float(cx) / n - 0.5f, 0.0f, -float(cy) / n));
  // Takes the width as a fraction of the side through both matrices and averages the axes as a
  // root mean square. If they cancel to a plain rotation, 64 pixels on a side of 0.08 give 0.08 *
  // 64 / 512 = 0.01. A width that is not finite carries through to the radius.
  const glm::vec3 s = Direction(toWorld * frame, glm::vec3(d / n));
  radius = std::sqrt(((side * s.x) * (side * s.x) + (side * s.y) * (side * s.y) + (side * s.z) * (side * s.z)) / 3.0f);
}

void SWCToolLogic::RunPatchAnalysis(VoxelProject& project, const glm::vec3& c, int channel) {
  // Until an analysis succeeds this frame, nothing may be placed: the point
  // would be a stale one.
  m_radius = std::numeric_limits<float>::quiet_NaN();
  const float patchSize = ConfigManager::GetVariable<float>(IsRightHand() ? "patchSizeR" : "patchSizeL");
  const float a = patchSize / 2.0f;
  // Written as a negation so that a side that is not a number is refused along with 0 and negative
  // ones.
  if (!(a > 0.0f) || !std::isfinite(a)) return;
  if (!m_patchFramebuffer || !Platform::HasCurrentGLContext()) return;
  Core* core = GetTool()->GetCore();
  const QX::VR::IControllerPtr& controller = GetTool()->GetController();
  const glm::mat4 frame = GetControllerFrame(controller);
  const glm::mat4 toWorld = project.GetTransformation()->GetCorrectedTransform();
  const glm::vec3 x(frame[0]);
  const glm::vec3 z(frame[2]);

  DataSliceRenderer* slices = project.GetDataSliceRenderer();
  if (slices) {
    slices->AddVertex(Apply(toWorld, c - 0.5f * a * x), 0.0f, kCornerColor);
    slices->AddVertex(Apply(toWorld, c + 0.5f * a * x), 0.0f, kCornerColor);
    slices->AddVertex(Apply(toWorld, c - 0.5f * a * x - a * z), 0.0f, kCornerColor);
  }
  const auto at = [&](const glm::vec3& v) { return Apply(toWorld, c + a * Direction(frame, v)); };
  // Centre, middle of the far edge, middle of the right edge and a point just off the plane, in
  // world space. The matrix below takes its columns from the steps between them, so x = 1 is the
  // right edge, y = 1 the far edge and the origin the patch's centre.
  const glm::vec3 o = at({0.0f, 0.0f, -0.5f});
  const glm::vec3 e = at({0.0f, 0.0f, -1.0f});
  const glm::vec3 r = at({0.5f, 0.0f, -0.5f});
  const glm::vec3 t = at({0.0f, 0.01f, -0.5f});
  const glm::mat4 slice(glm::vec4(r - o, 0.0f), glm::vec4(e - o, 0.0f), glm::vec4(t - o, 0.0f), glm::vec4(o, 1.0f));
  // A flattened slice has no inverse to render with. Returning here leaves the radius not a
  // number, so no new node is placed.
  if (!std::isfinite(glm::determinant(slice)) || glm::determinant(slice) == 0.0f) return;

  GLint drawBinding = 0, readBinding = 0;
  // Rendering the slice and copying it change the framebuffer bindings, which the rest of the
  // frame still relies on.
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawBinding);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readBinding);
  QX::FBO* image = project.GetOctree()->RenderSlice(glm::inverse(slice), glm::mat4(1.0f), true);
  if (image) {
    image->BindForReading();
    m_patchFramebuffer->BindForDrawing();
    glBlitFramebuffer(0, 0, kPatchPixels, kPatchPixels, 0, 0, kPatchPixels, kPatchPixels, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
  }
  // Restored before the test for a missing image, so both outcomes leave the bindings as they were
  // found.
  glBindFramebuffer(GL_FRAMEBUFFER, GLuint(drawBinding));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readBinding));
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(drawBinding));
  if (!image) return;
  const std::shared_ptr<QX::Texture> texture = m_patchFramebuffer->GetColorTexture();
  if (slices) {
    slices->SetTexture(texture);
    slices->CommitSlices();
  }
  if (!texture) return;

  GLint boundTexture = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundTexture);
  glBindTexture(GL_TEXTURE_2D, texture->GetName());
  GLint width = 0, height = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  if (width <= 0 || height <= 0 || width > kMaxReadBack || height > kMaxReadBack) {
    glBindTexture(GL_TEXTURE_2D, GLuint(boundTexture));
    return;
  }
  GLenum component = GL_RED;  // channel 1 and any number outside 1 to 4
  if (channel == 2) component = GL_GREEN;
  if (channel == 3) component = GL_BLUE;
  if (channel == 4) component = GL_ALPHA;
  // Shared by every instance; main thread only.
  static std::vector<uint8_t> readBack;
  // One byte per pixel, with each row rounded up to a multiple of 4: 510 gives 512, 512 stays and
  // 513 gives 516. It has to agree with the pack alignment set below, or GL would write rows at
  // other offsets than the analysis reads, possibly beyond the buffer.
  const size_t stride = (size_t(width) + 3) / 4 * 4;
  readBack.resize(stride * size_t(height));
  GLint packAlignment = 4;
  glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTexImage(GL_TEXTURE_2D, 0, component, GL_UNSIGNED_BYTE, readBack.data());
  glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);
  glBindTexture(GL_TEXTURE_2D, GLuint(boundTexture));

  const TracingPatch patch = AnalyseTracingPatch(readBack.data(), width, height, stride);
  // Fills in the point and radius a press will store. A black patch answers its centre and 5
  // pixels, so it still gets a marker. If no ring has a median, the width is not a number and
  // neither is m_radius, which blocks placing.
  PlaceAssisted(c, frame, a, toWorld, patch.cx, patch.cy, patch.d, m_assistedPoint, m_radius);
  if (!std::isfinite(m_radius)) return;  // a sphere without a size
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  renderer->AddVertex(Apply(toWorld, m_assistedPoint), m_radius, kAssistedColor);
  renderer->CommitSWCSpheres();
}
