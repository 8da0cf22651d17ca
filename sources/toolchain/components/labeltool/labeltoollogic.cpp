/*
 * Places, removes and previews text labels at the controller tip. Button events change a little
 * state (pick mode, the dial's touch, the chosen text), and Update reads that state each frame to
 * draw either the removal markers or the preview and to take a new size from the dial. Placing and
 * removing happen on the trigger's release, with pick mode deciding which of the two it is. The
 * project and its label manager are looked up on each use, so a project that changes or goes away
 * between frames leaves no stale pointer here.
 */
#include "toolchain/components/labeltool/labeltoollogic.h"

#include <cstdlib>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/labelmanager/labelmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "toolchain/crossmarker.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/tool.h"

namespace {

using Button = QX::VR::IController::Button;

constexpr int kUp = 0;
constexpr int kLeft = 2;
constexpr int kRight = 3;
constexpr int kCentre = 4;
// The dial starts at the centre of detent 7 (15 pi / 8).
constexpr float kStartAngle = 5.8904862f;
constexpr int32_t kStartDetent = 7;
const glm::ivec4 kRed(255, 0, 0, 255);
const glm::ivec4 kWhite(255, 255, 255, 255);

void Pulse(const QX::VR::IControllerPtr& controller) {
  if (controller) controller->TriggerHaptic(2.0f, 0);
}

}  // namespace

// The id is drawn once, on the first call, and shared by all instances through the function's
// static variable.
std::size_t LabelToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

VoxelProject* LabelToolLogic::CurrentProject() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetCurrentProject() : nullptr;
}

LabelManager* LabelToolLogic::Labels() const {
  VoxelProject* project = CurrentProject();
  return project ? project->GetLabelManager() : nullptr;
}

// Brings the stored index into the list and keeps the wrapped value. With 3 texts an index of 5
// becomes 2, and -1 becomes 2 as well, since the remainder of a negative number is negative in C++
// and needs the count added. An empty list gives 0 before the remainder would divide by zero.
int32_t LabelToolLogic::WrappedIndex(const LabelManager& labels) {
  const int32_t count = static_cast<int32_t>(labels.GetLabelTexts().size());
  if (count == 0) return m_labelIndex = 0;
  m_labelIndex %= count;
  if (m_labelIndex < 0) m_labelIndex += count;
  return m_labelIndex;
}

void LabelToolLogic::Initialise(const pugi::xml_node&) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_showIcon = textures.GetTexture("show.pvr", true);
  m_hideIcon = textures.GetTexture("hide.pvr", true);
  m_nextIcon = textures.GetTexture("next_icon.pvr", true);
  m_previousIcon = textures.GetTexture("previous_icon.pvr", true);

  m_dial.m_detentCount = kDetentCount;
  m_dial.m_inertia = false;
  m_dial.m_wrap = false;
  m_dial.m_velocity = 0.0f;
  m_dial.m_angle = kStartAngle;
  // The detent the angle lies in: the first update is no change to tick.
  m_dial.m_detent = kStartDetent;
  // Turning the dial must not also turn the user.
  m_dial.m_onDetentChanged = [this] {
    if (SwipeControlComponent* swipe = GetTool() ? GetTool()->GetSwipeControl() : nullptr) swipe->SuppressCurrentMode();
  };
  // The scale is derived from the step here and again in Update; the two must stay in proportion,
  // because the step is what the getter reports and the scale is what is drawn and stored.
  m_labelScale = static_cast<float>(m_labelSizeStep) * kSizeUnit;

  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  // The dial and the scale are set up before this return, so a tool without a radial menu can
  // still place and size labels.
  if (!radial) return;
  radial->SetButtonLabel(kCentre, "Cancel");
  radial->SetButtonIcon(kUp, m_hideIcon);
  radial->SetButtonCallback(kUp, RadialMenuComponent::Select, [this] { ToggleLabelVisibility(); });
  radial->SetButtonLabel(kUp, "Hide Labels");
  radial->SetButtonIcon(kRight, m_nextIcon);
  radial->SetButtonCallback(kRight, RadialMenuComponent::Select, [this] { NextLabel(); });
  radial->SetButtonLabel(kRight, "Next Label");
  radial->SetButtonIcon(kLeft, m_previousIcon);
  radial->SetButtonCallback(kLeft, RadialMenuComponent::Select, [this] { PreviousLabel(); });
  radial->SetButtonLabel(kLeft, "Previous Label");
}

void LabelToolLogic::ToggleLabelVisibility() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (!core || !core->GetProject()) return;
  // The flag lives in the settings, not in the project or this component; a loaded project is just
  // the condition for changing it.
  const bool shown = !ConfigManager::GetVariable<bool>("showLabels");
  // Saves the settings and tells whoever follows them.
  ConfigManager::SetVariable("showLabels", shown);
  RadialMenuComponent* radial = GetTool()->GetRadialMenu();
  if (!radial) return;
  // The button names what the next press will do, so labels that are now shown get the hide icon.
  radial->SetButtonIcon(kUp, shown ? m_hideIcon : m_showIcon);
  radial->SetButtonLabel(kUp, shown ? "Hide Labels" : "Show Labels");
}

void LabelToolLogic::NextLabel() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  LabelManager* labels = Labels();
  if (!core || !core->GetProject() || !labels) return;
  // The index is wrapped before it is handed over, so the manager starts from a position inside
  // its present list, or from 0 if the list is empty.
  m_labelIndex = labels->GetNextLabelIndex(WrappedIndex(*labels));
}

void LabelToolLogic::PreviousLabel() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  LabelManager* labels = Labels();
  if (!core || !core->GetProject() || !labels) return;
  m_labelIndex = labels->GetPreviousLabelIndex(WrappedIndex(*labels));
}

bool LabelToolLogic::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  // The grip changes the mode and nothing else; the removal itself waits for the trigger's release
  // in OnRelease.
  if (button != Button::Grip) return false;
  m_pickMode = true;
  return true;
}

bool LabelToolLogic::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  if (button == Button::Grip) {
    m_pickMode = false;
    return true;
  }
  if (button != Button::Trigger) return false;
  VoxelProject* project = CurrentProject();
  LabelManager* labels = project ? project->GetLabelManager() : nullptr;
  const ITransformation* placement = project ? project->GetTransformation() : nullptr;
  // The trigger counts as handled even when there is nothing to place a label in.
  if (!labels || !placement) return true;
  if (m_pickMode) {
    const glm::vec3 tip = GetControllerTipPosition(GetTool()->GetController());
    const LabelManager::PlacedLabelInfo nearest = labels->FindNearestLabel(tip, placement);
    // An empty text is how the search reports that no label was found; the release then removes
    // nothing but still gives the pulse below.
    if (!nearest.text.empty()) labels->RemoveLabel(nearest);
  } else {
    // The same world size whatever the project's scale.
    const float scale = placement->GetScale();
    // The preview size is in world units, the stored one in the project's. With a label scale of
    // 7.5e-4, a fit scale of 0.5 and a project scale of 2, the stored value is 1.875e-4. A scale
    // of 0 or less would make the division meaningless, so the size is then stored unconverted.
    const float stored = scale > 0.0f ? m_labelScale * placement->GetFitScale() / scale : m_labelScale;
    labels->AddLabel(WrappedIndex(*labels), GetControllerTipPositionInProject(GetTool()->GetController()), stored);
  }
  Pulse(controller);
  return true;
}

bool LabelToolLogic::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  if (!CurrentProject() || button != Button::Touchpad) return false;
  m_dial.TouchStart(controller);
  return true;
}

bool LabelToolLogic::OnUntouch(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  // Unlike OnTouch this asks for no project, so a touch that began with one is still ended after
  // the project has gone.
  if (button != Button::Touchpad) return false;
  m_dial.TouchEnd();
  return true;
}

void LabelToolLogic::DrawPickMarkers(VoxelProject* project) {
  Core* core = GetTool()->GetCore();
  GeometryRenderer* renderer = core ? core->GetGeometryRenderer() : nullptr;
  UserGeometrySync* sync = core ? core->GetUserGeometrySync() : nullptr;
  if (!renderer || !sync) return;
  const glm::vec3 tip = GetControllerTipPosition(GetTool()->GetController());
  // The small cross marks the tip and is drawn even without a project; the one twice its size
  // marks the label at risk.
  DrawCrossMarker(*renderer, *sync, tip, 0.01f, 0.001f, kRed);
  LabelManager* labels = project ? project->GetLabelManager() : nullptr;
  const ITransformation* placement = project ? project->GetTransformation() : nullptr;
  if (!labels || !placement) return;
  // This is the same search from the same tip as in OnRelease, so the marked label is the one a
  // trigger release at this spot removes.
  const LabelManager::PlacedLabelInfo nearest = labels->FindNearestLabel(tip, placement);
  if (!nearest.text.empty())
    DrawCrossMarker(*renderer, *sync, placement->LocalToWorld(nearest.position), 0.02f, 0.002f, kRed);
}

void LabelToolLogic::DrawPreview(LabelManager& labels) {
  Core* core = GetTool()->GetCore();
  GeometryRenderer* renderer = core ? core->GetGeometryRenderer() : nullptr;
  if (!renderer) return;
  const LabelManager::LabelTexture texture = labels.GetLabelTexture(WrappedIndex(labels));
  // Without a texture there is nothing to show, and the renderer is left untouched.
  if (!texture.texture) return;
  renderer->SetTexture(texture.texture, texture.size, texture.size / 2);
  renderer->AddVertex(GetControllerTipPosition(GetTool()->GetController()), m_labelScale, kWhite);
  renderer->CommitBillboards();
}

void LabelToolLogic::Update(float dt) {
  Tool* tool = GetTool();
  const QX::VR::IControllerPtr& controller = tool->GetController();
  // A grip release this component did not see.
  if (!QX::VR::IController::IsPressed(controller, Button::Grip)) m_pickMode = false;

  VoxelProject* project = CurrentProject();
  if (m_pickMode) {
    DrawPickMarkers(project);
  } else if (project) {
    // A touchpad press opens the radial menu: it does not turn the dial.
    if (!QX::VR::IController::IsPressed(controller, Button::Touchpad)) {
      m_dial.Update(controller, dt);
      // Until the dial reports a movement the step keeps its starting value of 3, which does not
      // follow from the dial's starting detent.
      if (m_dial.m_moved) {
        // The detents count against the size: detent 0 gives step 8 and detent 7 gives step 1.
        // Detent 5 gives |5 - 8| = 3, a scale of 7.5e-4.
        m_labelSizeStep = std::abs(m_dial.m_detent - kDetentCount);
        m_labelScale = static_cast<float>(m_labelSizeStep) * kSizeUnit;
      }
    }
    // The preview is drawn also while the touchpad is pressed; the press holds back the dial
    // alone.
    if (LabelManager* labels = project->GetLabelManager()) DrawPreview(*labels);
  }
  tool->SetLabelVariant(m_pickMode ? 1 : 0);
}
