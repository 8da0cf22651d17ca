/*
 * Turns trigger, grip and touchpad events and the per-frame Update into decorations pushed to the
 * current project's DecoratorToolManager. m_state drives it: the button handlers and ToggleMode
 * move it, Update times the hold and cancels, and the scene is told of start points, cancels and
 * selection so that its preview follows. The first click stores m_start at its press and the
 * second places the shape at its release, so the two releases have to be told apart by
 * m_justStarted. Edits end in RefreshWorldStateKeyFrame.
 */
#include "toolchain/components/decoratortool/decoratortoollogic.h"

#include <utility>

#include "core/core.h"
#include "foundation/decoratortoolmanager/decoratortoolmanager.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "toolchain/components/decoratortool/decoratortoolmenuhandler.h"
#include "toolchain/components/decoratortool/decoratortoolscene.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"

namespace {

using Button = QX::VR::IController::Button;

constexpr int kUp = 0;
constexpr int kLeft = 2;
constexpr int kCentre = 4;

bool IsSelecting(int32_t state) {
  return state == DecoratorToolLogic::SelectingArrows || state == DecoratorToolLogic::SelectingBoxes;
}

// Falls back to 1 without a transformation or when the scale is zero, negative or NaN, so the
// sizes divided by it in OnRelease stay finite.
float ProjectScale(const VoxelProject& project) {
  const ITransformation* t = project.GetTransformation();
  const float scale = t ? t->GetScale() : 1.0f;
  return scale > 0.0f ? scale : 1.0f;
}

}  // namespace

DecoratorToolLogic::DecoratorToolLogic(Tool* tool) : ToolComponent(tool) {}

std::size_t DecoratorToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

DecoratorToolScene* DecoratorToolLogic::Scene() const {
  return GetTool() ? dynamic_cast<DecoratorToolScene*>(GetTool()->GetScene()) : nullptr;
}

VoxelProject* DecoratorToolLogic::CurrentProject() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetCurrentProject() : nullptr;
}

// Uses GetTool() unchecked: its callers first get a project from CurrentProject, which already
// needs a tool. The w of 1 makes the result a position, so a matrix applied to it also translates
// it.
glm::vec4 DecoratorToolLogic::Tip() const {
  return glm::vec4(GetControllerTipPositionInProject(GetTool()->GetController()), 1.0f);
}

void DecoratorToolLogic::Pulse() const {
  if (const QX::VR::IControllerPtr& controller = GetTool()->GetController()) controller->TriggerHaptic(2.0f, 0);
}

void DecoratorToolLogic::Initialise(const pugi::xml_node&) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_showIcon = textures.GetTexture("show.pvr", true);
  m_hideIcon = textures.GetTexture("hide.pvr", true);
  m_arrowIcon = textures.GetTexture("Decorator_Arrow.pvr", true);
  m_boxIcon = textures.GetTexture("Decorator_Box.pvr", true);
  // Built before the radial section below takes it, and called by SetBoxMode too. The up section
  // is left to RefreshRadialMenu because its text depends on the project.
  m_toggleMode = [this] { ToggleMode(); };
  if (RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr) {
    radial->SetButtonLabel(kCentre, "Cancel");
    radial->SetButtonIcon(kLeft, m_boxIcon);
    radial->SetButtonCallback(kLeft, RadialMenuComponent::Select, m_toggleMode);
    radial->SetButtonLabel(kLeft, "Box Mode");
  }
}

bool DecoratorToolLogic::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button == Button::Touchpad) {
    RefreshRadialMenu();
    return false;
  }
  if (button != Button::Trigger && button != Button::Grip) return false;
  VoxelProject* project = CurrentProject();
  if (!project) return false;
  if (button == Button::Grip) {
    ToggleSelectionMode();
    return true;
  }

  DecoratorToolScene* scene = Scene();
  switch (m_state) {
    case ArrowReady:
    case BoxReady: {
      m_start = Tip();
      if (scene) {
        if (m_state == ArrowReady) {
          scene->SetArrowStart(m_start);
        } else {
          scene->SetBoxStart(m_start);
        }
        scene->SetStartScale(ProjectScale(*project));
        scene->SetCurrentPoint(m_start);
      }
      m_state = m_state == ArrowReady ? ArrowStarted : BoxStarted;
      // The release of this same click finds the state already started; without the flag OnRelease
      // would place a shape at once, with both points nearly equal.
      m_justStarted = true;
      break;
    }
    case ArrowStarted:
    case BoxStarted:
      // The second press fixes no point. It starts the clock, and OnRelease takes the end point
      // from the tip if the hold was short enough.
      m_isHoldTiming = true;
      m_holdTime = 0.0f;
      break;
    default: {
      DecoratorToolManager* manager = project->GetDecoratorToolManager();
      manager->DeleteSelectedArrows();
      manager->DeleteSelectedBoxes();
      break;
    }
  }
  RefreshWorldStateKeyFrame();
  return true;
}

bool DecoratorToolLogic::OnRelease(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button != Button::Trigger && button != Button::Grip) return false;
  VoxelProject* project = CurrentProject();
  if (!project) return false;
  if (button == Button::Grip) {
    ToggleSelectionMode();
    return true;
  }
  if (m_justStarted) {
    m_justStarted = false;
    return false;
  }
  // A release after 0.5 s places the shape. Once Update has counted 0.75 s it has set the state
  // back to ready, so the state test fails and the release just clears the timer, even where
  // m_holdTime equals kCancelHold.
  if (m_holdTime <= kCancelHold && (m_state == ArrowStarted || m_state == BoxStarted)) {
    const glm::vec4 end = Tip();
    DecoratorToolScene* scene = Scene();
    const float size = scene ? scene->GetSize() : 0.0f;
    const glm::ivec4 colour = scene ? scene->GetColor() : glm::ivec4(0);
    if (scene) scene->ClearPlacement();
    DecoratorToolManager* manager = project->GetDecoratorToolManager();
    if (m_state == ArrowStarted) {
      // The dial's size is a world length, so it is divided by the project's scale: 0.0104 at
      // scale 2 is passed as 0.0052.
      manager->PushArrow(m_start, end, size / ProjectScale(*project), colour);
      m_state = ArrowReady;
    } else {
      manager->PushBox(m_start, end, size / ProjectScale(*project), colour);
      m_state = BoxReady;
    }
    RefreshWorldStateKeyFrame();
  }
  m_holdTime = 0.0f;
  m_isHoldTiming = false;
  return false;
}

void DecoratorToolLogic::Update(float dt) {
  const QX::VR::IControllerPtr& controller = GetTool()->GetController();
  // Stays false without a controller or with a button list too short to hold the grip, so
  // selection then ends. The check comes before the project test because OnRelease returns ahead
  // of its grip branch when there is no project.
  bool gripDown = false;
  if (controller) {
    const std::vector<int>& buttons = controller->GetButtons();
    gripDown = buttons.size() > Button::Grip && (buttons[Button::Grip] & QX::VR::IController::kPressed) != 0;
  }
  // Leaves selection mode even when the grip's release went elsewhere.
  if (!gripDown && IsSelecting(m_state)) ToggleSelectionMode();

  DecoratorToolScene* scene = Scene();
  VoxelProject* project = CurrentProject();
  if (!project) {
    // A selecting state at this point means the grip is still down, so it is kept, but as arrows
    // to agree with the cleared m_isBoxMode.
    m_state = IsSelecting(m_state) ? SelectingArrows : ArrowReady;
    m_isBoxMode = m_isHoldTiming = m_justStarted = false;
    m_holdTime = 0.0f;
    if (scene) scene->ClearPlacement();
    return;
  }
  if (m_isHoldTiming) {
    m_holdTime += dt;
    if (m_holdTime >= kCancelHold) {
      m_isHoldTiming = false;
      if (scene) scene->ClearPlacement();
      Pulse();
      if (m_state == ArrowStarted) m_state = ArrowReady;
      if (m_state == BoxStarted) m_state = BoxReady;
    }
  }
  if (IsSelecting(m_state)) {
    const glm::vec4 p = Tip();
    DecoratorToolManager* manager = project->GetDecoratorToolManager();
    manager->SelectArrow(p);
    manager->SelectBox(glm::vec3(p));
  }
  // DrawPreview tests idle before selecting, so this has to be false while selecting or the idle
  // point would be drawn instead of the cross.
  if (scene) scene->SetIsIdle(m_state == ArrowReady || m_state == BoxReady);
}

// Entering from a started shape drops it: ArrowStarted becomes SelectingArrows, and leaving leads
// to ArrowReady, not back to the first point. Only the choice of arrows or boxes survives the
// round trip.
void DecoratorToolLogic::ToggleSelectionMode() {
  DecoratorToolScene* scene = Scene();
  switch (m_state) {
    case ArrowReady:
    case ArrowStarted:
    case BoxReady:
    case BoxStarted:
      m_state = (m_state == ArrowReady || m_state == ArrowStarted) ? SelectingArrows : SelectingBoxes;
      if (scene) {
        scene->SetIsSelecting(true);
        scene->ClearPlacement();
      }
      break;
    case SelectingArrows:
    case SelectingBoxes:
      m_state = m_state == SelectingArrows ? ArrowReady : BoxReady;
      if (scene) scene->SetIsSelecting(false);
      break;
    default:
      break;
  }
  GetTool()->SetLabelVariant(IsSelecting(m_state) ? 1 : 0);
}

void DecoratorToolLogic::ToggleMode() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (!core || !core->GetProject() || IsSelecting(m_state)) return;
  // Arrow and box states sit two apart; a started shape keeps its first point.
  const bool toBox = m_state == ArrowReady || m_state == ArrowStarted;
  // ArrowStarted (1) becomes BoxStarted (3) and BoxReady (2) becomes ArrowReady (0), so
  // renumbering the states would break this step.
  m_state += toBox ? 2 : -2;
  m_isBoxMode = toBox;
  if (DecoratorToolScene* scene = Scene(); scene && (m_state == ArrowStarted || m_state == BoxStarted)) {
    if (toBox) {
      scene->SetBoxStart(m_start);
    } else {
      scene->SetArrowStart(m_start);
    }
  }
  DecoratorToolMenuHandler* menu = dynamic_cast<DecoratorToolMenuHandler*>(GetTool()->GetMenuHandler());
  if (menu && menu->GetMenuRoot()) menu->RefreshMenu(m_state);
}

void DecoratorToolLogic::SetBoxMode(bool boxMode) {
  // ToggleMode sets m_isBoxMode before it refreshes the menu, so a menu action that repeats the
  // new mode stops here instead of toggling back.
  if (boxMode == m_isBoxMode) return;
  m_isBoxMode = boxMode;
  if (m_toggleMode) m_toggleMode();
}

// Leaves the scene's placement flags alone; the menu handler calls ClearPlacement right after it.
void DecoratorToolLogic::Reset() {
  m_isBoxMode = m_isHoldTiming = m_justStarted = false;
  m_holdTime = 0.0f;
  m_state = IsSelecting(m_state) ? SelectingArrows : ArrowReady;
}

void DecoratorToolLogic::RefreshRadialMenu() {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  if (VoxelProject* project = CurrentProject()) {
    const bool shown = project->GetDecoratorToolManager()->GetIsShowingDecorations();
    radial->SetButtonIcon(kUp, shown ? m_hideIcon : m_showIcon);
    radial->SetButtonLabel(kUp, shown ? "Hide Decorations" : "Show Decorations");
    // Acts on the project current when chosen (the bound one when bound),
    // never on one that may have closed since the menu was filled.
    Core* core = GetTool()->GetCore();
    // The flag is captured by value, so the choice does what its label said: a section filled as
    // "Hide Decorations" passes false, whatever happened to the decorations since.
    radial->SetButtonCallback(kUp, RadialMenuComponent::Select, [core, shown] {
      BaseProject* target = core->HasBoundProject() ? core->GetAttachedProject() : core->GetCurrentProject();
      if (target) target->GetDecoratorToolManager()->SetIsShowingDecorations(!shown);
    });
  }
  radial->SetButtonIcon(kLeft, m_isBoxMode ? m_arrowIcon : m_boxIcon);
  radial->SetButtonLabel(kLeft, m_isBoxMode ? "Arrow Mode" : "Box Mode");
}

void DecoratorToolLogic::RefreshWorldStateKeyFrame() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  KeyFrameManager* keyFrames = core ? core->GetKeyFrameManager() : nullptr;
  if (!keyFrames || !keyFrames->GetAreKeyFramesActive()) return;
  const std::pair<int, int> time = keyFrames->GetKeyFrameTime(KeyFrameManager::kWorldStateTrack);
  // The pair (-1, -1) is taken as no key frame to write again; any other time is passed back to
  // the track unchanged.
  if (time == std::pair<int, int>(-1, -1)) return;
  if (const std::shared_ptr<ITrack> track = keyFrames->GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack))
    track->AddKeyFrame(time.first, time.second, false);
}
