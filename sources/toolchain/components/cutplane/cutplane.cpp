/*
 * Cuts the volume with a plane or a slab that follows the controller while the trigger is held.
 * Button events only set a flag; Update reads the controller pose, draws the blade, turns the pose
 * into a world-space cut point and direction, and passes on to the plane or slab step, which
 * converts them into each project's own space. The patch and the outlines build on that result, so
 * they come after the cut. Settings live in the configuration under per-hand keys.
 */
#include "toolchain/components/cutplane/cutplane.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/cutplanemanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/components/cutplane/cutplanetoolmenuhandler.h"
#include "toolchain/components/cutplane/cutplanetoolscene.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/tool.h"
#include "vrscene/vrselector.h"

namespace {

constexpr float kBladeSide = 0.15f;
constexpr float kBladeLength = 0.15f;
constexpr float kPatchGap = 0.02f;
constexpr float kDashLength = 0.05f;
constexpr float kDashSize = 0.003f;
constexpr float kHapticPulse = 2.0f;
constexpr char kBladeTexture[] = "CutplaneBlades.pvr";

glm::mat4 RotationX(float degrees) {
  return glm::rotate(glm::mat4(1.0f), glm::radians(degrees), glm::vec3(1.0f, 0.0f, 0.0f));
}

glm::vec3 Column(const glm::mat4& m, int i) { return glm::vec3(m[i]); }

bool GetHandBool(const char* base, bool right) {
  return ConfigManager::GetVariable<bool>(CutPlane::HandKey(base, right).c_str());
}

float GetHandFloat(const char* base, bool right) {
  return ConfigManager::GetVariable<float>(CutPlane::HandKey(base, right).c_str());
}

// Labels and icons name what a press will do, not the present state: with the patch shown the
// label offers to hide it.
const char* PatchLabel(bool on) { return on ? "Hide Raw Data Patch" : "Show Raw Data Patch"; }
const char* SlabLabel(bool on) { return on ? "Use Plane Cuts" : "Use Slab Clipping"; }

}  // namespace

std::size_t CutPlane::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

CutPlane::CutPlane(Tool* tool) : ToolComponent(tool) {}

CutPlane::~CutPlane() = default;

std::string CutPlane::HandKey(const char* base, bool right) { return std::string(base) + (right ? "R" : "L"); }

CutPlaneToolMenuHandler* CutPlane::Menu() const {
  return GetTool() ? dynamic_cast<CutPlaneToolMenuHandler*>(GetTool()->GetMenuHandler()) : nullptr;
}

CutPlaneToolScene* CutPlane::Scene() const {
  return GetTool() ? dynamic_cast<CutPlaneToolScene*>(GetTool()->GetScene()) : nullptr;
}

bool CutPlane::IsRightHand() const {
  const Tool* tool = GetTool();
  if (!tool) return false;
  // A connected controller decides the hand; the tool's own setting counts only while there is
  // none.
  return tool->GetController() ? tool->GetController()->m_isRight : tool->IsRight();
}

bool CutPlane::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button != QX::VR::IController::Trigger) return false;
  m_triggerHeld = true;
  return true;
}

bool CutPlane::OnRelease(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button != QX::VR::IController::Trigger) return false;
  m_triggerHeld = false;
  return true;
}

void CutPlane::Initialise(const pugi::xml_node&) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_lockCutIcon = textures.GetTexture("Cutplane_LockCut.pvr", true);
  m_resetCutIcon = textures.GetTexture("Cutplane_ResetCut.pvr", true);
  m_slabOnIcon = textures.GetTexture("Cutplane_SlabON.pvr", true);
  m_slabOffIcon = textures.GetTexture("Cutplane_SlabOFF.pvr", true);
  m_patchOnIcon = textures.GetTexture("Cutplane_PatchON.pvr", true);
  m_patchOffIcon = textures.GetTexture("Cutplane_PatchOFF.pvr", true);

  if (RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr) {
    const bool right = GetTool()->IsRight();
    const bool patch = GetHandBool("showPatch", right);
    const bool slab = GetHandBool("useSlabClipping", right);
    radial->SetButtonLabel(4, "Cancel");
    radial->SetButtonIcon(0, m_lockCutIcon);
    // The callbacks capture this, so the component has to outlive them in the radial menu.
    radial->SetButtonCallback(0, RadialMenuComponent::Select, [this] { NextCutPlane(); });
    radial->SetButtonLabel(0, "Next Cutplane");
    radial->SetButtonIcon(1, patch ? m_patchOffIcon : m_patchOnIcon);
    radial->SetButtonCallback(1, RadialMenuComponent::Select, [this] { ToggleRawDataPatch(); });
    radial->SetButtonLabel(1, PatchLabel(patch));
    radial->SetButtonIcon(2, m_resetCutIcon);
    radial->SetButtonCallback(2, RadialMenuComponent::Select, [this] { ResetCuts(); });
    radial->SetButtonLabel(2, "Reset Cuts");
    radial->SetButtonIcon(3, slab ? m_slabOffIcon : m_slabOnIcon);
    radial->SetButtonCallback(3, RadialMenuComponent::Select, [this] { ToggleSlabClipping(); });
    radial->SetButtonLabel(3, SlabLabel(slab));
  }
  m_showAllPlanes = ConfigManager::GetVariable<bool>("showAllPlanes");
}

void CutPlane::SetSlabButtonState(bool on) {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  radial->SetButtonIcon(3, on ? m_slabOffIcon : m_slabOnIcon);
  radial->SetButtonLabel(3, SlabLabel(on));
}

// Turns two dial positions into one step of 1, -1 or 0, whatever the distance between them. The
// wrap is tested first: with 8 detents 7 to 0 is a step forward and 0 to 7 a step back, where a
// plain comparison would give the opposite sign.
int CutPlane::DetentStep(int previous, int current, int detentCount) {
  const int last = detentCount - 1;
  if (previous == last && current == 0) return 1;
  if (previous == 0 && current == last) return -1;
  if (previous < current) return 1;
  if (current < previous) return -1;
  return 0;
}

// A forward step narrows the slab and a backward one widens it. The width has to exceed kSlabStep
// before it is reduced, so narrowing stops above zero.
float CutPlane::SteppedSlabWidth(float width, int step) {
  if (step > 0 && width > kSlabStep) return width - kSlabStep;
  if (step < 0 && width < kMaxSlabWidth) return width + kSlabStep;
  return width;
}

void CutPlane::UpdateSlabWidthFromDial() {
  Tool* tool = GetTool();
  const CutPlaneToolScene* scene = Scene();
  if (!scene) return;
  const int step = DetentStep(scene->GetPreviousDetent(), scene->GetCurrentDetent(), CutPlaneToolScene::kDetentCount);
  if (step == 0) return;
  const bool right = IsRightHand();
  const std::string key = HandKey("slabWidth", right);
  const float width = ConfigManager::GetVariable<float>(key.c_str());
  const float stepped = SteppedSlabWidth(width, step);
  if (stepped != width) ConfigManager::SetVariable(key.c_str(), stepped);
  if (auto* menu = Menu()) menu->SetSlabWidthSlider(stepped);
  // Before the first cut of a hold there is no plane to re-apply.
  if (m_triggerHeld && m_cutDirection != glm::vec3(0.0f)) ApplySlab();
  if (SwipeControlComponent* swipe = tool->GetSwipeControl()) swipe->SuppressCurrentMode();
}

void CutPlane::Update(float) {
  Tool* tool = GetTool();
  Core* core = tool ? tool->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (!project) return;
  const QX::VR::IControllerPtr& controller = tool->GetController();

  // A release missed while the headset view was away.
  const VRSelector* selector = core->GetVRSelector();
  if (selector && selector->ShouldUseVirtualDisplay() && controller && m_triggerHeld) {
    const std::vector<int>& buttons = controller->GetButtons();
    if (buttons.size() > size_t(QX::VR::IController::Trigger) && buttons[QX::VR::IController::Trigger] < 2)
      m_triggerHeld = false;
  }

  UpdateSlabWidthFromDial();

  glm::vec3 p(0.0f);
  glm::mat4 o(1.0f);
  if (controller) {
    const std::shared_ptr<QX::VR> vr = selector ? selector->GetVR() : nullptr;
    if (vr && vr->GetHardwareType() == QX::VR::Oculus) {
      p = controller->m_position;
      o = controller->m_orientation;
    } else {
      p = controller->GetTipPosition();
      o = controller->GetTransform();
    }
    // Clears the translation so that o is a rotation alone and only p carries the position.
    o[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  }
  const bool right = IsRightHand();
  const float angle = ConfigManager::GetVariable<float>("cutplaneAngleOffset");
  // Drawn before p and o are changed below, since DrawBlades applies the tip offset and the tilt
  // itself.
  DrawBlades(angle, o, p, right);

  if (m_triggerHeld) {
    // The shift runs along the untilted axis and the tilt follows, the same order as in
    // DrawBlades. Swapped, the cut would leave the plane of the drawn blade at a non-zero angle.
    p -= kTipOffset * Column(o, 2);
    o = o * RotationX(angle);
    OctreeDriver* octree = project->GetOctree();
    const bool ortho = octree && octree->GetIsOrthogonalPatchesEnabled();
    const bool patch = !ortho && GetHandBool("showPatch", right);
    const ITransformation* t = project->GetTransformation();
    float u = 0.0f;
    if ((patch || ortho) && t) {
      // The patch grows with the zoom: a size of 0.2 at twice the fit scale gives u = 0.4 and f =
      // -(0.02 + 0.2) = -0.22. The point moves by that along column 2 and sideways, mirrored for
      // the left hand. Both shifts are at right angles to the cut's normal, so an unsnapped plane
      // stays where it was.
      u = GetHandFloat("slicePatchSize", right) * t->GetScale() / t->GetFitScale();
      const float f = -(kPatchGap + u / 2.0f);
      const float side = right ? f : -f;
      p += side * Column(o, 0) + f * Column(o, 2);
    }
    const QX::VRWorldTransform* world = core->GetVRWorldTransform();
    m_cutPoint = world ? world->ToWorld(p) : p;
    const glm::mat4 worldO = world ? world->RotateMatrix(o) : o;
    // The normal is the tilted local -y axis; the fourth component 0 marks it as a direction,
    // which no translation affects.
    m_cutDirection = glm::vec3(worldO * glm::vec4(0.0f, -1.0f, 0.0f, 0.0f));
    if (GetHandBool("useSlabClipping", right))
      ApplySlab();
    else
      ApplyPlaneCut();
    if ((patch || ortho) && t) {
      // Has to follow the cut, because ComputePatchMatrix reads m_cutDirection when snapping is
      // on. It gets o, not worldO, as it applies the world rotation itself.
      const glm::vec3 q = t->WorldToLocal(m_cutPoint);
      const glm::mat4 m = ComputePatchMatrix(*t, o);
      if (patch) {
        if (CutPlaneToolScene* scene = Scene()) scene->DrawRawDataPatch(q, m, u);
      } else {
        octree->SetOrthogonalPatches(q, m, u);
      }
    }
  }

  const KeyFrameManager* keyFrames = core->GetKeyFrameManager();
  if (keyFrames && keyFrames->GetIsCapturing()) return;
  if (m_showAllPlanes) {
    for (int i = 0; i < kPlaneCount; ++i) DrawPlaneOutline(i);
  } else if (const OctreeDriver* octree = project->GetOctree()) {
    DrawPlaneOutline(octree->GetCutplaneIndex());
  }
}

// Gives the cut as (n, w) with dot(n, x) + w = 0 on the plane. For n = (0, 1, 0) and a cut point
// at (3, 2, 5) in object space w is -2. m_cutDirection must not be zero, since it is normalised
// here.
glm::vec4 CutPlane::ObjectPlane(const ITransformation& t) const {
  const glm::vec3 c(t.GetInverseCorrectedTransform() * glm::vec4(m_cutPoint, 1.0f));
  glm::vec3 n = glm::normalize(glm::vec3(t.GetInverseTransform() * glm::vec4(m_cutDirection, 0.0f)) *
                               t.GetAxisCorrection());
  // Snapping comes before w is computed, so the snapped plane still passes through the cut point.
  if (m_snapToAxis) n = SnapToAxis(n);
  return glm::vec4(n, -glm::dot(n, c));
}

// Builds two parallel planes facing each other. With n = (1, 0, 0), a near point at x = 2 and a
// far one at x = 5 they are (1, 0, 0, -2) and (-1, 0, 0, 5), both positive between 2 and 5. The
// width is measured in world space along m_cutDirection, so a snapped normal, which sees only its
// share of it, can make the slab thinner.
std::pair<glm::vec4, glm::vec4> CutPlane::ObjectSlab(const ITransformation& t, float width) const {
  const glm::vec4 a = ObjectPlane(t);
  const glm::vec3 n(a);
  const glm::vec3 far = m_cutPoint + width * m_cutDirection;
  const glm::vec3 c2(t.GetInverseCorrectedTransform() * glm::vec4(far, 1.0f));
  return {a, glm::vec4(-n, glm::dot(n, c2))};
}

void CutPlane::ApplyPlaneCut() {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (!project || !project->GetTransformation()) return;
  project->SetCutPlaneObject(ObjectPlane(*project->GetTransformation()), true);
  if (core->HasBoundProject()) {
    BaseProject* attached = core->GetAttachedProject();
    if (attached->GetTransformation()) attached->SetCutPlaneObject(ObjectPlane(*attached->GetTransformation()), true);
  }
  if (MultiplayerClient* client = core->GetMultiplayerClient()) {
    std::vector<glm::vec4> planes = project->GetOctree()->GetCutPlaneList();
    client->UpdateCutplanes(planes);
  }
  RefreshWorldStateKeyFrame();
  if (auto* menu = Menu()) menu->MarkDirty();
}

// Each project gets the slab in its own space, as the plane cut does: the
// planes of one project are wrong for another placed elsewhere.
void CutPlane::ApplySlab() {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (!project || !project->GetTransformation()) return;
  const float width = GetHandFloat("slabWidth", IsRightHand());
  const auto [a, b] = ObjectSlab(*project->GetTransformation(), width);
  project->SetSlab(a, b, true);
  if (core->HasBoundProject()) {
    BaseProject* attached = core->GetAttachedProject();
    if (attached->GetTransformation()) {
      const auto [aa, ab] = ObjectSlab(*attached->GetTransformation(), width);
      attached->SetSlab(aa, ab, false);
    }
  }
  RefreshWorldStateKeyFrame();
}

// Picks the axis with the largest absolute component and keeps its sign: (0.2, -0.9, 0.3) becomes
// (0, -1, 0). The strict comparison leaves ties with the lower axis, so (0.5, -0.5, 0.1) becomes
// (1, 0, 0).
glm::vec3 CutPlane::SnapToAxis(const glm::vec3& n) {
  int axis = 0;
  for (int i = 1; i < 3; ++i)
    if (std::abs(n[i]) > std::abs(n[axis])) axis = i;
  glm::vec3 out(0.0f);
  out[axis] = n[axis] > 0.0f ? 1.0f : -1.0f;
  return out;
}

// Unsnapped, the patch follows the controller's orientation. Snapped, the orientation argument is
// not used, and the axis of the cut normal selects one of three fixed turns instead.
glm::mat4 CutPlane::ComputePatchMatrix(const ITransformation& t, const glm::mat4& orientation) const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const QX::VRWorldTransform* world = core ? core->GetVRWorldTransform() : nullptr;
  if (!m_snapToAxis) return t.GetInverseCorrectedTransform() * (world ? world->RotateMatrix(orientation) : orientation);
  const glm::vec3 n = glm::normalize(glm::vec3(t.GetInverseTransform() * glm::vec4(m_cutDirection, 0.0f)) *
                                     t.GetAxisCorrection());
  const glm::vec3 s = SnapToAxis(n);
  glm::mat4 r(1.0f);
  // SnapToAxis writes exactly 1 or -1, so comparing for equality works, and abs gives both
  // directions the same turn. The columns take y to z here and y to -x in the next case; for a y
  // normal r stays the identity.
  if (std::abs(s.z) == 1.0f) {
    r[0] = glm::vec4(1, 0, 0, 0);
    r[1] = glm::vec4(0, 0, 1, 0);
    r[2] = glm::vec4(0, -1, 0, 0);
  } else if (std::abs(s.x) == 1.0f) {
    r[0] = glm::vec4(0, 1, 0, 0);
    r[1] = glm::vec4(-1, 0, 0, 0);
    r[2] = glm::vec4(0, 0, 1, 0);
  }
  return r * t.GetInverseCorrectedTransform() * t.GetRotation();
}

// Tests the box's 12 edges, four along each axis, and returns the hits in edge order, not as a
// polygon. A corner can appear more than once, as edges share it.
std::vector<glm::vec3> CutPlane::IntersectPlaneWithBox(const glm::vec4& plane, const ITransformation::Box& box) {
  const glm::vec3 n(plane);
  const float d = plane.w;
  const glm::vec3 lo = box.min, hi = box.max;
  std::vector<glm::vec3> points;
  for (int k = 0; k < 3; ++k) {
    // The other two axes in order, each at min then max, the first varying fastest.
    const int a = k == 0 ? 1 : 0;
    const int b = k == 2 ? 1 : 2;
    for (int j = 0; j < 4; ++j) {
      glm::vec3 s = lo;
      s[a] = (j & 1) ? hi[a] : lo[a];
      s[b] = (j & 2) ? hi[b] : lo[b];
      const float length = hi[k] - lo[k];
      const float denominator = n[k] * length;
      // An edge parallel to the plane or of no length has no single crossing. An all-zero plane is
      // skipped on every edge and so yields no points.
      if (denominator == 0.0f) continue;
      const float t = -(glm::dot(n, s) + d) / denominator;
      // t is the fraction of the edge from its low end. For an edge from x = 0 to 10 and the plane
      // (1, 0, 0, -4) t is 4 / 10 = 0.4, which gives x = 4. The low end is excluded: a plane lying
      // on the box's low face yields no points, one on the high face yields four.
      if (t > 0.0f && t <= 1.0f) {
        glm::vec3 p = s;
        p[k] += t * length;
        points.push_back(p);
      }
    }
  }
  return points;
}

// Ranks the eight corners by distance to the plane and keeps four. For a box from 0 to 10 and the
// plane x = 12 the corners at x = 10 are 2 away and the others 12, so the face at x = 10 remains.
// The normal must not be zero, as its length is a divisor.
std::vector<glm::vec3> CutPlane::NearestBoxCorners(const glm::vec4& plane, const ITransformation::Box& box) {
  const glm::vec3 lo = box.min, hi = box.max;
  std::vector<glm::vec3> corners = {{hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z}, {hi.x, hi.y, lo.z}, {lo.x, hi.y, lo.z},
                                    {lo.x, lo.y, lo.z}, {lo.x, lo.y, hi.z}, {hi.x, lo.y, lo.z}, {hi.x, lo.y, hi.z}};
  const glm::vec3 n(plane);
  const float length = glm::length(n);
  std::stable_sort(corners.begin(), corners.end(), [&](const glm::vec3& a, const glm::vec3& b) {
    return std::abs(glm::dot(n, a) + plane.w) / length < std::abs(glm::dot(n, b) + plane.w) / length;
  });
  corners.resize(4);
  return corners;
}

std::vector<glm::vec3> CutPlane::OutlinePolygon(const glm::vec4& plane, const ITransformation::Box& box, bool snap) {
  std::vector<glm::vec3> points = IntersectPlaneWithBox(plane, box);
  // A snapped plane that misses the box, or lies on its low face, is outlined on the nearest face
  // instead. An all-zero plane is left out and gets no outline.
  if (points.empty() && snap && plane != glm::vec4(0.0f)) points = NearestBoxCorners(plane, box);
  points.erase(std::unique(points.begin(), points.end()), points.end());
  if (points.empty()) return points;
  const glm::vec3 n(plane);
  const glm::vec3 p0 = points[0];
  // Orders the points around p0, which stays first. They lie on a convex outline, so seen from one
  // corner the others span less than half a turn and the sign of the cross product is enough. With
  // n = (0, 0, 1) and p0 at the origin, (0, 1, 0) comes before (1, 0, 0).
  std::sort(points.begin() + 1, points.end(), [&](const glm::vec3& a, const glm::vec3& b) {
    return glm::dot(glm::cross(a - p0, b - p0), n) < 0.0f;
  });
  // Equal points that were apart before can be neighbours after the sort, and unique removes
  // neighbours only.
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

void CutPlane::DrawPlaneOutline(int index) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (!project || index < 0 || index >= kPlaneCount) return;
  const std::vector<glm::vec4> planes = project->GetOctree()->GetCutPlaneList();
  GeometryRenderer* front = project->GetGrFront();
  const ITransformation* t = project->GetTransformation();
  if (static_cast<size_t>(index) >= planes.size() || !front || !t) return;
  const glm::vec4 plane = planes[static_cast<size_t>(index)];
  const CutPlaneManager* colors = project->GetCutPlaneManager();
  const glm::ivec4 colour = colors ? glm::ivec4(colors->GetColor(index)) : glm::ivec4(255);
  const std::vector<glm::vec3> points = OutlinePolygon(plane, t->GetBoundingBox(), m_snapToAxis);
  if (points.size() < 2) return;
  // The points are in object space, so the dash length is converted to match them.
  const float dash = t->WorldToLocalLength(kDashLength);
  // Not recorded for the other users: the shared geometry text carries the
  // Core renderer's world-space vertices only, so a record here would send
  // empty line groups, one per dash.
  for (size_t k = 0; k < points.size(); ++k)
    front->AddDashedLine(nullptr, points[k], points[(k + 1) % points.size()], dash, kDashSize, colour);
}

void CutPlane::DrawBlades(float angleDegrees, const glm::mat4& o, const glm::vec3& p, bool right) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  GeometryRenderer* renderer = core ? core->GetGeometryRenderer() : nullptr;
  if (!renderer) return;
  // For the right hand m is -0.15 and h is 0.15: corner a lies 0.15 to the side, b 0.15 ahead of
  // it along the tilted axis, and c ahead but back in line with the hand. The left hand gets the
  // mirror image. All three corners lie in the plane of the unsnapped cut.
  const float m = right ? -kBladeSide : kBladeSide;
  const float h = -m;
  const glm::vec3 a = p + m * Column(o, 0) - kTipOffset * Column(o, 2);
  const glm::mat4 oq = o * RotationX(angleDegrees);
  const glm::vec3 b = a + glm::vec3(oq * glm::vec4(0.0f, 0.0f, -kBladeLength, 0.0f));
  const glm::vec3 c = a + glm::vec3(oq * glm::vec4(h, 0.0f, -kBladeLength, 0.0f));
  const QX::VRWorldTransform* world = core->GetVRWorldTransform();
  for (const glm::vec3& v : {b, c, a}) renderer->AddVertex(world ? world->ToWorld(v) : v, 0.0f, glm::ivec4(0));
  renderer->SetTexture(QX::TextureManager::GetInstance().GetTexture(kBladeTexture, false), glm::ivec2(1, 1),
                       glm::ivec2(0, 0));
  renderer->CommitAlphaTriangles(false);
}

void CutPlane::PulseHaptic() {
  if (GetTool() && GetTool()->GetController()) GetTool()->GetController()->TriggerHaptic(kHapticPulse, 0);
}

void CutPlane::NextCutPlane() {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (!project) return;
  project->NextCutplaneObject();
  PulseHaptic();
  // The attached project advances too, so both move on by one plane together.
  if (core->HasBoundProject()) core->GetAttachedProject()->NextCutplaneObject();
}

// The trigger flag is left alone: if it is still set, the next Update cuts again.
void CutPlane::ResetCuts() {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (VoxelProject* project = core ? core->GetCurrentProject() : nullptr) {
    project->ResetCutPlaneObject();
    project->SetHasOnScreenCutPlaneConfig(false);
    if (core->HasBoundProject()) {
      BaseProject* attached = core->GetAttachedProject();
      attached->ResetCutPlaneObject();
      if (VoxelProject* voxels = BaseProject::ToVoxelProject(attached)) voxels->SetHasOnScreenCutPlaneConfig(false);
    }
  }
  if (MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr) {
    // Sent as kPlaneCount zero planes, not read from the octree, so the reset goes out even with
    // no current project.
    std::vector<glm::vec4> planes(kPlaneCount, glm::vec4(0.0f));
    client->UpdateCutplanes(planes);
  }
  RefreshWorldStateKeyFrame();
  if (auto* menu = Menu()) menu->MarkDirty();
  PulseHaptic();
}

// Only the setting and its displays change here. Update reads the setting whenever it cuts, so the
// new mode begins with the next cut.
void CutPlane::ToggleSlabClipping() {
  const std::string key = HandKey("useSlabClipping", GetTool() && GetTool()->IsRight());
  const bool on = !ConfigManager::GetVariable<bool>(key.c_str());
  ConfigManager::SetVariable(key.c_str(), on);
  if (auto* menu = Menu()) menu->SetSlabCheckbox(on);
  SetSlabButtonState(on);
}

void CutPlane::ToggleRawDataPatch() {
  const std::string key = HandKey("showPatch", GetTool() && GetTool()->IsRight());
  const bool on = !ConfigManager::GetVariable<bool>(key.c_str());
  ConfigManager::SetVariable(key.c_str(), on);
  if (auto* menu = Menu()) menu->SetPatchCheckbox(on);
  if (RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr) {
    radial->SetButtonIcon(1, on ? m_patchOffIcon : m_patchOnIcon);
    radial->SetButtonLabel(1, PatchLabel(on));
  }
}

// The key frame at the timeline's time takes the moved plane.
void CutPlane::RefreshWorldStateKeyFrame() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const KeyFrameManager* keyFrames = core ? core->GetKeyFrameManager() : nullptr;
  if (!keyFrames || !keyFrames->GetAreKeyFramesActive()) return;
  const std::pair<int, int> time = keyFrames->GetKeyFrameTime(KeyFrameManager::kWorldStateTrack);
  // The pair -1, -1 means there is no time to write to, so a cut adds no key frame then.
  if (time == std::pair<int, int>(-1, -1)) return;
  if (const std::shared_ptr<ITrack> track = keyFrames->GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack))
    track->AddKeyFrame(time.first, time.second, false);
}
