/*
 * Turns button events and a per-frame update into changes of the current project's counting
 * points. A trigger press goes from OnPress to Trigger, which compares the tip with the nearest
 * point in project coordinates, edits the manager and refreshes the key frame. A touchpad press
 * refills the radial menu from the manager's state before the menu handles that press. Update
 * mirrors the grip into the scene's colour, draws one of two cursors, and opens or closes two
 * prompts by comparing the manager's flags with its own. Manager state 1 means proofreading and
 * switches these paths over to candidates.
 */
#include "toolchain/components/countingtool/countingtoollogic.h"

#include <string>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/countingpointmanager/countproofreader.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustatemachine.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "toolchain/components/countingtool/countingtoolmenuhandler.h"
#include "toolchain/components/countingtool/countingtoolscene.h"
#include "toolchain/crossmarker.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "vrscene/confettimanager.h"
#include "vrscene/confirmationprompt.h"
#include "vrscene/hud.h"

namespace {

using Button = QX::VR::IController::Button;

// The values are the section numbers handed to RadialMenuComponent, so they can't be renumbered
// freely.
enum RadialSection : int { Up = 0, Down = 1, Left = 2, Right = 3 };

// A missing controller, or one that reports fewer buttons than asked for, counts as not pressed.
bool Pressed(const QX::VR::IControllerPtr& controller, int button) {
  if (!controller) return false;
  const std::vector<int>& buttons = controller->GetButtons();
  return button < static_cast<int>(buttons.size()) && (buttons[button] & QX::VR::IController::kPressed) != 0;
}

// A finger resting on the button is enough here. Trigger uses this for the touchpad, which then
// forces a new point instead of a change to the nearest one.
bool TouchedOrPressed(const QX::VR::IControllerPtr& controller, int button) {
  if (!controller) return false;
  const std::vector<int>& buttons = controller->GetButtons();
  return button < static_cast<int>(buttons.size()) &&
         (buttons[button] & (QX::VR::IController::kTouched | QX::VR::IController::kPressed)) != 0;
}

// The "none" GetNearestPoint answers without points; the manager erases no
// point of such a colour either.
bool IsNoPoint(const CountingPointManager::ColorPoint& point) { return point.color > 8; }

// Null for a null project, so callers can pass GetCurrentProject() on unchecked.
CountingPointManager* ManagerOf(const BaseProject* project) {
  return project ? project->GetCountingPointManager() : nullptr;
}

CountingPointManager* CurrentManager(const Core* core) {
  return core ? ManagerOf(core->GetCurrentProject()) : nullptr;
}

// The attached project's manager first (while bound), then the current one's.
std::vector<CountingPointManager*> ShownManagers(const Core* core) {
  // Should both lookups give the same manager, it is listed twice. The radial menu's callbacks
  // therefore set a fixed value instead of toggling, so that a second call changes nothing.
  std::vector<CountingPointManager*> managers;
  if (!core) return managers;
  if (core->HasBoundProject())
    if (CountingPointManager* attached = ManagerOf(core->GetAttachedProject())) managers.push_back(attached);
  if (CountingPointManager* current = CurrentManager(core)) managers.push_back(current);
  return managers;
}

}  // namespace

const glm::ivec4 CountingToolLogic::kCrossColor(255, 0, 0, 255);

CountingToolLogic::~CountingToolLogic() = default;

// The static local draws the id on the first call only; later calls return the same one.
std::size_t CountingToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

void CountingToolLogic::Initialise(const pugi::xml_node&) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_showTexture = textures.GetTexture("show.pvr", true);
  m_hideTexture = textures.GetTexture("hide.pvr", true);
  m_showOutsideRoiTexture = textures.GetTexture("Counting_SHOWOutsideROI.pvr", true);
  m_hideOutsideRoiTexture = textures.GetTexture("Counting_HIDEOutsideROI.pvr", true);
  m_nextTexture = textures.GetTexture("next_icon.pvr", true);
  m_previousTexture = textures.GetTexture("previous_icon.pvr", true);
  m_checkMarkCyanTexture = textures.GetTexture("checkMarkCyan.pvr", true);
  m_checkMarkMagentaTexture = textures.GetTexture("checkMarkMagenta.pvr", true);
}

// The gate for the other methods: a project counts only if it has both a counting point manager
// and a transformation. Code that gets its project from here dereferences both without checking,
// and a non-null result also proves that the tool and its core exist.
VoxelProject* CountingToolLogic::Project() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  return project && project->GetCountingPointManager() && project->GetTransformation() ? project : nullptr;
}

// Null also when the tool's scene is of another type; callers then fall back to colour 0 or leave
// the eraser alone.
CountingToolScene* CountingToolLogic::Scene() const {
  return GetTool() ? dynamic_cast<CountingToolScene*>(GetTool()->GetScene()) : nullptr;
}

// Keeps the reach constant in world units however far the project is zoomed. At scale 4 the result
// is 0.02 / 4 = 0.005 project units. A scale that isn't above zero gives the plain 0.02 instead of
// a division by zero or a negative radius.
float CountingToolLogic::PickRadius(const VoxelProject& project) const {
  const float scale = project.GetTransformation()->GetScale();
  return scale > 0.0f ? kPickRadius / scale : kPickRadius;
}

// Returns true only for a trigger press that was acted on. Without a usable project no button does
// anything here.
bool CountingToolLogic::OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  VoxelProject* project = Project();
  if (!project) return false;
  // While a prompt waits for its answer in state 0, presses must not edit points. In state 1 they
  // pass, because Update drops both flags there but may not have run yet.
  if ((m_savePromptOpen || m_colorPromptOpen) && project->GetCountingPointManager()->GetState() == 0) return false;
  switch (button) {
    case Button::Trigger:
      Trigger(controller, *project);
      return true;
    case Button::Touchpad:
      // Filled at the press, so that icons, labels and callbacks match the manager's state at this
      // moment.
      FillRadialMenu(*project);
      return false;  // the radial menu handles the press itself
    case Button::Grip:
      // Update may have switched already: a second switch would remember the
      // eraser as the colour to return to.
      if (CountingToolScene* scene = Scene(); scene && scene->GetColor() != CountingToolScene::kEraser)
        scene->SetColor(CountingToolScene::kEraser);
      return false;
    default:
      return false;
  }
}

bool CountingToolLogic::OnRelease(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (!Project()) return false;
  // Nothing is left to do, but the release is claimed like the press before it.
  if (button == Button::Trigger) return true;
  if (button == Button::Grip)
    if (CountingToolScene* scene = Scene()) scene->RestoreColor();
  return false;
}

// Reads the tip, the pick radius and the colour once, then takes the proofreading or the ordinary
// path. A hit needs a distance strictly below the radius. The eraser removes a hit and does
// nothing on a miss; the key frame is refreshed either way.
void CountingToolLogic::Trigger(const QX::VR::IControllerPtr& controller, VoxelProject& project) {
  CountingPointManager& manager = *project.GetCountingPointManager();
  m_pressPosition = GetControllerTipPositionInProject(controller);
  const float r = PickRadius(project);
  const CountingToolScene* scene = Scene();
  const int c = scene ? scene->GetColor() : 0;
  const bool eraser = c == CountingToolScene::kEraser;
  const bool beside = TouchedOrPressed(controller, Button::Touchpad);

  if (manager.GetState() == 1) {
    const std::pair<int, glm::vec3> n = manager.GetNearestProofPoint(m_pressPosition);
    // With neither candidates nor counted points there is no nearest one, so the position in n
    // must not be used.
    const bool none = manager.GetTempPointCount() == 0 && manager.GetTotalCount() == 0;
    const bool near = !none && glm::distance(n.second, m_pressPosition) < r;
    if (eraser) {
      if (near) manager.EraseProofPoint(n.second, n.first);
    } else if (!near || beside) {
      // On a miss a candidate is added at the tip. The touched touchpad does the same close to an
      // existing point, which would otherwise be moved.
      manager.AddTempPoint(m_pressPosition);
    } else if (n.first == -2) {
      // A first value of -2 takes the candidate path and moves the point to the tip. With other
      // values the hit is treated as a stored counting point.
      manager.MoveProofPoint(n.second, m_pressPosition);
    } else {
      // A stored point is moved by inserting a copy with its old colour at the tip and erasing the
      // old one. p is a local copy, so it still describes the old point after the insertion.
      const CountingPointManager::ColorPoint p = manager.GetNearestPoint(m_pressPosition);
      manager.InsertPoint(m_pressPosition, p.color);
      manager.ErasePoint(p);
    }
    RefreshKeyFrame();
    return;
  }

  const CountingPointManager::ColorPoint p = manager.GetNearestPoint(m_pressPosition);
  // IsNoPoint comes first, since the answer for an empty manager carries no usable position.
  const bool near = !IsNoPoint(p) && glm::distance(p.position, m_pressPosition) < r;
  if (eraser) {
    if (near) manager.ErasePoint(p);
  } else if (!near || p.color == c || beside) {
    // With colour 2 selected, a press near a point of colour 2 adds a second point at the tip,
    // while one near a point of colour 5 goes on to the recolouring below.
    manager.InsertPoint(m_pressPosition, c);
  } else {
    // Recolouring keeps the point's own position, not the tip's: the new colour goes in there and
    // the old entry is erased.
    manager.InsertPoint(p.position, c);
    manager.ErasePoint(p);
  }
  RefreshKeyFrame();
}

// The key frame at the timeline's time takes the changed points.
void CountingToolLogic::RefreshKeyFrame() {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  KeyFrameManager* keyFrames = core ? core->GetKeyFrameManager() : nullptr;
  if (!keyFrames || !keyFrames->GetAreKeyFramesActive()) return;
  const std::pair<int, int> time = keyFrames->GetKeyFrameTime(KeyFrameManager::kWorldStateTrack);
  // The pair (-1, -1) stands for no key frame time, so there is nothing to record into.
  if (time == std::pair<int, int>(-1, -1)) return;
  if (const std::shared_ptr<ITrack> track = keyFrames->GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack))
    track->AddKeyFrame(time.first, time.second, false);
}

// Reads the manager's state and rewrites the sections to suit it. The callbacks hold the core, not
// the project, and look the project up again when they run, because another one may be current by
// then.
void CountingToolLogic::FillRadialMenu(VoxelProject& project) {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  Core* core = GetTool()->GetCore();
  // Icon, callback and label are emptied together, so that a cleared section can't still run an
  // earlier action.
  const auto clear = [radial](int section) {
    radial->SetButtonIcon(section, nullptr);
    radial->SetButtonCallback(section, RadialMenuComponent::Select, {});
    radial->SetButtonLabel(section, std::string());
  };
  const auto fill = [radial](int section, const std::shared_ptr<QX::Texture>& icon, const char* label,
                             std::function<void()> action) {
    radial->SetButtonIcon(section, icon);
    radial->SetButtonCallback(section, RadialMenuComponent::Select, std::move(action));
    radial->SetButtonLabel(section, label);
  };

  CountingPointManager& manager = *project.GetCountingPointManager();
  if (manager.GetState() == 1) {
    fill(Right, m_nextTexture, "Next Region", [core] {
      VoxelProject* current = core->GetCurrentProject();
      CountProofreader* proofreader = current ? current->GetCountProofreader() : nullptr;
      // NextRegion answers false when there is no further region; only then do the message and the
      // confetti follow.
      if (!proofreader || proofreader->NextRegion()) return;
      if (HUD* hud = core->GetHUD()) hud->ShowMessage("Finished! Use menu to save.", kMessageMs);
      if (ConfettiManager* confetti = core->GetConfettiManager()) confetti->SpawnBorderBurst();
    });
    fill(Left, m_previousTexture, "Previous Region", [core] {
      VoxelProject* current = core->GetCurrentProject();
      if (CountProofreader* proofreader = current ? current->GetCountProofreader() : nullptr)
        proofreader->PreviousRegion();
    });
    clear(Up);
    clear(Down);
    return;
  }

  clear(Down);
  // The entry names what selecting it will do, so it is the opposite of the present state. The
  // lambda keeps this value, and both hands' menus are marked for a refresh.
  const bool shown = manager.GetShowCount();
  fill(Up, shown ? m_hideTexture : m_showTexture, shown ? "Hide Points" : "Show Points", [core, shown] {
    for (CountingPointManager* m : ShownManagers(core)) m->SetShowCount(!shown, {true, true});
  });
  const bool outside = manager.GetShowOutsideROI();
  fill(Left, outside ? m_hideOutsideRoiTexture : m_showOutsideRoiTexture,
       outside ? "Hide Points Outside ROI" : "Show Points Outside ROI", [core, outside] {
         for (CountingPointManager* m : ShownManagers(core)) m->SetShowOutsideROI(!outside, {true, true});
       });
}

// Runs in a fixed order: eraser, project check, cursor, colour prompt, save prompt. The early
// returns matter, as each one skips the steps after it.
void CountingToolLogic::Update(float) {
  CountingToolScene* scene = Scene();
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  if (scene) {
    // Polls the grip as well as handling its events, so the eraser follows the button even if a
    // press or release never reached this component. It also works without a project.
    const bool grip = Pressed(controller, Button::Grip);
    const bool eraser = scene->GetColor() == CountingToolScene::kEraser;
    if (grip && !eraser) scene->SetColor(CountingToolScene::kEraser);
    if (!grip && eraser) scene->RestoreColor();
  }

  VoxelProject* project = Project();
  if (!project) {
    m_savePromptOpen = m_colorPromptOpen = false;
    return;
  }
  CountingPointManager& manager = *project->GetCountingPointManager();
  const int state = manager.GetState();
  // Proofreading drops both prompts, and the state tests below keep them from opening again until
  // it ends.
  if (state == 1) m_savePromptOpen = m_colorPromptOpen = false;

  Core* core = GetTool()->GetCore();
  // During a capture neither the cursor is drawn nor a prompt opened or closed.
  if (const KeyFrameManager* keyFrames = core->GetKeyFrameManager(); keyFrames && keyFrames->GetIsCapturing()) return;

  const bool eraser = scene && scene->GetColor() == CountingToolScene::kEraser;
  if (eraser) {
    DrawEraserCursor(*project);
  } else {
    DrawPointCursor(*project);
  }
  GetTool()->SetLabelVariant(eraser ? 1 : 0);

  HUD* hud = core->GetHUD();
  // The manager's flag says what is wanted, m_colorPromptOpen what this hand has done. A frame
  // where they differ opens or closes the prompt; later frames with both set repeat the question.
  const bool showLast = manager.GetDrawLastTempPoints();
  if (showLast && m_colorPromptOpen && state != 1) {
    if (hud) hud->ShowPersistentMessage("Which color looks better?");
  } else if (showLast && !m_colorPromptOpen && state != 1) {
    SetColorPromptOpen(true);
  } else if (!showLast && m_colorPromptOpen) {
    SetColorPromptOpen(false);
  }
  // The choice between two results comes before saving, so the save prompt waits. Once the choice
  // is made, the same Update can go on to it.
  if (m_colorPromptOpen) return;

  const bool awaiting = manager.GetDrawTempPoints();
  const int found = manager.GetTempPointCount();
  if (awaiting && m_savePromptOpen && state != 1) {
    if (found > 0 && hud) hud->ShowPersistentMessage("Would you like to save these points?");
  } else if (awaiting && !m_savePromptOpen && state != 1) {
    SetSavePromptOpen(true);
    // An empty result still opens the prompt; the hint is shown once, and the question above is
    // left out because there is nothing to save.
    if (found == 0 && hud) hud->ShowMessage("Please adjust shader settings and try again.", kMessageMs);
  } else if (!awaiting && m_savePromptOpen) {
    SetSavePromptOpen(false);
  }
}

// Draws a point in the selected colour at the tip, or a sphere of the automatic count's kernel
// size while the menu is open on its automated tab.
void CountingToolLogic::DrawPointCursor(VoxelProject& project) {
  Core* core = GetTool()->GetCore();
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  UserGeometrySync* sync = core->GetUserGeometrySync();
  if (!renderer || !sync) return;
  const CountingToolScene* scene = Scene();
  const glm::vec3 tip = GetControllerTipPosition(GetTool()->GetController());
  const glm::ivec4 colour(CountingPointManager::GetColorByID(scene ? scene->GetColor() : 0), 255);

  const MenuStateMachine* menus = core->GetMenuStateMachine();
  const auto* menu = dynamic_cast<const CountingToolMenuHandler*>(GetTool()->GetMenuHandler());
  if (menus && menus->IsTopMenuOpen() && menu && menu->GetCurrentTab() == CountingToolMenuHandler::Automated) {
    // The kernel is a diameter in project units, hence the half and the scale: kernel 0.01 at
    // scale 2 gives a world radius of 0.01.
    const float radius =
        project.GetTransformation()->GetScale() * ConfigManager::GetVariable<float>("autoCountKernel") * 0.5f;
    renderer->AddVertex(tip, radius, colour);
    sync->RecordPoints();
    renderer->CommitSWCSpheres();
    return;
  }
  const float size =
      project.GetCountingPointManager()->GetDefaultPointRadius() * ConfigManager::GetVariable<float>("radiusMultiplier");
  renderer->AddVertex(tip, size, colour);
  // As in the sphere branch, the vertex is recorded after it is added and before it is committed.
  sync->RecordPoints();
  renderer->CommitPoints();
}

// Draws a cross at the tip and a second one on the point a trigger press would erase. The search
// and the radius must stay the same as in Trigger, or the mark would promise something else.
void CountingToolLogic::DrawEraserCursor(VoxelProject& project) {
  Core* core = GetTool()->GetCore();
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  UserGeometrySync* sync = core->GetUserGeometrySync();
  if (!renderer || !sync) return;
  const glm::vec3 tip = GetControllerTipPosition(GetTool()->GetController());
  DrawCrossMarker(*renderer, *sync, tip, kCrossHalfLength, kCrossSize, kCrossColor);

  const ITransformation& transformation = *project.GetTransformation();
  const CountingPointManager& manager = *project.GetCountingPointManager();
  // Points and pick radius are in project coordinates, so the tip is converted first; only the
  // found target goes back to world space for drawing.
  const glm::vec3 local = transformation.WorldToLocal(tip);
  glm::vec3 target;
  if (manager.GetState() == 1) {
    if (manager.GetTempPointCount() == 0 && manager.GetTotalCount() == 0) return;
    target = manager.GetNearestProofPoint(local).second;
  } else {
    const CountingPointManager::ColorPoint p = manager.GetNearestPoint(local);
    if (IsNoPoint(p)) return;
    target = p.position;
  }
  if (glm::distance(target, local) < PickRadius(project))
    DrawCrossMarker(*renderer, *sync, transformation.LocalToWorld(target), kCrossHalfLength, kCrossSize,
                    kCrossColor);
}

// Closing resets the flag and lets go of the touchpad; it doesn't call the prompt itself.
void CountingToolLogic::SetColorPromptOpen(bool open) {
  if (!open) {
    m_colorPromptOpen = false;
    ReleaseRadialMenu();
    return;
  }
  // Set before the prompt is looked up, so that without one Update doesn't try to open it again
  // each frame.
  m_colorPromptOpen = true;
  Core* core = GetTool()->GetCore();
  ConfirmationPrompt* prompt = core->GetConfirmationPrompt();
  if (!prompt) return;
  prompt->SetAcceptCallback([core] {
    CountingPointManager* manager = CurrentManager(core);
    // Asked again when the answer arrives, because the other hand may have answered already or the
    // project may have changed.
    if (manager && manager->GetDrawLastTempPoints()) manager->ChooseTempPointsList(true);
  });
  prompt->SetAcceptIcon(m_checkMarkMagentaTexture);
  prompt->SetAcceptText("Magenta Points");
  prompt->SetRejectCallback([core] {
    CountingPointManager* manager = CurrentManager(core);
    if (manager && manager->GetDrawLastTempPoints()) manager->ChooseTempPointsList(false);
  });
  prompt->SetRejectIcon(m_checkMarkCyanTexture);
  prompt->SetRejectText("Cyan Points");
  prompt->Open(true);
}

void CountingToolLogic::SetSavePromptOpen(bool open) {
  if (!open) {
    m_savePromptOpen = false;
    ReleaseRadialMenu();
    return;
  }
  m_savePromptOpen = true;
  Core* core = GetTool()->GetCore();
  ConfirmationPrompt* prompt = core->GetConfirmationPrompt();
  if (!prompt) return;
  // Both answers share this step and differ only in the flag for ClearTempPoints. If the
  // candidates are no longer waiting, a late or second answer does nothing; otherwise the
  // automatic counter is reset as well.
  const auto decide = [core](bool save) {
    VoxelProject* project = core->GetCurrentProject();
    CountingPointManager* manager = ManagerOf(project);
    if (!manager || !manager->GetDrawTempPoints()) return;
    manager->ClearTempPoints(save);
    project->ResetAutoCounter();
  };
  prompt->SetAcceptCallback([decide] { decide(true); });
  prompt->SetAcceptText("Save Points");
  prompt->SetRejectCallback([decide] { decide(false); });
  prompt->SetRejectText("Discard Points");
  prompt->Open(false);
}

// Hands the menu a touchpad release, as if the finger had been lifted.
void CountingToolLogic::ReleaseRadialMenu() {
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (controller && radial) radial->OnRelease(controller, nullptr, Button::Touchpad);
}
