#include "menustates/configmenustate.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <regex>
#include <string>

#include "audio/audioscene.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/screensaver.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "statesync/worldstate.h"
#include "vrscene/hud.h"
#include "vrscene/roommanager.h"

namespace {

constexpr char kLayout[] = "ConfigMenu.xml";
constexpr char kTabContent[] = "TabContent";
constexpr char kScrollingList[] = "ScrollingList";

const ConfigMenuState::TabInfo kTabs[ConfigMenuState::kTabCount] = {
    {"button_generalTab", "GeneralLabel", "General", "ConfigMenu_General.xml"},
    {"button_octreeTab", "OctreeLabel", "Rendering", "ConfigMenu_Octree.xml"},
    {"button_captureTab", "VideoLabel", "Video", "ConfigMenu_VideoCapture.xml"},
    {"button_audioTab", "AudioLabel", "Audio", "ConfigMenu_Audio.xml"},
    {"button_controllerTab", "ControllerLabel", "Controller", "ConfigMenu_Controller.xml"},
};

const char* const s_tabButtonNames[] = {"button_octreeTab", "button_captureTab", "button_audioTab",
                                        "button_generalTab", "button_controllerTab"};

const char* const s_skyboxNames[] = {"Nebulae", "Sunny", "Sunset", "None", "Green Screen"};
const char* const s_tableNames[] = {"OFF", "Conference", "Round Table", "Interview"};

const std::string s_captureModes[] = {"Normal", "Stereo for PC", "Stereo for Phone"};
const int s_captureFrameRates[] = {24, 30, 45, 60};
const std::vector<ConfigMenuState::CaptureResolution> s_monoResolutions = {
    {"1280 x 720", 1280, 720}, {"1920 x 1080", 1920, 1080}, {"2560 x 1440", 2560, 1440}, {"3840 x 2160", 3840, 2160}};
const std::vector<ConfigMenuState::CaptureResolution> s_stereoPcResolutions = {{"4096 x 4096", 4096, 4096},
                                                                               {"5120 x 5120", 5120, 5120}};
const std::vector<ConfigMenuState::CaptureResolution> s_stereoPhoneResolutions = {{"2048 x 2048", 2048, 2048}};

const float s_inputLevelWeights[] = {0.0003f, 0.0006f, 0.0009f, 0.0006f, 0.0003f};

constexpr float kDevicePollSeconds = 0.2f;
constexpr int kValueStyle = 4;

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A table mode from the room or a peer; anything unknown counts as no table.
int CheckedTableMode(int mode) { return mode >= 0 && mode <= 3 ? mode : 0; }

// The chair count a table mode allows.
int CapChairs(int mode, int count) {
  switch (mode) {
    case 1: return std::min(count, 10);
    case 2: return std::min(count, 12);
    case 3: return 2;
    default: return 0;
  }
}

VoxelProject* AsVoxelProject(BaseProject* project) { return BaseProject::ToVoxelProject(project); }

void SetButtonLook(Widget* button, const char* colourVariable, bool lineVisible) {
  if (!button) return;
  button->GetProxy().SetColor(GUILoader::GetInstance().GetColorVariable(colourVariable));
  if (Widget* line = FindLayoutWidget(button, kLayout, "ActiveLine")) line->SetVisible(lineVisible);
}

}  // namespace

const ConfigMenuState::TabInfo& ConfigMenuState::GetTabInfo(Tab tab) { return kTabs[tab]; }

std::string ConfigMenuState::HighlightedText(Tab tab) {
  return std::string("<b><c#e89c38ff>") + kTabs[tab].text + "</c></b>";
}

const std::vector<ConfigMenuState::CaptureResolution>& ConfigMenuState::ResolutionsOf(const std::string& mode) {
  if (mode == s_captureModes[1]) return s_stereoPcResolutions;
  if (mode == s_captureModes[2]) return s_stereoPhoneResolutions;
  return s_monoResolutions;
}

std::string ConfigMenuState::SkyboxName(int id) {
  // Ids come from config.xml and from peers: only -2..2 have a name.
  if (id >= 0 && id <= 2) return s_skyboxNames[id];
  if (id == -1 || id == -2) return s_skyboxNames[2 - id];
  return "Unknown";
}

std::string ConfigMenuState::DeviceLabel(const std::string& name, bool input) {
  static const std::regex inputPattern("\\(.*\\)?");
  static const std::regex outputPattern("\\(.*\\)");
  std::smatch match;
  if (!std::regex_search(name, match, input ? inputPattern : outputPattern)) return std::string();
  std::string text = match.str().substr(1);
  if (!text.empty() && text.back() == ')') text.pop_back();
  return text;
}

ConfigMenuState::ConfigMenuState(MenuStateMachine* machine) : MenuState(machine) { SetPaused(false); }

ConfigMenuState::~ConfigMenuState() {
  // The shown list belongs to the menu root (deleted by the base); every
  // other list is still inside its own layout.
  delete m_audioInputItemTemplate;
  delete m_audioOutputItemTemplate;
  for (Widget* layout : m_tabLayouts) delete layout;
}

void ConfigMenuState::Build() {
  Core* core = GetCore();
  if (QX::EventManager* events = core ? core->GetEventManager() : nullptr)
    events->Subscribe<QX::BasicEvents::GUIAction>(this, 0xFF);
  GUILoader& loader = GUILoader::GetInstance();
  m_root = loader.LoadDOC(kLayout);
  for (int t = 0; t < kTabCount; ++t) m_tabLayouts[t] = loader.LoadDOC(kTabs[t].layout);
  m_audioInputItemTemplate = loader.LoadDOC("AudioInputListItem.xml");
  m_audioOutputItemTemplate = loader.LoadDOC("AudioOutputListItem.xml");
  ResetTabButtons();
  HighlightTab(General);
  RebuildTab();
}

void ConfigMenuState::Update(float dt, QX::Camera* /*camera*/) {
  if (m_currentTab == General) FollowSharedCut();
  if (m_currentTab == Audio) PollAudioDevices(dt);
}

void ConfigMenuState::Close() { m_stateMachine->PopState(); }

void ConfigMenuState::ResetTabButtons() {
  if (!m_root) return;
  for (const char* name : s_tabButtonNames) SetButtonLook(FindLayoutWidget(m_root, kLayout, name), "FaintBackground", true);
  for (const TabInfo& tab : kTabs)
    if (auto* label = dynamic_cast<Label*>(FindLayoutWidget(m_root, kLayout, tab.label))) label->SetText(tab.text, false);
}

void ConfigMenuState::HighlightTab(Tab tab) {
  if (!m_root) return;
  Widget* button = FindLayoutWidget(m_root, kLayout, kTabs[tab].button);
  SetButtonLook(button, "Background", false);
  if (auto* label = dynamic_cast<Label*>(button ? FindLayoutWidget(button, kLayout, kTabs[tab].label) : nullptr))
    label->SetText(HighlightedText(tab), false);
}

void ConfigMenuState::SelectTab(Tab tab, const QX::BasicEvents::GUIAction& action) {
  // The application asks an open Rendering tab to show a changed room this way.
  if (tab == Rendering && action.argument == "refresh" && m_currentTab != Rendering) return;
  ResetTabButtons();
  HighlightTab(tab);
  m_currentTab = tab;
  RebuildTab();
}

void ConfigMenuState::RebuildTab() {
  m_eventHandlers.clear();
  if (!m_root) return;
  Core* core = GetCore();
  QX::EventManager* events = core ? core->GetEventManager() : nullptr;
  Widget* content = FindLayoutWidget(m_root, kLayout, kTabContent);
  if (!content) return;
  content->UnregisterInput();
  // Each list has one owner: the container while shown, its layout otherwise.
  if (Widget* shown = content->RemoveChildByName(kScrollingList)) {
    if (m_shownListTab >= 0 && m_tabLayouts[m_shownListTab])
      m_tabLayouts[m_shownListTab]->AddChild(shown);
    else
      delete shown;
  }
  m_shownListTab = -1;
  Widget* layout = m_tabLayouts[m_currentTab];
  Widget* list = layout ? layout->RemoveChildByName(kScrollingList) : nullptr;
  if (!list) LogMessage(LOG_WARNING, "The layout %s has no widget named %s.", kTabs[m_currentTab].layout, kScrollingList);
  if (list) {
    content->AddChild(list);
    m_shownListTab = m_currentTab;
  }
  if (m_currentTab == Audio) {
    m_inputListDirty = true;
    m_outputListDirty = true;
  }
  if (events && !IsPaused()) content->RegisterInput(events, 1);
  // No snapping: the smallest positive normal float.
  if (auto* scroll = dynamic_cast<ScrollWindow*>(list)) scroll->SetSnapInterval(std::numeric_limits<float>::min());

  m_eventHandlers["volaction_close"] = [this](const QX::BasicEvents::GUIAction&) { m_stateMachine->PopState(); };
  for (int t = 0; t < kTabCount; ++t) {
    const Tab tab = static_cast<Tab>(t);
    m_eventHandlers[kTabs[t].button] = [this, tab](const QX::BasicEvents::GUIAction& action) { SelectTab(tab, action); };
  }
  switch (m_currentTab) {
    case General: FillGeneral(); break;
    case Rendering: FillRendering(); break;
    case Video: FillVideo(); break;
    case Audio: FillAudio(); break;
    case Controller: FillController(); break;
  }
}

void ConfigMenuState::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  Dispatch(m_eventHandlers, action, __FILE__, __LINE__);
}

// ---- Widgets of the shown tab ----

Widget* ConfigMenuState::Find(const char* name) const { return FindLayoutWidget(m_root, kTabs[m_currentTab].layout, name); }

void ConfigMenuState::SetChecked(const char* name, bool checked) const {
  if (auto* box = dynamic_cast<CheckBox*>(Find(name))) box->SetChecked(checked);
}

void ConfigMenuState::SetLabel(const char* name, const std::string& text) const {
  if (auto* label = dynamic_cast<Label*>(Find(name))) label->SetText(text, true);
}

void ConfigMenuState::SetValueLabel(const char* name, const std::string& text) const {
  if (auto* label = dynamic_cast<Label*>(Find(name))) label->SetTextAndStyle(text, kValueStyle, true);
}

void ConfigMenuState::SetSlider(const char* name, float value) const {
  if (auto* slider = dynamic_cast<Slider*>(Find(name))) slider->SetValue(value);
}

void ConfigMenuState::BindCheck(const char* widget, const char* key, const char* action) {
  SetChecked(widget, ConfigManager::GetVariable<bool>(key));
  m_eventHandlers[action] = [key](const QX::BasicEvents::GUIAction& a) { ConfigManager::SetVariable(key, a.value != 0); };
}

void ConfigMenuState::BindSlider(const char* slider, const char* label, const char* key, const char* action,
                                 const char* format, float scale) {
  const float stored = ConfigManager::GetVariable<float>(key);
  SetSlider(slider, stored);
  SetValueLabel(label, Format(format, stored * scale));
  m_eventHandlers[action] = [this, slider, label, key, format, scale](const QX::BasicEvents::GUIAction& a) {
    if (!a.flag) ConfigManager::SetVariable(key, a.x);
    SetValueLabel(label, Format(format, a.x * scale));
    SetSlider(slider, a.x);
  };
}

bool ConfigMenuState::IsConnected() const {
  Core* core = GetCore();
  MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  return client && client->GetState() == MultiplayerClient::Connected;
}

bool ConfigMenuState::IsInSession() const {
  Core* core = GetCore();
  MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  return client && client->IsActiveState();
}

bool ConfigMenuState::UsesSharedCut() const {
  Core* core = GetCore();
  if (!core || !core->GetWorldState() || !core->GetWorldState()->HasFixedBlock()) return false;
  NarrationPlayer* narration = core->GetNarrationPlayer();
  return IsConnected() || (narration && narration->GetState() == NarrationPlayer::Playing);
}

// ---- General and Controller ----

void ConfigMenuState::FillGeneral() {
  Core* core = GetCore();
  StateSync::WorldState* world = core ? core->GetWorldState() : nullptr;
  MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  const bool shared = UsesSharedCut();
  const bool cutMeshes = shared ? world->Read<uint8_t>(StateSync::WorldState::CUT_MESHES) != 0
                                : ConfigManager::GetVariable<bool>("cutMesh");
  const float cutOffset = shared ? world->Read<float>(StateSync::WorldState::MESH_CUT_DISTANCE)
                                 : ConfigManager::GetVariable<float>("surfaceCutOffset");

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
  BindSlider("RadiusSizeSlider", "radius_multiplier_value", "radiusMultiplier", "radiusMultiplier", "%.1fx", 1.0f);
  BindSlider("menuBrightnessSlider", "menuBrightnessValue", "menuBrightness", "menuBrightness", "%.0f%%", 100.0f);
  BindSlider("headClippingRadiusSlider", "headClippingRadiusValue", "headClippingRadius", "headClippingRadius", "%.1fx",
             1.0f);

  SetChecked("demoMode", ConfigManager::GetVariable<bool>("demoMode"));
  m_eventHandlers["demoMode"] = [core](const QX::BasicEvents::GUIAction& a) {
    ConfigManager::SetVariable("demoMode", a.value != 0);
    if (a.value != 0 && core && core->GetHUD())
      core->GetHUD()->ShowFadingMessage("Demo mode activated. Press the O key on your keyboard to exit.", 3000, 0.0003f);
  };

  SetChecked("check_colorBlind", ConfigManager::GetVariable<bool>("useColorBlindMode"));
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  m_eventHandlers["colorBlind"] = [core, project](const QX::BasicEvents::GUIAction& a) {
    const bool on = a.value != 0;
    ConfigManager::SetVariable("useColorBlindMode", on);
    // The project of the rebuild, unless it has been closed since.
    if (!project || project != core->GetCurrentProject() || project->GetChannelCount() < 2) return;
    const VoxelProject::Colors on4[] = {VoxelProject::kViolet, VoxelProject::kYellow, VoxelProject::kLightBlue,
                                        VoxelProject::kBlue};
    const VoxelProject::Colors off4[] = {VoxelProject::kRed, VoxelProject::kGreen, VoxelProject::kBlue,
                                         VoxelProject::kViolet};
    for (int channel = 0; channel < 4; ++channel) project->SetColorIdForChannel(channel, on ? on4[channel] : off4[channel]);
  };

  SetChecked("check_interpolateVoxels", ConfigManager::GetVariable<bool>("interpolateVoxels"));
  m_eventHandlers["interpolateVoxels"] = [core](const QX::BasicEvents::GUIAction& a) {
    // Bricks are loaded again with the new sampling.
    if (VoxelProject* main = core ? AsVoxelProject(core->GetProject()) : nullptr) main->GetOctree()->ClearCache();
    if (VoxelProject* attached = core ? AsVoxelProject(core->GetAttachedProject()) : nullptr)
      attached->GetOctree()->ClearCache();
    ConfigManager::SetVariable("interpolateVoxels", a.value != 0);
  };

  SetChecked("check_cutMesh", cutMeshes);
  m_eventHandlers["volaction_cutMesh"] = [client](const QX::BasicEvents::GUIAction& a) {
    ConfigManager::SetVariable("cutMesh", a.value != 0);
    if (client) client->UpdateCutMeshes(a.value != 0);
  };
  SetSlider("CutSurfaceOffsetSlider", cutOffset);
  SetValueLabel("surfaceCutOffset_label", Format("%.1f", cutOffset));
  m_eventHandlers["surfaceCutOffset"] = [this, client](const QX::BasicEvents::GUIAction& a) {
    if (!a.flag) {
      ConfigManager::SetVariable("surfaceCutOffset", a.x);
      if (client) client->UpdateMeshCutDistance(a.x);
    }
    SetValueLabel("surfaceCutOffset_label", Format("%.1f", a.x));
    SetSlider("CutSurfaceOffsetSlider", a.x);
  };

  // The difference shader needs a project whose render is not RGB; without
  // one its box leaves this menu's layout for good.
  VoxelProject* current = core ? core->GetCurrentProject() : nullptr;
  RenderSchemes* schemes = current ? current->GetRenderSchemes() : nullptr;
  RenderSchemes::Render* render = schemes ? schemes->GetCurrentRender() : nullptr;
  if (Widget* box = m_root->FindByName("check_useDifferenceShader")) {
    if (render && !render->IsOptionEnabled("COLORRGB")) {
      if (auto* check = dynamic_cast<CheckBox*>(box)) check->SetChecked(render->IsOptionEnabled("DIFF"));
    } else {
      box->UnregisterInput();
      delete m_root->RemoveChild(box);
    }
  }
  if (!m_root->FindByName("check_useDifferenceShader"))
    if (Widget* label = Find("useDifferenceShaderLabel")) label->SetVisible(false);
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

void ConfigMenuState::FollowSharedCut() {
  Core* core = GetCore();
  if (!UsesSharedCut() || !core->GetWorldState()->HasFreshState()) return;
  const StateSync::WorldState& world = *core->GetWorldState();
  const float distance = world.Read<float>(StateSync::WorldState::MESH_CUT_DISTANCE);
  SetChecked("check_cutMesh", world.Read<uint8_t>(StateSync::WorldState::CUT_MESHES) != 0);
  SetValueLabel("surfaceCutOffset_label", Format("%.1f", distance));
  SetSlider("CutSurfaceOffsetSlider", distance);
}

void ConfigMenuState::FillController() {
  // Poses move by 1 / smoothing: below 1 they overshoot, at 0 they break.
  const float smoothing = std::max(1.0f, ConfigManager::GetVariable<float>("controllerSmoothing"));
  SetSlider("controllerSmoothingSlider", smoothing);
  SetValueLabel("controllerSmoothingValue", Format("%.1f", smoothing));
  m_eventHandlers["controllerSmoothingSlider"] = [this](const QX::BasicEvents::GUIAction& a) {
    const float value = std::max(1.0f, a.x);
    if (!a.flag) ConfigManager::SetVariable("controllerSmoothing", value);
    SetSlider("controllerSmoothingSlider", value);
    SetValueLabel("controllerSmoothingValue", Format("%.1f", value));
  };

  auto showHand = [this] { SetLabel("option_label_hand", ConfigManager::GetVariable<bool>("isPrimaryWristHand") ? "Left" : "Right"); };
  showHand();
  m_eventHandlers["switch_hand"] = [showHand](const QX::BasicEvents::GUIAction&) {
    ConfigManager::SetVariable("isPrimaryWristHand", !ConfigManager::GetVariable<bool>("isPrimaryWristHand"));
    showHand();
  };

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
    m_eventHandlers[key] = [key](const QX::BasicEvents::GUIAction& a) { ConfigManager::SetVariable(key, a.value != 0); };
  }
}

// ---- Rendering ----

void ConfigMenuState::FillRendering() {
  Core* core = GetCore();
  RoomManager* room = core ? core->GetRoom() : nullptr;
  StateSync::WorldState* world = core ? core->GetWorldState() : nullptr;
  const bool connected = IsConnected() && world && world->HasFixedBlock();

  Widget* workingSet = Find("label_workingset_size");
  Widget* maxDepth = Find("label_maxdepth");
  auto showWorkingSet = [workingSet] {
    if (auto* label = dynamic_cast<Label*>(workingSet))
      label->SetText(Format("%.3f ", ConfigManager::GetVariable<float>("blockStop")), true);
  };
  auto showDepth = [maxDepth] {
    const std::string text = std::to_string(ConfigManager::GetVariable<int>("maxLevel"));
    if (auto* label = dynamic_cast<Label*>(maxDepth)) label->SetText(text == "0" ? "None" : text, true);
  };
  showWorkingSet();
  showDepth();
  SetChecked("check_showSubBoundingBoxes", ConfigManager::GetVariable<bool>("showSubBoundBoxs"));
  SetChecked("check_forceIsotropicity", ConfigManager::GetVariable<bool>("forceIsotropicity"));

  int skybox = ConfigManager::GetVariable<int>("skyboxID");
  bool keep = room && room->GetKeepTVandFloor();
  if (connected) {
    const int32_t shared = world->Read<int32_t>(StateSync::WorldState::SKYBOX_ID);
    skybox = shared % 8;
    keep = shared / 8 != 0;
  }
  SetChecked("check_enable_greenscreen", skybox == -2);
  SetChecked("check_keepTVandFloor", keep);
  SetChecked("check_showRoom", connected ? world->Read<uint8_t>(StateSync::WorldState::IS_ROOM_ON) != 0
                                         : room && room->GetRoomVisibleState() != 0);
  SetLabel("label_skybox_name", SkyboxName(skybox));
  SetChecked("check_enable_fxaa", ConfigManager::GetVariable<bool>("FXAA"));
  SetChecked("check_enable_msaa", ConfigManager::GetVariable<bool>("MSAA"));

  const bool automatic = connected ? world->Read<uint8_t>(StateSync::WorldState::USE_AUTO_BRIGHTNESS) != 0
                                   : ConfigManager::GetVariable<bool>("useAutoRoomBrightness");
  const float skyboxBrightness = ConfigManager::GetVariable<float>("skyboxBrightness");
  const float roomBrightness = connected ? world->Read<float>(StateSync::WorldState::ROOM_BRIGHTNESS)
                                         : ConfigManager::GetVariable<float>("roomBrightness");
  SetChecked("check_manual_brightness", automatic);
  SetSlider("skyboxBrightnessSlider", skyboxBrightness);
  SetSlider("roomBrightnessSlider", roomBrightness);
  SetChecked("FoveationCheckbox", ConfigManager::GetVariable<float>("voxelDistortionCoeff") > 1.0f);
  SetChecked("HighResFoveationCheckbox", ConfigManager::GetVariable<bool>("highResFoveation"));

  std::string hint;
  VoxelProject* main = core ? AsVoxelProject(core->GetProject()) : nullptr;
  VoxelProject* attached = core ? AsVoxelProject(core->GetAttachedProject()) : nullptr;
  auto depth = [](VoxelProject* p) { return std::to_string(p->GetProjectFile().GetPyramidHeight() + 1); };
  if (main && attached) {
    hint = "<c#ffffff99>The opened projects have max depths of " + depth(main) + " and " + depth(attached) + ".</c>";
  } else if (main || attached) {
    hint = "<c#ffffff99>The opened project has a max depth of " + depth(main ? main : attached) + ".</c>";
  }
  SetLabel("MaxDepthHint", hint);
  SetValueLabel("skyboxBrightnessValue", Format("%.0f%%", skyboxBrightness * 100.0f));
  SetValueLabel("roomBrightnessValue", Format("%.0f%%", roomBrightness * 100.0f));
  if (room) ShowTable(CheckedTableMode(room->GetTableMode()));

  m_eventHandlers["volaction_inc_workingset"] = [showWorkingSet](const QX::BasicEvents::GUIAction&) {
    float v = ConfigManager::GetVariable<float>("blockStop") + 0.1f;
    if (v > 2.0f) v = 0.1f;
    ConfigManager::SetVariable("blockStop", v);
    showWorkingSet();
  };
  m_eventHandlers["volaction_dec_workingset"] = [showWorkingSet](const QX::BasicEvents::GUIAction&) {
    float v = ConfigManager::GetVariable<float>("blockStop") - 0.1f;
    if (!(v >= 0.1f)) v = 2.0f;
    ConfigManager::SetVariable("blockStop", v);
    showWorkingSet();
  };
  auto stepDepth = [showDepth](int step) {
    ConfigManager::SetVariable("maxLevel", std::clamp(ConfigManager::GetVariable<int>("maxLevel") + step, 0, 10));
    showDepth();
  };
  m_eventHandlers["volaction_inc_maxdepth"] = [stepDepth](const QX::BasicEvents::GUIAction&) { stepDepth(1); };
  m_eventHandlers["volaction_dec_maxdepth"] = [stepDepth](const QX::BasicEvents::GUIAction&) { stepDepth(-1); };
  m_eventHandlers["showSubBoundingBoxes"] = [](const QX::BasicEvents::GUIAction& a) {
    ConfigManager::SetVariable("showSubBoundBoxs", a.value != 0);
  };
  m_eventHandlers["forceIsotropicity"] = [](const QX::BasicEvents::GUIAction& a) {
    ConfigManager::SetVariable("forceIsotropicity", a.value != 0);
  };
  m_eventHandlers["enableFXAA"] = [](const QX::BasicEvents::GUIAction& a) { ConfigManager::SetVariable("FXAA", a.value != 0); };
  m_eventHandlers["enableMSAA"] = [](const QX::BasicEvents::GUIAction& a) { ConfigManager::SetVariable("MSAA", a.value != 0); };
  m_eventHandlers["highResFoveation"] = [](const QX::BasicEvents::GUIAction& a) {
    ConfigManager::SetVariable("highResFoveation", a.value != 0);
  };

  Widget* skyboxLabel = Find("label_skybox_name");
  m_eventHandlers["skybox_next"] = [this, skyboxLabel](const QX::BasicEvents::GUIAction&) { StepSkybox(true, skyboxLabel); };
  m_eventHandlers["skybox_prev"] = [this, skyboxLabel](const QX::BasicEvents::GUIAction&) { StepSkybox(false, skyboxLabel); };
  m_eventHandlers["enableGreenScreen"] = [this, core, room, skyboxLabel](const QX::BasicEvents::GUIAction& a) {
    const int n = a.value != 0 ? -2 : -1;
    ConfigManager::SetVariable("skyboxID", n);
    bool keep = room && room->GetKeepTVandFloor();
    if (IsInSession()) {
      if (IsConnected()) keep = core->GetWorldState()->Read<int32_t>(StateSync::WorldState::SKYBOX_ID) / 8 != 0;
      core->GetMultiplayerClient()->UpdateSkyboxID((int(keep) << 3) ^ n);
    }
    if (room) room->KeepFloorAndTV(keep);
    if (auto* label = dynamic_cast<Label*>(skyboxLabel)) label->SetText(SkyboxName(n), true);
  };
  m_eventHandlers["keepTVandFloor"] = [this, core, room](const QX::BasicEvents::GUIAction& a) {
    const int id = IsConnected() ? core->GetWorldState()->Read<int32_t>(StateSync::WorldState::SKYBOX_ID) % 8
                                 : ConfigManager::GetVariable<int>("skyboxID");
    if (room) room->KeepFloorAndTV(a.value != 0);
    if (IsInSession()) core->GetMultiplayerClient()->UpdateSkyboxID(a.value != 0 ? id ^ 8 : id);
  };
  m_eventHandlers["showRoom"] = [core, room](const QX::BasicEvents::GUIAction& a) {
    if (room) room->SetRoomVisibleState(a.value != 0 ? 1 : 0);
    if (core && core->GetMultiplayerClient()) core->GetMultiplayerClient()->UpdateIsRoomOn(a.value != 0 ? 1 : 0);
  };
  m_eventHandlers["autoBrightness"] = [this, core](const QX::BasicEvents::GUIAction& a) {
    const bool on = a.value != 0;
    ConfigManager::SetVariable("useAutoRoomBrightness", on);
    if (IsInSession()) core->GetMultiplayerClient()->UpdateAutoBrightness(on);
    SetChecked("check_manual_brightness", on);
  };
  BindSlider("skyboxBrightnessSlider", "skyboxBrightnessValue", "skyboxBrightness", "skyboxBrightness", "%.0f%%",
             100.0f);
  m_eventHandlers["roomBrightness"] = [this, core](const QX::BasicEvents::GUIAction& a) {
    if (!a.flag) {
      // Moving the brightness by hand ends the automatic brightness.
      ConfigManager::SetVariable("roomBrightness", a.x);
      ConfigManager::SetVariable("useAutoRoomBrightness", false);
      if (IsInSession()) {
        core->GetMultiplayerClient()->UpdateAutoBrightness(false);
        core->GetMultiplayerClient()->UpdateRoomBrightnessValue(a.x);
      }
      SetChecked("check_manual_brightness", false);
    }
    SetValueLabel("roomBrightnessValue", Format("%.0f%%", a.x * 100.0f));
    SetSlider("roomBrightnessSlider", a.x);
  };
  m_eventHandlers["enableFoveation"] = [core](const QX::BasicEvents::GUIAction& a) {
    const bool on = a.value != 0;
    ConfigManager::SetVariable("voxelDistortionCoeff", on ? 4.0f : 1.0f);
    if (VoxelProject* main = core ? AsVoxelProject(core->GetProject()) : nullptr) main->SetFoveated(on);
    if (VoxelProject* attached = core ? AsVoxelProject(core->GetAttachedProject()) : nullptr) attached->SetFoveated(on);
  };
  m_eventHandlers["table_next"] = [this](const QX::BasicEvents::GUIAction&) { StepTable(true); };
  m_eventHandlers["table_prev"] = [this](const QX::BasicEvents::GUIAction&) { StepTable(false); };
  m_eventHandlers["add_chair"] = [this](const QX::BasicEvents::GUIAction&) { StepChairs(true); };
  m_eventHandlers["remove_chair"] = [this](const QX::BasicEvents::GUIAction&) { StepChairs(false); };
}

void ConfigMenuState::StepSkybox(bool next, Widget* label) {
  Core* core = GetCore();
  RoomManager* room = core ? core->GetRoom() : nullptr;
  const bool connected = IsConnected();
  const int32_t shared = connected ? core->GetWorldState()->Read<int32_t>(StateSync::WorldState::SKYBOX_ID) : 0;
  int id = connected ? shared % 8 : ConfigManager::GetVariable<int>("skyboxID");
  // The green screen is left only through its own box.
  if (id == -2) return;
  // An id without a name steps as "None" does.
  if (id < -1 || id > 2) id = -1;
  int n = 0;
  if (next) {
    n = (id + 1) % 4;
    if (n == 3) n = -1;
  } else {
    n = id == -1 ? 2 : id - 1;
  }
  ConfigManager::SetVariable("skyboxID", n);
  if (auto* text = dynamic_cast<Label*>(label)) text->SetText(SkyboxName(n), true);
  if (room) room->HideWindows(n < 0);
  if (IsInSession()) {
    const bool keep = connected ? shared / 8 != 0 : room && room->GetKeepTVandFloor();
    core->GetMultiplayerClient()->UpdateSkyboxID((int(keep) << 3) ^ n);
  }
}

bool ConfigMenuState::RefusedInMirrorMode(const char* warning) const {
  Core* core = GetCore();
  StateSync::WorldState* world = core ? core->GetWorldState() : nullptr;
  if (!world || !world->HasFixedBlock() || world->Read<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED) == 0)
    return false;
  if (core->GetHUD()) core->GetHUD()->ShowWarning(warning, 2000);
  return true;
}

void ConfigMenuState::ShowTable(int mode) {
  RoomManager* room = GetCore()->GetRoom();
  SetLabel("label_table", s_tableNames[mode]);
  if (mode == 0 || mode == 3) room->SetChairCount(mode == 3 ? 2 : 0);
  if (mode == 2) room->SetChairCount(std::min(room->GetChairCount(), 12));
  SetLabel("chair_label", std::to_string(room->GetChairCount()));
}

void ConfigMenuState::StepTable(bool next) {
  if (RefusedInMirrorMode("Cannot Adjust Table in Mirror Mode")) return;
  Core* core = GetCore();
  RoomManager* room = core ? core->GetRoom() : nullptr;
  if (!room) return;
  const int mode = CheckedTableMode(IsConnected() ? core->GetWorldState()->Read<uint8_t>(
                                                        StateSync::WorldState::FURNITURE_SETTING_ID)
                                                  : room->GetTableMode());
  const int n = next ? (mode + 1) % 4 : (mode + 3) % 4;
  room->SetTableSeating(static_cast<uint8_t>(n));
  // Conference keeps the count; the others set or cap it.
  if (n == 1) {
    SetLabel("label_table", s_tableNames[n]);
  } else {
    ShowTable(n);
  }
  if (IsInSession()) {
    core->GetMultiplayerClient()->UpdateConferenceTableID(static_cast<uint8_t>(n));
    core->GetMultiplayerClient()->UpdateChairCount(static_cast<uint8_t>(room->GetChairCount()));
  }
}

void ConfigMenuState::StepChairs(bool add) {
  if (RefusedInMirrorMode("Cannot Adjust Chairs in Mirror Mode")) return;
  Core* core = GetCore();
  RoomManager* room = core ? core->GetRoom() : nullptr;
  if (!room) return;
  const int count = IsConnected() ? core->GetWorldState()->Read<uint8_t>(StateSync::WorldState::CHAIR_COUNT)
                                  : room->GetChairCount();
  uint8_t n = 0;
  if (add) {
    n = static_cast<uint8_t>(count + 1);
    if (n == RoomManager::kMaxChairs) n = 0;
    room->SetChairCount(n);
  } else {
    // Below zero wraps to the table's maximum.
    n = static_cast<uint8_t>(count - 1);
  }
  // Counts from a peer are capped here as well.
  room->SetChairCount(CapChairs(CheckedTableMode(room->GetTableMode()), n));
  SetLabel("chair_label", std::to_string(room->GetChairCount()));
  if (IsInSession()) core->GetMultiplayerClient()->UpdateChairCount(static_cast<uint8_t>(room->GetChairCount()));
}

// ---- Video ----

bool ConfigMenuState::IsCapturing() const {
  Core* core = GetCore();
  return core && core->GetKeyFrameManager() && core->GetKeyFrameManager()->GetIsCapturing();
}

void ConfigMenuState::RefreshCaptureLabels() {
  const std::string mode = ConfigManager::GetVariable<std::string>("videoCaptureMode");
  m_captureResolutions = ResolutionsOf(mode);
  SetLabel("label_current_capture_mode", mode);
  const int height = ConfigManager::GetVariable<int>("videoCaptureResolution");
  const auto found = std::find_if(m_captureResolutions.begin(), m_captureResolutions.end(),
                                  [height](const CaptureResolution& r) { return r.height == height; });
  SetLabel("label_current_resolution",
           found != m_captureResolutions.end() ? found->label : m_captureResolutions.front().label);
  SetLabel("label_current_framerate", std::to_string(ConfigManager::GetVariable<int>("captureFrameRate")));
}

void ConfigMenuState::StepCaptureMode(bool increase) {
  if (IsCapturing()) return;
  const std::string mode = ConfigManager::GetVariable<std::string>("videoCaptureMode");
  const auto at = std::find(std::begin(s_captureModes), std::end(s_captureModes), mode);
  const int i = static_cast<int>(at - std::begin(s_captureModes));
  const int n = increase ? (i + 1) % 3 : (i + 3 - 1) % 3;
  ConfigManager::SetVariable("videoCaptureMode", s_captureModes[n]);
  RefreshCaptureLabels();
  // A new mode starts at its lowest resolution.
  ConfigManager::SetVariable("videoCaptureResolution", m_captureResolutions.front().height);
}

void ConfigMenuState::StepCaptureResolution(bool increase) {
  if (IsCapturing()) return;
  const int height = ConfigManager::GetVariable<int>("videoCaptureResolution");
  const auto found = std::find_if(m_captureResolutions.begin(), m_captureResolutions.end(),
                                  [height](const CaptureResolution& r) { return r.height == height; });
  const int n = static_cast<int>(m_captureResolutions.size());
  if (n == 0) return;
  const int i = found != m_captureResolutions.end() ? static_cast<int>(found - m_captureResolutions.begin()) : 0;
  const int next = increase ? (i + 1) % n : (i + n - 1) % n;
  ConfigManager::SetVariable("videoCaptureResolution", m_captureResolutions[size_t(next)].height);
  RefreshCaptureLabels();
}

void ConfigMenuState::StepFrameRate(bool increase) {
  if (IsCapturing()) return;
  const int rate = ConfigManager::GetVariable<int>("captureFrameRate");
  const auto at = std::find(std::begin(s_captureFrameRates), std::end(s_captureFrameRates), rate);
  const int i = static_cast<int>(at - std::begin(s_captureFrameRates));
  const int n = s_captureFrameRates[increase ? (i + 1) % 4 : (i + 4 - 1) % 4];
  SetLabel("label_current_framerate", std::to_string(n));
  ConfigManager::SetVariable("captureFrameRate", n);
}

void ConfigMenuState::FillVideo() {
  const float bitRate = ConfigManager::GetVariable<float>("captureBitRateMbps");
  SetValueLabel("capture_bitRate_value", Format("%.1f Mbps", bitRate));
  SetSlider("BitRateSlider", bitRate);
  BindSlider("CameraSmoothingSlider", "camera_smoothing_value", "cameraSmoothing", "captureCameraSmoothing", "%.1f",
             1.0f);
  SetChecked("check_dataQuality", ConfigManager::GetVariable<bool>("useHighDataQuality"));
  SetChecked("check_msaa", ConfigManager::GetVariable<bool>("useMSAA"));
  RefreshCaptureLabels();

  m_eventHandlers["vidcapture_increase_state"] = [this](const QX::BasicEvents::GUIAction&) { StepCaptureMode(true); };
  m_eventHandlers["vidcapture_decrease_state"] = [this](const QX::BasicEvents::GUIAction&) { StepCaptureMode(false); };
  m_eventHandlers["vidcapture_increase_resolution"] = [this](const QX::BasicEvents::GUIAction&) {
    StepCaptureResolution(true);
  };
  m_eventHandlers["vidcapture_decrease_resolution"] = [this](const QX::BasicEvents::GUIAction&) {
    StepCaptureResolution(false);
  };
  m_eventHandlers["vidcapture_increase_framerate"] = [this](const QX::BasicEvents::GUIAction&) { StepFrameRate(true); };
  m_eventHandlers["vidcapture_decrease_framerate"] = [this](const QX::BasicEvents::GUIAction&) { StepFrameRate(false); };
  m_eventHandlers["captureBitRate"] = [this](const QX::BasicEvents::GUIAction& a) {
    // A running capture keeps its bit rate: the slider goes back.
    if (IsCapturing()) {
      SetSlider("BitRateSlider", ConfigManager::GetVariable<float>("captureBitRateMbps"));
      return;
    }
    if (!a.flag) ConfigManager::SetVariable("captureBitRateMbps", a.x);
    SetValueLabel("capture_bitRate_value", Format("%.1f Mbps", a.x));
    SetSlider("BitRateSlider", a.x);
  };
  m_eventHandlers["captureDataQuality"] = [this](const QX::BasicEvents::GUIAction& a) {
    if (IsCapturing()) {
      SetChecked("check_dataQuality", a.value == 0);
      return;
    }
    ConfigManager::SetVariable("useHighDataQuality", a.value != 0);
  };
  m_eventHandlers["useMSAA"] = [](const QX::BasicEvents::GUIAction& a) { ConfigManager::SetVariable("useMSAA", a.value != 0); };
  for (const char* key : {"stereoResolution", "captureResolution"}) {
    m_eventHandlers[key] = [this, key](const QX::BasicEvents::GUIAction& a) {
      if (IsCapturing()) return;
      int value = 0;
      const char* first = a.argument.data();
      const char* last = first + a.argument.size();
      const auto [end, error] = std::from_chars(first, last, value);
      if (a.argument.empty() || error != std::errc() || end != last) {
        LogMessage(LOG_WARNING, "The argument \"%s\" of %s is not a decimal integer.", a.argument.c_str(), key);
        PrintFunc("File:%s\nline:%d\n", __FILE__, __LINE__);
        return;
      }
      ConfigManager::SetVariable(key, value);
      RefreshCaptureLabels();
    };
  }
}

// ---- Audio ----

void ConfigMenuState::FillAudio() {
  Core* core = GetCore();
  AudioScene* audio = core ? core->GetAudioScene() : nullptr;
  m_eventHandlers["select_audio_input"] = [this, audio](const QX::BasicEvents::GUIAction& a) {
    if (!audio || !audio->GetDeviceSelector().SetInputDevice(a.argument)) return;
    m_inputListDirty = true;
    ConfigManager::SetVariable("defaultAudioInput", a.argument);
  };
  m_eventHandlers["select_audio_output"] = [this, audio](const QX::BasicEvents::GUIAction& a) {
    if (!audio || !audio->GetDeviceSelector().SetOutputDevice(a.argument)) return;
    m_outputListDirty = true;
    ConfigManager::SetVariable("defaultAudioOutput", a.argument);
  };
  m_eventHandlers["button_audioOutputTest"] = [audio](const QX::BasicEvents::GUIAction&) {
    if (audio) audio->QueueTone(true);
  };
  m_eventHandlers["useSpatialAudio"] = [audio](const QX::BasicEvents::GUIAction& a) {
    ConfigManager::SetVariable("useSpatialAudio", a.value != 0);
    if (audio) audio->SetUseSpatialAudio(a.value != 0);
  };
  SetChecked("check_useSpatialAudio", ConfigManager::GetVariable<bool>("useSpatialAudio"));
}

void ConfigMenuState::PollAudioDevices(float dt) {
  m_devicePollTimer += dt;
  if (m_devicePollTimer < kDevicePollSeconds) return;
  m_devicePollTimer = 0.0f;
  Core* core = GetCore();
  AudioScene* audio = core ? core->GetAudioScene() : nullptr;
  if (audio) {
    AudioDeviceSelector& devices = audio->GetDeviceSelector();
    if (m_inputListDirty || int(devices.GetAvailableInputDeviceNames().size()) != m_inputDeviceCount ||
        devices.GetCurrentInputDeviceName() != m_inputDeviceName) {
      RebuildAudioList(true);
      m_inputListDirty = false;
    }
    if (m_outputListDirty || int(devices.GetAvailableOutputDeviceNames().size()) != m_outputDeviceCount ||
        devices.GetCurrentOutputDeviceName() != m_outputDeviceName) {
      RebuildAudioList(false);
      m_outputListDirty = false;
    }
  }
  UpdateInputLevelMeter();
}

void ConfigMenuState::RebuildAudioList(bool input) {
  if (m_currentTab != Audio) return;
  Core* core = GetCore();
  AudioScene* audio = core ? core->GetAudioScene() : nullptr;
  if (!audio) return;
  AudioDeviceSelector& devices = audio->GetDeviceSelector();
  const std::string current = input ? devices.GetCurrentInputDeviceName() : devices.GetCurrentOutputDeviceName();
  const std::vector<std::string> names =
      input ? devices.GetAvailableInputDeviceNames() : devices.GetAvailableOutputDeviceNames();
  auto* container =
      dynamic_cast<ScrollWindow*>(Find(input ? "audio_input_list_container" : "audio_output_list_container"));
  Widget* itemTemplate = input ? m_audioInputItemTemplate : m_audioOutputItemTemplate;
  (input ? m_inputDeviceCount : m_outputDeviceCount) = static_cast<int>(names.size());
  (input ? m_inputDeviceName : m_outputDeviceName) = current;
  if (!container || !itemTemplate) return;
  const char* templateName = input ? "AudioInputListItem.xml" : "AudioOutputListItem.xml";
  container->ForEachChild([](Widget* child) { child->UnregisterInput(); });
  container->DeleteChildren();
  QX::EventManager* events = core->GetEventManager();
  for (size_t i = 0; i < names.size(); ++i) {
    Widget* item = itemTemplate->DeepClone();
    item->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, 80.0f * static_cast<float>(i));
    Widget* root = FindLayoutWidget(item, templateName, "item_root");
    if (auto* button = dynamic_cast<InputWidget*>(root)) button->SetArgument(names[i]);
    if (auto* label = dynamic_cast<Label*>(FindLayoutWidget(item, templateName, "item_name")))
      label->SetText(DeviceLabel(names[i], input), true);
    if (root) {
      if (names[i] == current) root->GetProxy().SetColor(GUILoader::GetInstance().GetColorVariable("Accent"));
      root->SetName("item_root_" + names[i]);
    }
    if (events && !IsPaused()) item->RegisterInput(events, 1);
    container->AddChild(item);
  }
  container->SetContentLength(90.0f * static_cast<float>(names.size()));
  container->SetScrollFactor(0.2f);
  container->SetSnapInterval(90.0f);
}

void ConfigMenuState::UpdateInputLevelMeter() {
  Core* core = GetCore();
  AudioScene* audio = core ? core->GetAudioScene() : nullptr;
  // Silence still shows a little of every bar.
  const float amplitude = static_cast<float>(std::max(audio ? audio->GetCaptureAmplitude() : 0, 1));
  for (int k = 0; k < 5; ++k) {
    const std::string name = "input" + std::to_string(k + 1);
    if (Widget* bar = Find(name.c_str()))
      bar->SetLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::REL,
                               std::min(amplitude * s_inputLevelWeights[k] + 0.05f, 1.0f) * 100.0f);
  }
}
