#include "toolchain/components/swctool/swctoollogic.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/swcmanager/hocconversion.h"
#include "foundation/swcmanager/swcmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "platform/glcontext.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/components/swctool/swctoolscene.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"

namespace {

constexpr int kGrip = QX::VR::IController::Grip;
constexpr int kTrigger = QX::VR::IController::Trigger;
constexpr int kTouchpad = QX::VR::IController::Touchpad;
constexpr float kStepsPerWorldUnit = 333.33334f;  // 1 / kRadiusStep
constexpr float kLinkPulse = 1.0f;
constexpr float kLabelVertexSize = 0.00025f;
constexpr int kLabelDpi = 92;

// The trace transform's length along the diagonal: how much it scales radii.
float TraceScale(const SWCManager& manager) {
  const float c = 0.57735026f;
  return glm::length(glm::vec3(manager.GetTransform() * glm::vec4(c, c, c, 0.0f)));
}

}  // namespace

SWCToolLogic::SWCToolLogic(Tool* tool) : ToolComponent(tool), m_nodeType(FirstSWCType()) {}

SWCToolLogic::~SWCToolLogic() = default;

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

SWCToolScene* SWCToolLogic::Scene() const {
  return GetTool() ? dynamic_cast<SWCToolScene*>(GetTool()->GetScene()) : nullptr;
}

bool SWCToolLogic::IsRightHand() const { return GetTool() && GetTool()->IsRight(); }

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
  if (RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr)
    radial->SetButtonLabel(4, "Cancel");
  SetMode(Idle);
}

void SWCToolLogic::SetBasicButtons() {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  // Button 2 is the linking switch, which comes with the linking modes.
  radial->SetButtonIcon(2, m_blankIcon);
  radial->SetButtonCallback(2, RadialMenuComponent::Select, {});
  radial->SetButtonLabel(2, "");
  radial->SetButtonIcon(3, m_checkMarkIcon);
  radial->SetButtonCallback(3, RadialMenuComponent::Select, [this] { FinishCurrentSegment(); });
  radial->SetButtonLabel(3, "Finish Current Segment");
  radial->SetButtonIcon(0, m_hideIcon);
  radial->SetButtonCallback(0, RadialMenuComponent::Select, [this] { ToggleShowSWCs(); });
  radial->SetButtonLabel(0, "Hide SWCs");
}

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
  if (mode == Hidden) {
    blank(2);
    blank(3);
    blank(1);
    if (radial) {
      radial->SetButtonIcon(0, m_showIcon);
      radial->SetButtonCallback(0, RadialMenuComponent::Select, [this] { ToggleShowSWCs(); });
      radial->SetButtonLabel(0, "Show SWCs");
    }
  } else if (mode == Delete) {
    FinishCurrentSegment();
    blank(2);
    blank(3);
    blank(0);
  } else {
    SetBasicButtons();
    m_linkingMode = false;
  }
  m_linkStartNode = -1;
  m_previousMode = m_mode;
  m_mode = mode;
}

bool SWCToolLogic::OnTouch(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button == kTouchpad) m_touchpadTouched = true;
  return false;
}

bool SWCToolLogic::OnUntouch(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button == kTouchpad) m_touchpadTouched = false;
  return false;
}

void SWCToolLogic::AdoptNodeRadius(const VoxelProject& project, SWCManager& manager) {
  if (ConfigManager::GetVariable<bool>(IsRightHand() ? "lockRadiusR" : "lockRadiusL")) return;
  SWCToolScene* scene = Scene();
  if (!scene) return;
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
  const glm::vec3 p = GetControllerTipPositionInProject(controller ? controller : GetTool()->GetController());
  const float stored = m_radius / StoredRadiusScale(*project, *manager);
  switch (m_mode) {
    case Idle:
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
  }
  return true;
}

void SWCToolLogic::UpdateHover(const VoxelProject& project, SWCManager& manager, const glm::vec3& query) {
  const bool fromTrace = m_mode != Link && m_mode != Path;
  const SWCManager::NearestPoint n = manager.GetNearestPoint(query, fromTrace);
  // An empty manager still answers (id 0 at the origin): only a node that
  // exists can be hovered.
  static const glm::vec4 kNoVertex(0.000001f, 0.0f, 0.0f, 0.0f);
  const bool candidate = fromTrace ? manager.GetVertex(n.id) != kNoVertex : manager.GetHelperNodeCount() > 0;
  const float projectScale = project.GetTransformation()->GetScale();
  const double gap = (double(glm::length(n.position - query)) - double(n.radius)) * double(projectScale);
  if (!candidate || !(gap < double(kHoverDistance)) || m_touchpadTouched) {
    if (m_hoveredNode != -1) manager.ClearOnTheFlyTrace();
    m_hoveredNode = -1;
    manager.SetHoveredNode(false, glm::vec3(0.0f));
    return;
  }
  m_hoveredNode = n.id;
  manager.SetHoveredNode(true, n.position);
  if (m_mode == Link && n.id != m_previousHoveredNode) {
    if (const QX::VR::IControllerPtr& controller = GetTool()->GetController())
      controller->TriggerHaptic(kLinkPulse, 0);
  }
}

void SWCToolLogic::Update(float dt) {
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  const bool grip = QX::VR::IController::IsPressed(controller, kGrip);
  if (grip && m_mode != Delete) {
    SetMode(Delete);
  } else if (!grip && m_mode == Delete) {
    SetMode(TracingMode(m_previousMode));
  }
  if (m_triggerHeld) m_triggerTime += dt;

  VoxelProject* project = Project();
  SWCManager* manager = project ? project->GetSWCManager() : nullptr;
  if (!project || !manager || !project->GetTransformation()) return;
  if (const SWCToolScene* scene = Scene()) m_radius = float(scene->GetRadiusStep()) * kRadiusStep;

  const glm::vec3 c = GetControllerTipPositionInProject(controller);
  UpdateHover(*project, *manager, c);

  switch (m_mode) {
    case Idle:
      if (!m_triggerHeld && m_hoveredNode != -1) SetMode(Hover);
      break;
    case Hover:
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
    default:
      break;
  }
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
  const glm::ivec2 size = engine.MeasureText(text, glm::ivec4(255), style);
  std::shared_ptr<QX::Texture> texture =
      labels->GetTexture(text, glm::vec4(255.0f), glm::vec4(0.0f), style, size, true);
  engine.SetDPI(dpi.x, dpi.y);
  if (!texture) return;
  renderer->AddVertex(cursor, kLabelVertexSize, glm::ivec4(0, 0, 0, 255));
  renderer->SetTexture(std::move(texture), size, size / 2);
  renderer->CommitBillboards();
}

glm::mat4 SWCToolLogic::GetControllerFrame(const QX::VR::IControllerPtr& controller) const {
  VoxelProject* project = Project();
  if (!controller || !project || !project->GetTransformation()) return glm::mat4(1.0f);
  const QX::VRWorldTransform* world = GetTool()->GetCore()->GetVRWorldTransform();
  const glm::mat4 rotation = world ? world->RotateMatrix(controller->m_orientation) : controller->m_orientation;
  return project->GetTransformation()->GetInverseCorrectedTransform() * rotation;
}

glm::vec4 SWCToolLogic::CutPlaneFor(const VoxelProject& project) const {
  const QX::VR::IControllerPtr& controller = GetTool()->GetController();
  const ITransformation* t = project.GetTransformation();
  if (!controller || !t) return glm::vec4(0.0f);
  const QX::VRWorldTransform* world = GetTool()->GetCore()->GetVRWorldTransform();
  const glm::mat4 r = world ? world->RotateMatrix(controller->m_orientation) : controller->m_orientation;
  const glm::vec3 n = -glm::vec3(r[1]);  // the controller's down axis
  const glm::vec3 p = world ? world->ToWorld(controller->m_position) : controller->m_position;
  const glm::vec3 q(t->GetInverseCorrectedTransform() * glm::vec4(p, 1.0f));
  const glm::vec3 m = glm::normalize(glm::vec3(t->GetInverseTransform() * glm::vec4(n, 0.0f)) * t->GetAxisCorrection());
  return glm::vec4(m, -glm::dot(m, q));
}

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
  manager->SetShowSWC(!shown);
  if (core->HasBoundProject()) {
    if (SWCManager* bound = core->GetAttachedProject()->GetSWCManager()) bound->SetShowSWC(!shown);
  }
  if (shown) {
    SetMode(Hidden);
  } else {
    SetMode(m_linkingMode ? Link : Idle);
  }
  m_currentNode = -1;
}

void SWCToolLogic::FinishCurrentSegment() {
  if (VoxelProject* project = Project()) {
    if (SWCManager* manager = project->GetSWCManager()) manager->SetShollRadius(0.0f);
  }
  m_currentNode = -1;
  // Set directly: Hover's radial layout is that of the modes this runs from.
  if (m_mode < EditType || m_mode > Link) m_mode = Hover;
}
