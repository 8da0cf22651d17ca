// ConfigMenuState: the Rendering tab: streaming, anti-aliasing, foveation and the
// meeting room, which in a session is shown from and published to the shared
// world state.
#include "menustates/configmenustate.h"

#include <algorithm>
#include <string>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/widget.h"
#include "statesync/worldstate.h"
#include "vrscene/hud.h"
#include "vrscene/roommanager.h"

namespace {

// Ids 0 to 2 index this table directly; the negative ids -1 and -2 use entries 3 and 4. SkyboxName
// depends on this order.
const char* const s_skyboxNames[] = {"Nebulae", "Sunny", "Sunset", "None", "Green Screen"};
// Indexed by table mode without a range test, so a mode has to pass CheckedTableMode first.
const char* const s_tableNames[] = {"OFF", "Conference", "Round Table", "Interview"};

// A table mode from the room or a peer; anything unknown counts as no table.
int CheckedTableMode(int mode) {
  return mode >= 0 && mode <= 3 ? mode : 0;
}

// The chair count a table mode allows.
int CapChairs(int mode, int count) {
  // Mode 3 gives two chairs whatever the count is, so neither adding nor removing changes it. An
  // unknown mode gives none, like mode 0.
  switch (mode) {
    case 1:
      return std::min(count, 10);
    case 2:
      return std::min(count, 12);
    case 3:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

std::string ConfigMenuState::SkyboxName(int id) {
  // Ids come from config.xml and from peers: only -2..2 have a name.
  if (id >= 0 && id <= 2) return s_skyboxNames[id];
  // -1 gives 2 + 1 = 3, "None"; -2 gives 2 + 2 = 4, "Green Screen".
  if (id == -1 || id == -2) return s_skyboxNames[2 - id];
  return "Unknown";
}

// Sets the controls first, from the world state when connected and otherwise from the settings and
// the room, then registers the handlers. Many handlers keep the room and label pointers found
// here, so these must outlive the handlers.
void ConfigMenuState::FillRendering() {
  Core* core = GetCore();
  RoomManager* room = core ? core->GetRoom() : nullptr;
  StateSync::WorldState* world = core ? core->GetWorldState() : nullptr;
  // Guards the world reads in this fill: without the fixed block the local values are shown, even
  // while connected.
  const bool connected = IsConnected() && world && world->HasFixedBlock();

  Widget* workingSet = Find("label_workingset_size");
  Widget* maxDepth = Find("label_maxdepth");
  // The menu shows and steps the working set as a factor of the default
  // refinement; the setting keeps the octree's own unit.
  auto workingSetSize = [] {
    // The inverse of the multiplication in the two handlers below; both must use the same
    // constant, or each step would also rescale the setting.
    return ConfigManager::GetVariable<float>("blockStop") / OctreeDriver::kBlockStopPerWorkingSet;
  };
  auto showWorkingSet = [workingSet, workingSetSize] {
    if (auto* label = dynamic_cast<Label*>(workingSet))
      label->SetText(FormatValue("%.3f ", workingSetSize()), true);
  };
  auto showDepth = [maxDepth] {
    const std::string text = std::to_string(ConfigManager::GetVariable<int>("maxLevel"));
    // A depth of 0 is shown as "None".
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
    // The shared number packs the skybox id with the keep flag, written as (keep << 3) ^ id. Id 2
    // with the flag is 10: 10 % 8 = 2 and 10 / 8 = 1. Id -1 with the flag is -9: C++ division
    // truncates towards zero, so -9 % 8 = -1 and -9 / 8 = -1, which is not zero. Without the flag
    // -1 stays -1, and -1 / 8 = 0.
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
  // The skybox brightness comes from the user's own setting even when connected; the room
  // brightness is shared.
  const float skyboxBrightness = ConfigManager::GetVariable<float>("skyboxBrightness");
  const float roomBrightness = connected ? world->Read<float>(StateSync::WorldState::ROOM_BRIGHTNESS)
                                         : ConfigManager::GetVariable<float>("roomBrightness");
  // Despite its name, this box is checked while the brightness is automatic.
  SetChecked("check_manual_brightness", automatic);
  SetSlider("skyboxBrightnessSlider", skyboxBrightness);
  SetSlider("roomBrightnessSlider", roomBrightness);
  // The setting is a coefficient and not a switch: above 1 counts as on. The handler writes 4 or
  // 1, which fits this test.
  SetChecked("FoveationCheckbox", ConfigManager::GetVariable<float>("voxelDistortionCoeff") > 1.0f);
  SetChecked("HighResFoveationCheckbox", ConfigManager::GetVariable<bool>("highResFoveation"));

  std::string hint;
  VoxelProject* main = core ? BaseProject::ToVoxelProject(core->GetProject()) : nullptr;
  VoxelProject* attached = core ? BaseProject::ToVoxelProject(core->GetAttachedProject()) : nullptr;
  // One more than the pyramid height: a height of 5 is reported as 6.
  auto depth = [](VoxelProject* p) { return std::to_string(p->GetProjectFile().GetPyramidHeight() + 1); };
  // Two open projects name both depths, one names its own, and with none the hint is set to an
  // empty text.
  if (main && attached) {
    hint = "<c#ffffff99>The opened projects have max depths of " + depth(main) + " and " + depth(attached) +
           ".</c>";
  } else if (main || attached) {
    hint = "<c#ffffff99>The opened project has a max depth of " + depth(main ? main : attached) + ".</c>";
  }
  SetLabel("MaxDepthHint", hint);
  SetValueLabel("skyboxBrightnessValue", FormatValue("%.0f%%", skyboxBrightness * 100.0f));
  SetValueLabel("roomBrightnessValue", FormatValue("%.0f%%", roomBrightness * 100.0f));
  // ShowTable uses the room without a null test and indexes the table names, hence the two guards
  // here. It can also change the room's chair count.
  if (room) ShowTable(CheckedTableMode(room->GetTableMode()));

  // Steps of 0.1 gather rounding: the ends are matched to a thousandth.
  m_eventHandlers["volaction_inc_workingset"] = [showWorkingSet,
                                                 workingSetSize](const QX::BasicEvents::GUIAction&) {
    float v = workingSetSize() + 0.1f;
    // Past the upper end the size starts again at 0.1: 2.0 + 0.1 = 2.1 wraps, while 1.9 + 0.1 may
    // come out a little above 2.0 and still counts as 2.0.
    if (v > 2.0005f) v = 0.1f;
    ConfigManager::SetVariable("blockStop", v * OctreeDriver::kBlockStopPerWorkingSet);
    showWorkingSet();
  };
  m_eventHandlers["volaction_dec_workingset"] = [showWorkingSet,
                                                 workingSetSize](const QX::BasicEvents::GUIAction&) {
    float v = workingSetSize() - 0.1f;
    // Below the lower end it goes round to 2.0: 0.1 - 0.1 wraps, while 0.2 - 0.1 stays even if
    // rounding leaves it just under 0.1. The negated comparison sends a NaN to 2.0 as well.
    if (!(v >= 0.0995f)) v = 2.0f;
    ConfigManager::SetVariable("blockStop", v * OctreeDriver::kBlockStopPerWorkingSet);
    showWorkingSet();
  };
  // Unlike the working set, the depth stops at its ends, 0 and 10, and does not wrap.
  auto stepDepth = [showDepth](int step) {
    ConfigManager::SetVariable("maxLevel",
                               std::clamp(ConfigManager::GetVariable<int>("maxLevel") + step, 0, 10));
    showDepth();
  };
  m_eventHandlers["volaction_inc_maxdepth"] = [stepDepth](const QX::BasicEvents::GUIAction&) {
    stepDepth(1);
  };
  m_eventHandlers["volaction_dec_maxdepth"] = [stepDepth](const QX::BasicEvents::GUIAction&) {
    stepDepth(-1);
  };
  m_eventHandlers["showSubBoundingBoxes"] = [](const QX::BasicEvents::GUIAction& a) {
    ConfigManager::SetVariable("showSubBoundBoxs", a.value != 0);
  };
  m_eventHandlers["forceIsotropicity"] = [](const QX::BasicEvents::GUIAction& a) {
    ConfigManager::SetVariable("forceIsotropicity", a.value != 0);
  };
  m_eventHandlers["enableFXAA"] = [](const QX::BasicEvents::GUIAction& a) {
    ConfigManager::SetVariable("FXAA", a.value != 0);
  };
  m_eventHandlers["enableMSAA"] = [](const QX::BasicEvents::GUIAction& a) {
    ConfigManager::SetVariable("MSAA", a.value != 0);
  };
  m_eventHandlers["highResFoveation"] = [](const QX::BasicEvents::GUIAction& a) {
    ConfigManager::SetVariable("highResFoveation", a.value != 0);
  };

  Widget* skyboxLabel = Find("label_skybox_name");
  m_eventHandlers["skybox_next"] = [this, skyboxLabel](const QX::BasicEvents::GUIAction&) {
    StepSkybox(true, skyboxLabel);
  };
  m_eventHandlers["skybox_prev"] = [this, skyboxLabel](const QX::BasicEvents::GUIAction&) {
    StepSkybox(false, skyboxLabel);
  };
  m_eventHandlers["enableGreenScreen"] = [this, core, room,
                                          skyboxLabel](const QX::BasicEvents::GUIAction& a) {
    // Switching the green screen off leads to "None" and not to the skybox shown before it.
    const int n = a.value != 0 ? -2 : -1;
    ConfigManager::SetVariable("skyboxID", n);
    // The keep flag travels in the same number as the id, so it has to be fetched and sent again,
    // or publishing the new id would clear it. When connected, the shared flag wins over the
    // room's.
    bool keep = room && room->GetKeepTVandFloor();
    if (IsInSession()) {
      if (IsConnected())
        keep = core->GetWorldState()->Read<int32_t>(StateSync::WorldState::SKYBOX_ID) / 8 != 0;
      // XOR and not addition, because the id is negative: with the flag, 8 ^ -2 = -10, which
      // readers split into -10 % 8 = -2 and a non-zero -10 / 8. Adding would give 6.
      core->GetMultiplayerClient()->UpdateSkyboxID((int(keep) << 3) ^ n);
    }
    if (room) room->KeepFloorAndTV(keep);
    if (auto* label = dynamic_cast<Label*>(skyboxLabel)) label->SetText(SkyboxName(n), true);
  };
  m_eventHandlers["keepTVandFloor"] = [this, core, room](const QX::BasicEvents::GUIAction& a) {
    // The % 8 strips the old flag before the XOR below sets it. A shared 10 gives id 2 and again
    // 10 when the box is checked; without the stripping, 10 ^ 8 = 2 would clear the flag.
    const int id = IsConnected() ? core->GetWorldState()->Read<int32_t>(StateSync::WorldState::SKYBOX_ID) % 8
                                 : ConfigManager::GetVariable<int>("skyboxID");
    if (room) room->KeepFloorAndTV(a.value != 0);
    if (IsInSession()) core->GetMultiplayerClient()->UpdateSkyboxID(a.value != 0 ? id ^ 8 : id);
  };
  m_eventHandlers["showRoom"] = [core, room](const QX::BasicEvents::GUIAction& a) {
    if (room) room->SetRoomVisibleState(a.value != 0 ? 1 : 0);
    if (core && core->GetMultiplayerClient())
      core->GetMultiplayerClient()->UpdateIsRoomOn(a.value != 0 ? 1 : 0);
  };
  m_eventHandlers["autoBrightness"] = [this, core](const QX::BasicEvents::GUIAction& a) {
    const bool on = a.value != 0;
    ConfigManager::SetVariable("useAutoRoomBrightness", on);
    if (IsInSession()) core->GetMultiplayerClient()->UpdateAutoBrightness(on);
    SetChecked("check_manual_brightness", on);
  };
  BindSlider("skyboxBrightnessSlider", "skyboxBrightnessValue", "skyboxBrightness", "skyboxBrightness",
             "%.0f%%", 100.0f);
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
    // Outside the flag test, so label and slider follow each action, also those whose value is not
    // stored yet.
    SetValueLabel("roomBrightnessValue", FormatValue("%.0f%%", a.x * 100.0f));
    SetSlider("roomBrightnessSlider", a.x);
  };
  m_eventHandlers["enableFoveation"] = [core](const QX::BasicEvents::GUIAction& a) {
    const bool on = a.value != 0;
    // Stored for the fill's check box test, then applied to both open projects.
    ConfigManager::SetVariable("voxelDistortionCoeff", on ? 4.0f : 1.0f);
    if (VoxelProject* main = core ? BaseProject::ToVoxelProject(core->GetProject()) : nullptr)
      main->SetFoveated(on);
    if (VoxelProject* attached = core ? BaseProject::ToVoxelProject(core->GetAttachedProject()) : nullptr)
      attached->SetFoveated(on);
  };
  m_eventHandlers["table_next"] = [this](const QX::BasicEvents::GUIAction&) { StepTable(true); };
  m_eventHandlers["table_prev"] = [this](const QX::BasicEvents::GUIAction&) { StepTable(false); };
  m_eventHandlers["add_chair"] = [this](const QX::BasicEvents::GUIAction&) { StepChairs(true); };
  m_eventHandlers["remove_chair"] = [this](const QX::BasicEvents::GUIAction&) { StepChairs(false); };
}

// Walks round four entries: next goes -1, 0, 1, 2 and back to -1, and the other direction runs in
// reverse. The result is stored, shown, applied to the room and, in a session, published with the
// keep flag unchanged.
void ConfigMenuState::StepSkybox(bool next, Widget* label) {
  Core* core = GetCore();
  RoomManager* room = core ? core->GetRoom() : nullptr;
  const bool connected = IsConnected();
  const int32_t shared =
      connected ? core->GetWorldState()->Read<int32_t>(StateSync::WorldState::SKYBOX_ID) : 0;
  int id = connected ? shared % 8 : ConfigManager::GetVariable<int>("skyboxID");
  // The green screen is left only through its own box.
  if (id == -2) return;
  // An id without a name steps as "None" does.
  if (id < -1 || id > 2) id = -1;
  int n = 0;
  if (next) {
    // From 2 the sum is 3, which stands for "None" and becomes -1; from -1 it is 0.
    n = (id + 1) % 4;
    if (n == 3) n = -1;
  } else {
    n = id == -1 ? 2 : id - 1;
  }
  ConfigManager::SetVariable("skyboxID", n);
  if (auto* text = dynamic_cast<Label*>(label)) text->SetText(SkyboxName(n), true);
  // At this point n lies in -1 to 2, so the argument is true just for "None".
  if (room) room->HideWindows(n < 0);
  if (IsInSession()) {
    // Uses the number read at the start, so the id and the flag come from the same shared state.
    const bool keep = connected ? shared / 8 != 0 : room && room->GetKeepTVandFloor();
    core->GetMultiplayerClient()->UpdateSkyboxID((int(keep) << 3) ^ n);
  }
}

// Both tests and tells: true means that the warning has been given, if there is a HUD, and the
// caller must stop. Without a world state or its fixed block nothing is refused.
bool ConfigMenuState::RefusedInMirrorMode(const char* warning) const {
  Core* core = GetCore();
  StateSync::WorldState* world = core ? core->GetWorldState() : nullptr;
  if (!world || !world->HasFixedBlock() ||
      world->Read<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED) == 0)
    return false;
  if (core->GetHUD()) core->GetHUD()->ShowWarning(warning, 2000);
  return true;
}

// Needs a room and a mode from 0 to 3; neither is tested here.
void ConfigMenuState::ShowTable(int mode) {
  RoomManager* room = GetCore()->GetRoom();
  SetLabel("label_table", s_tableNames[mode]);
  // No table means no chairs and mode 3 means two. Mode 2 lowers a larger count to 12, so 14
  // becomes 12 while 8 stays; mode 1 leaves the count alone.
  if (mode == 0 || mode == 3) room->SetChairCount(mode == 3 ? 2 : 0);
  if (mode == 2) room->SetChairCount(std::min(room->GetChairCount(), 12));
  SetLabel("chair_label", std::to_string(room->GetChairCount()));
}

void ConfigMenuState::StepTable(bool next) {
  if (RefusedInMirrorMode("Cannot Adjust Table in Mirror Mode")) return;
  Core* core = GetCore();
  RoomManager* room = core ? core->GetRoom() : nullptr;
  if (!room) return;
  const int mode = CheckedTableMode(
      IsConnected() ? core->GetWorldState()->Read<uint8_t>(StateSync::WorldState::FURNITURE_SETTING_ID)
                    : room->GetTableMode());
  // Adding 3 steps back by one without a negative remainder: from 0 it gives 3, from 3 it gives 2.
  const int n = next ? (mode + 1) % 4 : (mode + 3) % 4;
  room->SetTableSeating(static_cast<uint8_t>(n));
  // Conference keeps the count; the others set or cap it.
  if (n == 1) {
    SetLabel("label_table", s_tableNames[n]);
  } else {
    ShowTable(n);
  }
  // Sent after the room has been changed, so peers get the chair count as ShowTable left it.
  if (IsInSession()) {
    core->GetMultiplayerClient()->UpdateConferenceTableID(static_cast<uint8_t>(n));
    core->GetMultiplayerClient()->UpdateChairCount(static_cast<uint8_t>(room->GetChairCount()));
  }
}

// Steps from the shared count when connected, otherwise from the room's, then lets CapChairs limit
// the result. Removing from 0 wraps the byte to 255, which the cap turns into 10 for mode 1 and 12
// for mode 2.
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
    // Reaching kMaxChairs goes round to zero before the table's own limit is applied.
    if (n == RoomManager::kMaxChairs) n = 0;
    room->SetChairCount(n);
  } else {
    // Below zero wraps to the table's maximum.
    n = static_cast<uint8_t>(count - 1);
  }
  // Counts from a peer are capped here as well.
  room->SetChairCount(CapChairs(CheckedTableMode(room->GetTableMode()), n));
  // Shows and sends the room's count and not n, which may have been above the limit.
  SetLabel("chair_label", std::to_string(room->GetChairCount()));
  if (IsInSession())
    core->GetMultiplayerClient()->UpdateChairCount(static_cast<uint8_t>(room->GetChairCount()));
}
