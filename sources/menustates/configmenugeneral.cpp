// ConfigMenuState: the General and Controller tabs.
#include "menustates/configmenustate.h"

#include <algorithm>
#include <string>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/screensaver.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/widget.h"
#include "statesync/worldstate.h"
#include "vrscene/hud.h"

// Sets each control from the settings and registers a handler under its action name. The mesh cut
// is the exception: while it is shared, its box and slider start from the world state instead of
// the user's own settings.
void ConfigMenuState::FillGeneral() {
  Core* core = GetCore();
  StateSync::WorldState* world = core ? core->GetWorldState() : nullptr;
  MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  // The world state is read without a null test below, so UsesSharedCut must be true only when
  // there is one.
  const bool shared = UsesSharedCut();
  const bool cutMeshes = shared ? world->Read<uint8_t>(StateSync::WorldState::CUT_MESHES) != 0
                                : ConfigManager::GetVariable<bool>("cutMesh");
  const float cutOffset = shared ? world->Read<float>(StateSync::WorldState::MESH_CUT_DISTANCE)
                                 : ConfigManager::GetVariable<float>("surfaceCutOffset");

  // The columns are the arguments of BindCheck in order. The second and third differ in some rows,
  // such as "loopControl" and "loop_control", so they cannot be swapped or merged.
  static const char* const kPlainChecks[][3] = {
      {"check_swc_loop", "loopControl", "loop_control"},
      {"check_component_color", "componentColoring", "single_color_swc"},
      {"scaleBar", "scaleBar", "scaleBar"},
      {"distanceFade", "distanceFade", "distanceFade"},
      {"RenderToolsForScreenshot", "RenderToolsForScreenshot", "RenderToolsForScreenshot"},
      {"cutSWC", "cutSWC", "cutSWC"},
      {"check_renderInsideOfMeshes", "renderMeshBackFaces", "renderInsideOfMeshes"},
      {"check_showBoundingBox", "showBoundingBox", "showBoundingBox"},
      {"check_showCitation", "showCitation", "showCitation"},
      {"check_showLabels", "showLabels", "showLabels"},
      {"check_watertight", "watertight", "watertightROI"},
      {"check_enableTexMeshShading", "meshTexLuminanceOn", "enableTexMeshShading"},
      {"check_enableShinySurfaces", "shinySurfaces", "shinySurfaces"},
      {"check_pdbChainColoring", "pdbChainColoring", "pdbChainColoring"},
      {"check_enablePDBInteraction", "enablePDBInteraction", "enablePDBInteraction"},
  };
  for (const auto& c : kPlainChecks) BindCheck(c[0], c[1], c[2]);
  BindSlider("RadiusSizeSlider", "radius_multiplier_value", "radiusMultiplier", "radiusMultiplier", "%.1fx",
             1.0f);
  BindSlider("menuBrightnessSlider", "menuBrightnessValue", "menuBrightness", "menuBrightness", "%.0f%%",
             100.0f);
  BindSlider("headClippingRadiusSlider", "headClippingRadiusValue", "headClippingRadius",
             "headClippingRadius", "%.1fx", 1.0f);

  SetChecked("demoMode", ConfigManager::GetVariable<bool>("demoMode"));
  m_eventHandlers["demoMode"] = [core](const QX::BasicEvents::GUIAction& a) {
    ConfigManager::SetVariable("demoMode", a.value != 0);
    // Only switching on shows the message, since it tells the user how to get out again.
    if (a.value != 0 && core && core->GetHUD())
      core->GetHUD()->ShowFadingMessage("Demo mode activated. Press the O key on your keyboard to exit.",
                                        3000, 0.0003f);
  };

  SetChecked("check_colorBlind", ConfigManager::GetVariable<bool>("useColorBlindMode"));
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  // The project is the one current when the tab was filled. A non-null project implies a non-null
  // core, which is why core is not tested before its use in the handler.
  m_eventHandlers["colorBlind"] = [core, project](const QX::BasicEvents::GUIAction& a) {
    const bool on = a.value != 0;
    // Stored before the project is looked at, so the choice is kept even when there is nothing to
    // recolour.
    ConfigManager::SetVariable("useColorBlindMode", on);
    // The project of the rebuild, unless it has been closed since.
    if (!project || project != core->GetCurrentProject() || project->GetChannelCount() < 2) return;
    // The same two sets, in the same channel order, as in the channel colour menu; a change to one
    // must be made in both.
    const VoxelProject::Colors on4[] = {VoxelProject::kViolet, VoxelProject::kYellow,
                                        VoxelProject::kLightBlue, VoxelProject::kBlue};
    const VoxelProject::Colors off4[] = {VoxelProject::kRed, VoxelProject::kGreen, VoxelProject::kBlue,
                                         VoxelProject::kViolet};
    // Four channels are written even if the project has two or three. A single-channel project
    // returned earlier and keeps its colour, whereas the channel colour menu turns it white.
    for (int channel = 0; channel < 4; ++channel)
      project->SetColorIdForChannel(channel, on ? on4[channel] : off4[channel]);
  };

  SetChecked("check_interpolateVoxels", ConfigManager::GetVariable<bool>("interpolateVoxels"));
  m_eventHandlers["interpolateVoxels"] = [core](const QX::BasicEvents::GUIAction& a) {
    // Bricks are loaded again with the new sampling.
    if (VoxelProject* main = core ? BaseProject::ToVoxelProject(core->GetProject()) : nullptr)
      main->GetOctree()->ClearCache();
    // Main and attached project have an octree each, so both caches are emptied.
    if (VoxelProject* attached = core ? BaseProject::ToVoxelProject(core->GetAttachedProject()) : nullptr)
      attached->GetOctree()->ClearCache();
    ConfigManager::SetVariable("interpolateVoxels", a.value != 0);
  };

  SetChecked("check_cutMesh", cutMeshes);
  m_eventHandlers["volaction_cutMesh"] = [client](const QX::BasicEvents::GUIAction& a) {
    // The user's own setting is written in a session too, and peers learn of the change through
    // the client.
    ConfigManager::SetVariable("cutMesh", a.value != 0);
    if (client) client->UpdateCutMeshes(a.value != 0);
  };
  SetSlider("CutSurfaceOffsetSlider", cutOffset);
  SetValueLabel("surfaceCutOffset_label", FormatValue("%.1f", cutOffset));
  m_eventHandlers["surfaceCutOffset"] = [this, client](const QX::BasicEvents::GUIAction& a) {
    // While the flag is set, just the label and the slider follow. The setting and the peers get
    // the value once an action arrives with the flag clear.
    if (!a.flag) {
      ConfigManager::SetVariable("surfaceCutOffset", a.x);
      if (client) client->UpdateMeshCutDistance(a.x);
    }
    SetValueLabel("surfaceCutOffset_label", FormatValue("%.1f", a.x));
    SetSlider("CutSurfaceOffsetSlider", a.x);
  };

  // The difference shader needs a project whose render is not RGB; without
  // one its box leaves this menu's layout for good.
  VoxelProject* current = core ? core->GetCurrentProject() : nullptr;
  RenderSchemes* schemes = current ? current->GetRenderSchemes() : nullptr;
  RenderSchemes::Render* render = schemes ? schemes->GetCurrentRender() : nullptr;
  // Removing the box needs this order: its input is unregistered first, then RemoveChild takes it
  // out of the tree, and the delete frees it. Later lookups by name then return null.
  if (Widget* box = m_root->FindByName("check_useDifferenceShader")) {
    if (render && !render->IsOptionEnabled("COLORRGB")) {
      if (auto* check = dynamic_cast<CheckBox*>(box)) check->SetChecked(render->IsOptionEnabled("DIFF"));
    } else {
      box->UnregisterInput();
      delete m_root->RemoveChild(box);
    }
  }
  // Asks again whether the box exists, which covers both a box removed just above and a layout
  // that has none. A label without its box would have nothing to describe.
  if (!m_root->FindByName("check_useDifferenceShader"))
    if (Widget* label = Find("useDifferenceShaderLabel")) label->SetVisible(false);
  // Looks up project, schemes and render at each action instead of keeping those from the fill,
  // because another project or render may be current by then.
  m_eventHandlers["useDifferenceShader"] = [core](const QX::BasicEvents::GUIAction& a) {
    VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
    RenderSchemes* schemes = project ? project->GetRenderSchemes() : nullptr;
    RenderSchemes::Render* render = schemes ? schemes->GetRender(schemes->GetCurrentRenderID()) : nullptr;
    if (render) render->EnableOption("DIFF", a.value != 0, true);
  };

  Find("button_startExhibitMode");
  m_eventHandlers["button_startExhibitMode"] = [this, core](const QX::BasicEvents::GUIAction&) {
    if (core && core->GetScreenSaver()) core->GetScreenSaver()->SetIsExhibitMode(true);
    // This menu and the one below it.
    m_stateMachine->PopState();
    m_stateMachine->PopState();
  };
}

// Brings the cut controls up to date with what peers have set. It changes the controls but not the
// stored settings, so the user's own cut values outlast the session.
void ConfigMenuState::FollowSharedCut() {
  Core* core = GetCore();
  // Core is used without a null test after UsesSharedCut, which therefore has to be false without
  // a core. Without fresh state the controls stay as they are.
  if (!UsesSharedCut() || !core->GetWorldState()->HasFreshState()) return;
  const StateSync::WorldState& world = *core->GetWorldState();
  const float distance = world.Read<float>(StateSync::WorldState::MESH_CUT_DISTANCE);
  SetChecked("check_cutMesh", world.Read<uint8_t>(StateSync::WorldState::CUT_MESHES) != 0);
  SetValueLabel("surfaceCutOffset_label", FormatValue("%.1f", distance));
  SetSlider("CutSurfaceOffsetSlider", distance);
}

void ConfigMenuState::FillController() {
  // Poses move by 1 / smoothing: below 1 they overshoot, at 0 they break.
  const float smoothing = std::max(1.0f, ConfigManager::GetVariable<float>("controllerSmoothing"));
  SetSlider("controllerSmoothingSlider", smoothing);
  SetValueLabel("controllerSmoothingValue", FormatValue("%.1f", smoothing));
  m_eventHandlers["controllerSmoothingSlider"] = [this](const QX::BasicEvents::GUIAction& a) {
    // The same lower limit as at the fill. A slider value of 0.4 becomes 1.0 and is written back
    // to the slider below; a NaN also becomes 1.0, because std::max keeps its first argument when
    // the comparison fails.
    const float value = std::max(1.0f, a.x);
    if (!a.flag) ConfigManager::SetVariable("controllerSmoothing", value);
    SetSlider("controllerSmoothingSlider", value);
    SetValueLabel("controllerSmoothingValue", FormatValue("%.1f", value));
  };

  // Reads the setting each time, so the label cannot drift from it. The handler below keeps its
  // own copy of this lambda, as the local one ends with this call.
  auto showHand = [this] {
    SetLabel("option_label_hand", ConfigManager::GetVariable<bool>("isPrimaryWristHand") ? "Left" : "Right");
  };
  showHand();
  m_eventHandlers["switch_hand"] = [showHand](const QX::BasicEvents::GUIAction&) {
    // A toggle: the action's value is not read. The setting must be written before showHand reads
    // it.
    ConfigManager::SetVariable("isPrimaryWristHand", !ConfigManager::GetVariable<bool>("isPrimaryWristHand"));
    showHand();
  };

  // Each string serves three times: as the setting, as the action name and, with "check_" in
  // front, as the box's name. A new entry therefore needs a box and an action named to match.
  static const char* const kChecks[] = {"showButtonLabels",
                                        "primarySwipeToRotate",
                                        "secondarySwipeToRotate",
                                        "primaryTeleport",
                                        "secondaryTeleport",
                                        "primaryFreeFly",
                                        "secondaryFreeFly",
                                        "primaryRadialMenuTouchpadMode",
                                        "secondaryRadialMenuTouchpadMode"};
  for (const char* key : kChecks) {
    const std::string widget = std::string("check_") + key;
    SetChecked(widget.c_str(), ConfigManager::GetVariable<bool>(key));
    // Captures the pointer and not a copy of the text; that holds because the keys are string
    // literals, which live as long as the program.
    m_eventHandlers[key] = [key](const QX::BasicEvents::GUIAction& a) {
      ConfigManager::SetVariable(key, a.value != 0);
    };
  }
}
