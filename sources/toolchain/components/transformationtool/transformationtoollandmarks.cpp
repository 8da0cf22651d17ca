// TransformationTool: landmark pairs, the similarity fit and its confirm,
// the landmark drawing and the scene's tip marker.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <glm/gtc/matrix_transform.hpp>

#include "core/core.h"
#include "foundation/meshset/meshset.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "keyframemanager/keyframemanager.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxcommon/startuptables.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "toolchain/components/transformationtool/detail/transformationtoolhelpers.h"
#include "toolchain/components/transformationtool/transformationtool.h"
#include "toolchain/crossmarker.h"
#include "toolchain/tool.h"
#include "vrscene/hud.h"

using namespace transformationtool;

namespace {

// Below this mean squared distance from the centroid (in the units of the
// points) a set has no spread.
constexpr float kMinSpread = 1e-12f;
// Below this ratio of the second to the first singular value of the
// cross-covariance the points lie on one line: the turn about it is unknown.
constexpr float kMinSecondSingular = 1e-4f;
// The mask of the receivers of wrist-menu actions.
constexpr uint8_t kWristActions = 0x20;
constexpr int kHudMilliseconds = 2000;

// Red marks the first point of a pair and blue the second, for the landmark spheres, the snap
// cross and the tip marker alike.
const glm::ivec4 kFirstColour(255, 0, 0, 255);
const glm::ivec4 kSecondColour(0, 0, 255, 255);

// The exact zero vector stands for "not placed yet". DrawLandmarks skips such points, and its drag
// refuses to store one, since the landmark would drop out of the drawing.
bool IsPlaced(const glm::vec3& p) { return p != glm::vec3(0.0f); }

// Both slots exist from the start, so a point can be stored by index in either one; entries of any
// other size are skipped by the drawing and the fit.
std::vector<glm::vec3> PendingPair() { return {glm::vec3(0.0f), glm::vec3(0.0f)}; }

}  // namespace

// Hands out the shared list itself, not a copy: a change made through the reference is seen by
// both hands at once.
std::vector<std::vector<glm::vec3>>& TransformationTool::Landmarks() { return s_landmarkPairs; }

// The flag has to be reset together with the list; left set, the next press would fill the second
// slot of a pair that has no first point.
void TransformationTool::ResetLandmarks() {
  s_landmarkPairs.clear();
  s_landmarkPairs.push_back(PendingPair());
  Shared().secondPointNext = false;
}

// Counts entries and takes the last one to be pending, hence the strict comparison: five entries
// are four complete pairs plus the pending one, which is just enough.
bool TransformationTool::HasEnoughPairs() { return s_landmarkPairs.size() > kMinPairs; }

// Changes the mode and the owning tool's flag together. The landmark list and the first/second
// flag are left alone, so a new set of points needs ResetLandmarks as well.
void TransformationTool::SetPointSetMode(int mode) {
  m_pointSetMode = mode;
  if (GetTool()) GetTool()->SetIsPlacing(mode != PointSetOff);
}

// The pulse and the text are independent: without a controller the text can still appear, and with
// an empty text the HUD is not even looked up.
void TransformationTool::Refuse(const std::string& hudText) {
  if (const QX::VR::IControllerPtr controller = OwnController()) controller->TriggerHaptic(kRefusalPulse, 0);
  const Core* core = GetCoreOrNull();
  if (HUD* hud = core && !hudText.empty() ? core->GetHUD() : nullptr) hud->ShowMessage(hudText, kHudMilliseconds);
}

// Mode 1: the current project holds both points; mode 2: the attached
// project the first, the main project the second.
BaseProject* TransformationTool::PointProject(bool second) const {
  // Both points of a surface pair are kept in the same project's coordinates, so the argument
  // plays no part here. A project without a transformation counts as none, because the callers
  // dereference it unchecked.
  if (m_pointSetMode == SurfacePointSet) {
    const Core* core = GetCoreOrNull();
    BaseProject* current = core ? core->GetCurrentProject() : nullptr;
    return current && current->GetTransformation() ? current : nullptr;
  }
  if (m_pointSetMode == VolumePointSet) return second ? MainProject() : AttachedProject();
  return nullptr;
}

// Works as a two-step cycle driven by the shared flag: the first press fills slot 0 of the last
// pair, the second fills slot 1 and opens a new pending pair. Since the flag is shared, one hand
// may place the first point and the other hand the second.
void TransformationTool::PlacePoint(const QX::VR::IControllerPtr& controller) {
  if (!controller || m_pointSetMode == PointSetOff) return;
  if (m_pointSetMode == VolumePointSet && !AttachedProject()) {
    // The attached project went while its points were being placed.
    LogMessage(LOG_WARNING, "Landmark refused: no attached project; the volume point set is left");
    SetPointSetMode(PointSetOff);
    Refuse();
    return;
  }
  std::vector<std::vector<glm::vec3>>& list = Landmarks();
  if (list.empty() || list.back().size() != 2) list.push_back(PendingPair());
  // With 99 entries a press still counts; completing the 99th pair appends a 100th, pending entry,
  // and from then on presses are ignored without a pulse.
  if (list.size() > kMaxPairs) return;
  SharedState& shared = Shared();
  BaseProject* project = PointProject(shared.secondPointNext);
  // Unlike the loss of the attached project above, this refusal keeps the mode, so the press can
  // be repeated once the project is there.
  if (!project) {
    Refuse();
    return;
  }
  // Stored in the project's own coordinates, so the landmark stays on its spot in the data when
  // the project is moved or scaled afterwards.
  const glm::vec3 p = project->GetTransformation()->WorldToLocal(GetControllerTipPosition(controller));
  if (!IsFinite(p)) {
    LogMessage(LOG_WARNING, "Landmark refused: the controller's tip is not a point");
    Refuse();
    return;
  }
  if (!shared.secondPointNext) {
    list.back()[0] = p;
  } else {
    list.back()[1] = p;
    list.push_back(PendingPair());
  }
  // Reached only after a point was stored: a refused press leaves the same point of the pair
  // expected.
  shared.secondPointNext = !shared.secondPointNext;
}

// Centres both sets, takes the scale from their spreads and the rotation from an SVD, then joins
// the parts into one matrix. Each refusal leaves ok false and gives a text that Confirm logs and
// shows on the HUD.
TransformationTool::FitResult TransformationTool::FitSimilarity(const std::vector<glm::vec3>& first,
                                                                const std::vector<glm::vec3>& second) {
  FitResult result;
  const size_t n = first.size();
  if (n != second.size() || n < 3) {
    result.refusal = "At least three landmark pairs are needed";
    return result;
  }
  glm::vec3 cx(0.0f), cy(0.0f);
  for (size_t i = 0; i < n; ++i) {
    // Tested before summing, since one NaN would spoil the centroids and everything derived from
    // them.
    if (!IsFinite(first[i]) || !IsFinite(second[i])) {
      result.refusal = "A landmark is not a point";
      return result;
    }
    cx += first[i];
    cy += second[i];
  }
  const float count = static_cast<float>(n);
  cx /= count;
  cy /= count;
  // One pass: both spreads and the cross-covariance of the centred sets.
  float spreadX = 0.0f, spreadY = 0.0f;
  float cross[3][3] = {};
  for (size_t i = 0; i < n; ++i) {
    const glm::vec3 x = first[i] - cx;
    const glm::vec3 y = second[i] - cy;
    spreadX += glm::dot(x, x);
    spreadY += glm::dot(y, y);
    // Rows belong to the second set and columns to the first, which makes U * V^T below turn the
    // first set onto the second; swapped, it would give the inverse turn. The sum is not divided
    // by the count, as a positive factor changes neither the rotation nor the ratio of singular
    // values.
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) cross[r][k] += y[r] * x[k];
  }
  spreadX /= count;
  spreadY /= count;
  // The negated comparisons also catch NaN, and the finiteness tests catch sums that overflowed.
  if (!(spreadX > kMinSpread) || !(spreadY > kMinSpread) || !std::isfinite(spreadX) || !std::isfinite(spreadY)) {
    result.refusal = "The landmarks coincide";
    return result;
  }
  // Example: points at distance 1 from their centroid matched to points at distance 2 give spreads
  // 1 and 4, so s = 2 / 1 = 2. The rotation does not enter, because turning a set leaves its
  // spread unchanged.
  const float s = std::sqrt(spreadY) / std::sqrt(spreadX);
  Eigen::Matrix3f h;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) h(r, k) = s * cross[r][k];
  const Eigen::JacobiSVD<Eigen::Matrix3f> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Vector3f sv = svd.singularValues();
  // The singular values come sorted in decreasing order. With 4 and 0.0003 the limit is 0.0004 and
  // the set is refused. The third value is not tested: points in one plane make it zero, yet two
  // independent directions already fix a proper rotation.
  if (!(sv(1) > kMinSecondSingular * sv(0))) {
    result.refusal = "The landmarks lie on one line";
    return result;
  }
  // A mirror is no motion of a rigid body: flip the least certain axis.
  Eigen::Matrix3f d = Eigen::Matrix3f::Identity();
  // Each determinant is +1 or -1, and a negative product means that U * V^T mirrors. The third
  // axis has the smallest singular value, so flipping it costs the fit least.
  if (svd.matrixU().determinant() * svd.matrixV().determinant() < 0.0f) d(2, 2) = -1.0f;
  const Eigen::Matrix3f r = svd.matrixU() * d * svd.matrixV().transpose();

  glm::mat4 rotation(1.0f);
  // Eigen is indexed by row then column, glm by column then row; copying without the swap would
  // transpose the matrix and so invert the rotation.
  for (int c = 0; c < 3; ++c)
    for (int row = 0; row < 3; ++row) rotation[c][row] = r(row, c);
  // Read from right to left: first centroid to the origin, scale, turn, then out to the second
  // centroid. With cx = (1,0,0), cy = (0,0,5), s = 2 and no turn, (2,0,0) becomes (1,0,0), then
  // (2,0,0), then (2,0,5).
  result.transform = glm::translate(glm::mat4(1.0f), cy) * rotation * glm::scale(glm::mat4(1.0f), glm::vec3(s)) *
                     glm::translate(glm::mat4(1.0f), -cx);
  result.ok = IsUsable(result.transform);
  if (!result.ok) result.refusal = "The landmarks give no usable transform";
  return result;
}

// Converts a copy of the pairs and puts it in place of the shared list only after a successful
// fit. The list then holds converted coordinates, so fitting it again without a reset would
// convert the points twice.
TransformationTool::FitResult TransformationTool::Fit(const glm::mat4& reference, bool surfaces) {
  FitResult result;
  std::vector<std::vector<glm::vec3>> pairs = Landmarks();
  // The pending pair, complete or half placed, is not fitted.
  if (!pairs.empty()) pairs.pop_back();
  const BaseProject* attached = AttachedProject();
  const BaseProject* main = MainProject();
  if (surfaces ? !IsUsable(reference) : (!attached || !main)) {
    result.refusal = "The landmarks have no frame to be fitted in";
    return result;
  }
  const glm::mat4 toSet = glm::inverse(reference);
  std::vector<glm::vec3> first, second;
  for (std::vector<glm::vec3>& pair : pairs) {
    if (pair.size() != 2) continue;
    if (surfaces) {
      // Undoes the set's present transform, so the fit runs from the set's own coordinates and its
      // result can replace that transform. Example: with a set shifted by (1,0,0), a point placed
      // at (3,0,0) becomes (2,0,0).
      pair[0] = glm::vec3(toSet * glm::vec4(pair[0], 1.0f));
    } else {
      // Two projects share no local frame, so both points go to the world; the fit is then a
      // motion in the world, to be applied on top of the attached project's placement.
      pair[0] = attached->GetTransformation()->LocalToWorld(pair[0]);
      pair[1] = main->GetTransformation()->LocalToWorld(pair[1]);
    }
    first.push_back(pair[0]);
    second.push_back(pair[1]);
  }
  result = FitSimilarity(first, second);
  if (result.ok) Landmarks() = std::move(pairs);
  return result;
}

// Checks everything first and writes last. Apart from a lost attached project, a refusal keeps the
// mode, so the user can go on adding or dragging landmarks and confirm again.
bool TransformationTool::Confirm() {
  const Core* core = GetCoreOrNull();
  VoxelProject* current = core ? core->GetCurrentProject() : nullptr;
  if (!current) return false;
  if (m_pointSetMode == PointSetOff || !HasEnoughPairs()) {
    Refuse();
    return false;
  }
  if (m_pointSetMode == VolumePointSet && !AttachedProject()) {
    LogMessage(LOG_WARNING, "Landmark fit refused: no attached project; the volume point set is left");
    SetPointSetMode(PointSetOff);
    Refuse();
    return false;
  }
  if (m_pointSetMode == SurfacePointSet) {
    MeshSet* set = current->GetMeshSetPtr().get();
    if (!set) {
      Refuse();
      return false;
    }
    const FitResult fit = Fit(set->GetTransform(), true);
    if (!fit.ok) {
      LogMessage(LOG_WARNING, "Landmark fit refused: %s", fit.refusal.c_str());
      Refuse(fit.refusal);
      return false;
    }
    // Replaces the old transform instead of multiplying with it, because Fit has already taken the
    // old one out of the first points.
    set->SetTransform(fit.transform);
  } else {
    BaseProject* attached = AttachedProject();
    const glm::mat4 placement = attached->GetTransformation()->GetTransform();
    const FitResult fit = Fit(glm::mat4(1.0f), false);
    // The fit stands on the left because it acts on world points, which the placement has already
    // produced. Computing the product before testing fit.ok is harmless: it is written only after
    // both tests pass.
    const glm::mat4 moved = fit.transform * placement;
    if (!fit.ok || !IsUsable(moved)) {
      const std::string why = fit.ok ? "The landmarks give no usable transform" : fit.refusal;
      LogMessage(LOG_WARNING, "Landmark fit refused: %s", why.c_str());
      Refuse(why);
      return false;
    }
    // Sent only once no refusal can follow, so a failed fit does not send the toggle.
    if (QX::EventManager* events = core->GetEventManager()) {
      QX::BasicEvents::GUIAction toggle;
      toggle.action = "ToggleSelection";
      toggle.argument = "2";
      events->SendEvent(toggle, kWristActions);
    }
    attached->GetTransformation()->SetTransform(moved);
    attached->SetIsTransformationDirty(true);
  }
  SetPointSetMode(PointSetOff);
  return true;
}

void TransformationTool::DrawProjectBox(BaseProject* project, const glm::ivec4& colour) const {
  GeometryRenderer* front = project ? project->GetGrFront() : nullptr;
  if (!front) return;
  const ITransformation& t = *project->GetTransformation();
  const ITransformation::Box box = t.GetBoundingBox();
  // The box is drawn in the project's own coordinates, so the dash is converted from a world
  // length to keep its apparent size when the project is scaled. A zero, negative or non-finite
  // result draws no box.
  const float dash = t.WorldToLocalLength(0.1f);
  if (!(dash > 0.0f) || !std::isfinite(dash)) return;
  front->AddWireBox(nullptr, box.min, box.max, glm::mat4(1.0f), dash, 0.005f, colour);
}

// Draws and edits in the same pass: while looping over the pairs it also writes a dragged point
// back into the shared list. Both projects must exist, or nothing is drawn or dragged.
void TransformationTool::DrawLandmarks() {
  Core* core = GetCoreOrNull();
  const QX::VR::IControllerPtr controller = OwnController();
  if (!core || m_pointSetMode == PointSetOff) return;
  BaseProject* firstProject = PointProject(false);
  BaseProject* secondProject = PointProject(true);
  if (!firstProject || !secondProject) return;
  if (m_pointSetMode == VolumePointSet) {
    DrawProjectBox(firstProject, glm::ivec4(127, 0, 0, 255));
    const auto* mainVoxel = dynamic_cast<const VoxelProject*>(secondProject);
    // The main project's box is nearly transparent when that project is not the current one, or is
    // not a VoxelProject.
    DrawProjectBox(secondProject, glm::ivec4(0, 0, 127, mainVoxel && mainVoxel->GetIsCurrent() ? 255 : 25));
  }

  GeometryRenderer* session = core->GetGeometryRenderer();
  UserGeometrySync* sync = core->GetUserGeometrySync();
  UserGeometrySync unshared;
  // Without a session sync the recording calls go to a local object that is dropped on return,
  // which spares the loop its null checks.
  UserGeometrySync& record = sync ? *sync : unshared;
  LabelTextureFactory* labels = core->GetLabelTextureFactory();
  const int style = TextEngine::GetInstance().GetStyleIndex("ScaleBar");
  const glm::vec3 tip = controller ? GetControllerTipPosition(controller) : glm::vec3(0.0f);
  // Cleared by the first landmark within reach, so at most one per frame gets the cross and the
  // drag. Where several are close, list order decides, not distance.
  bool snapAvailable = controller && IsFinite(tip);
  // The conditional yields a temporary vector, whose life the const reference extends to the end
  // of the function.
  const std::vector<int>& buttons = controller ? controller->GetButtons() : std::vector<int>();
  // The size test guards the index. The state has to equal pressed plus touched exactly; a further
  // bit would stop the drag.
  const bool dragging = buttons.size() > QX::VR::IController::Trigger &&
                        buttons[QX::VR::IController::Trigger] ==
                            (QX::VR::IController::kPressed | QX::VR::IController::kTouched);

  std::vector<std::vector<glm::vec3>>& list = Landmarks();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].size() != 2) continue;
    char text[32];
    std::snprintf(text, sizeof text, " %d ", static_cast<int>(i + 1));
    for (int which = 0; which < 2; ++which) {
      glm::vec3& point = list[i][which];
      if (!IsPlaced(point)) continue;
      BaseProject* project = which == 0 ? firstProject : secondProject;
      const ITransformation& t = *project->GetTransformation();
      GeometryRenderer* front = project->GetGrFront();
      const glm::ivec4 colour = which == 0 ? kFirstColour : kSecondColour;
      // The zero w drops the translation, so the label's offset is transformed as a direction and
      // not as a position.
      const glm::vec3 offset(t.GetInverseCorrectedTransform() * glm::vec4(0.0f, 0.0f, 0.015f, 0.0f));
      if (front && labels) {
        if (std::shared_ptr<QX::Texture> label =
                labels->GetTexture(text, glm::vec4(255.0f), glm::vec4(0.0f, 0.0f, 0.0f, 1.0f), style,
                                   glm::ivec2(15, 13), false)) {
          front->AddVertex(point + offset, 0.0012f, glm::ivec4(0, 0, 0, 255));
          front->SetTexture(label, glm::ivec2(15, 13), glm::ivec2(7, 6));
          front->CommitBillboards();
        }
      }
      const glm::vec3 world = t.LocalToWorld(point);
      if (snapAvailable && session && glm::distance(tip, world) < kSnapDistance) {
        DrawCrossMarker(*session, record, world, 0.01f, 0.001f, colour);
        snapAvailable = false;
        if (dragging) {
          const glm::vec3 moved = t.WorldToLocal(tip);
          // The point is set to the tip each frame, so the drag goes on while the tip moves less
          // than kSnapDistance between frames; a faster jerk lets go of the landmark. The cross
          // drawn above still shows the former position.
          if (IsFinite(moved) && IsPlaced(moved)) point = moved;
        }
      } else if (front) {
        front->AddOpaqueVertex(point, kLandmarkSize, glm::ivec3(colour));
        record.SetSource(front, t.GetCorrectedTransform());
        record.RecordSpheres();
        // The record is shared by the whole loop and also goes to the cross marker along with the
        // session renderer, so it must not keep pointing at this project's renderer.
        record.SetSource(nullptr);
        front->CommitSWCSpheres();
      }
    }
  }
}

// Shows which point the next press will place. The flag is shared, so the marker's colour is the
// same whichever hand draws it.
void TransformationTool::DrawSceneMarker() {
  const Core* core = GetCoreOrNull();
  const QX::VR::IControllerPtr controller = OwnController();
  if (!core || !controller || !MainProject() || m_pointSetMode == PointSetOff) return;
  const KeyFrameManager* keyFrames = core->GetKeyFrameManager();
  if (keyFrames && keyFrames->GetIsCapturing()) return;
  GeometryRenderer* session = core->GetGeometryRenderer();
  const glm::vec3 tip = GetControllerTipPosition(controller);
  if (!session || !IsFinite(tip)) return;
  // The tip goes in as a world position, without the conversion to project coordinates that the
  // stored landmarks need, because it is drawn by the session's renderer.
  session->AddOpaqueVertex(tip, kLandmarkSize,
                           glm::ivec3(IsSecondPointNext() ? kSecondColour : kFirstColour));
  if (UserGeometrySync* sync = core->GetUserGeometrySync()) sync->RecordSpheres();
  session->CommitSWCSpheres();
}
