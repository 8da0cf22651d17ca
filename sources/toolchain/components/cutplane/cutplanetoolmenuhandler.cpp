/*
 * Turns the panel's widget events into stored settings and octree calls, then refills the widgets
 * from that stored state. Most handlers do not rebuild at once: they set m_rebuildPending for this
 * panel and a refresh flag for the other hand, and Update turns both into a call of Rebuild, which
 * fills the tab named by m_currentTab. Deleting a plane spans several calls: a press event arms
 * the slot, Update measures the hold, and then either CancelDelete drops it or DeletePlane carries
 * it out. Rebuild deletes and recreates the list items, so they are looked up by name each time
 * instead of being kept by pointer.
 */
#include "toolchain/components/cutplane/cutplanetoolmenuhandler.h"

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/cutplanemanager.h"
#include "projects/headslabmanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/cutplane/cutplane.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/tool.h"

namespace {

// These four arrays are parallel: index 0 is the settings tab and 1 the cuts tab, the same numbers
// that m_currentTab holds. A further tab needs an entry in each array and a higher loop bound in
// ShowTab.
constexpr const char* kTabHeaders[] = {"settingsTab", "cutsTab"};
constexpr const char* kTabContents[] = {"settingsTabContent", "cutsTabContent"};
constexpr const char* kTabLabels[] = {"SettingsLabel", "CutsLabel"};
constexpr const char* kTabTitles[] = {"Settings", "Cuts"};
constexpr int kValueStyle = 4;

// A whole decimal integer naming one of the ten cut slots, else -1.
int ParseSlot(const std::string& text) {
  // The range test matters even for text that parses: "9" gives 9, but "10" gives -1 because slots
  // run from 0 to kPlaneCount - 1.
  const std::optional<int> value = ToolMenuHandler::ParseWholeNumber(text);
  return value && *value >= 0 && *value < CutPlane::kPlaneCount ? *value : -1;
}

// Expects exactly one floating-point conversion in the format; 0.05 with "%.3f" gives "0.050".
// Text beyond 63 characters is cut off by snprintf.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

std::string FormatInt(int value) { return std::to_string(value); }

// This helper and the four after it accept null: a dynamic_cast of a null pointer, or of a widget
// of another type, gives null and the call does nothing. Callers can therefore pass the result of
// Find directly, even when the layout has no such widget.
void SetValueText(Widget* widget, const std::string& text) {
  if (auto* label = dynamic_cast<Label*>(widget)) label->SetTextAndStyle(text, kValueStyle, true);
}

void SetText(Widget* widget, const std::string& text) {
  if (auto* label = dynamic_cast<Label*>(widget)) label->SetText(text, true);
}

void SetChecked(Widget* widget, bool checked) {
  if (auto* box = dynamic_cast<CheckBox*>(widget)) box->SetChecked(checked);
}

void SetSlider(Widget* widget, float value) {
  if (auto* slider = dynamic_cast<Slider*>(widget)) slider->SetValue(value);
}

void SetArgument(Widget* widget, const std::string& argument) {
  if (auto* input = dynamic_cast<InputWidget*>(widget)) input->SetArgument(argument);
}

glm::vec4 ColorVariable(const char* name) { return GUILoader::GetInstance().GetColorVariable(name); }

}  // namespace

// The item layout is loaded once here and cloned for each list row. If it fails to load, Rebuild
// leaves the cut list empty.
CutPlaneToolMenuHandler::CutPlaneToolMenuHandler(Tool* tool)
    : ToolMenuHandler(tool), m_itemTemplate(GUILoader::GetInstance().LoadDOC("CutPlaneItemTemplate.xml")) {}

CutPlaneToolMenuHandler::~CutPlaneToolMenuHandler() = default;

bool CutPlaneToolMenuHandler::IsRightHand() const { return GetTool() && GetTool()->IsRight(); }

CutPlane* CutPlaneToolMenuHandler::Logic() const {
  return GetTool() ? GetTool()->GetComponent<CutPlane>() : nullptr;
}

Widget* CutPlaneToolMenuHandler::Find(const std::string& name) const {
  return m_menuRoot ? m_menuRoot->FindByName(name) : nullptr;
}

Widget* CutPlaneToolMenuHandler::LoadMenu() {
  m_menuRoot = GUILoader::GetInstance().LoadDOC("CutPlaneToolMenu.xml");
  if (!m_menuRoot) return nullptr;
  // The tab is chosen first because Rebuild reads m_currentTab. The rebuild is not deferred here,
  // since it follows directly and the returned menu should already be filled.
  ShowTab(0, false);
  Rebuild();
  return m_menuRoot;
}

// Puts both tabs into the inactive look first and then activates one, so the result does not
// depend on which tab was open before. Hidden content is also disabled, not just made invisible.
// The tab must be 0 or 1, as it indexes the name arrays unchecked.
void CutPlaneToolMenuHandler::ShowTab(int tab, bool rebuildLater) {
  for (int i = 0; i < 2; ++i) {
    if (Widget* header = Find(kTabHeaders[i])) {
      header->GetProxy().SetColor(ColorVariable("FaintBackground"));
      if (Widget* line = header->FindByName("ActiveLine")) line->SetVisible(true);
    }
    if (Widget* content = Find(kTabContents[i])) {
      content->SetVisible(false);
      content->SetEnabled(false);
    }
    SetText(Find(kTabLabels[i]), kTabTitles[i]);
  }
  if (Widget* header = Find(kTabHeaders[tab])) {
    header->GetProxy().SetColor(ColorVariable("Background"));
    if (Widget* line = header->FindByName("ActiveLine")) line->SetVisible(false);
  }
  if (Widget* content = Find(kTabContents[tab])) {
    content->SetVisible(true);
    content->SetEnabled(true);
  }
  SetText(Find(kTabLabels[tab]), std::string("<b><c#e89c38ff>") + kTabTitles[tab] + "</c></b>");
  m_currentTab = tab;
  // Clicks on a tab header wait for Update to rebuild, so list items are not deleted while a GUI
  // event is still being handled.
  if (rebuildLater) m_rebuildPending = true;
}

// Refills the widgets of the open tab from the configuration and the octree, which hold the real
// state. Without a tool or a controller it changes nothing. The cut list is emptied on either tab,
// so its items exist only while the cuts tab is open.
void CutPlaneToolMenuHandler::Rebuild() {
  Tool* tool = GetTool();
  if (!tool || !tool->GetController()) return;
  Core* core = tool->GetCore();
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  const bool right = IsRightHand();

  if (Widget* container = Find("cut_list_container")) {
    // Undoes the RegisterInput made for each item below and has to come before the items are
    // deleted.
    container->ForEachChild([](Widget* child) { child->UnregisterInput(); });
    container->DeleteChildren();
    if (m_currentTab == 1) {
      SetChecked(Find("show_all_checkbox"), ConfigManager::GetVariable<bool>("showAllPlanes"));
      if (project && m_itemTemplate) {
        const OctreeDriver* octree = project->GetOctree();
        const std::vector<glm::vec4> planes = octree->GetCutPlaneList();
        const CutPlaneManager* colors = project->GetCutPlaneManager();
        for (size_t i = 0; i < planes.size(); ++i) {
          // An all-zero plane marks an unused slot and gets no row. The rows keep their slot
          // numbers, so the index is never renumbered to close the gap.
          if (planes[i] == glm::vec4(0.0f)) continue;
          const int index = static_cast<int>(i);
          const std::string number = FormatInt(index);
          Widget* item = m_itemTemplate->DeepClone();
          // The position follows the slot, not the count of rows: with slots 0 and 2 in use, their
          // rows lie at 0 and 180 and the place at 90 stays empty.
          item->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, float(index) * kItemSpacing);
          Widget* root = item->FindByName("item_root");
          // The slot number travels as text in the widget's argument, comes back in the event and
          // is read again by ParseSlot.
          SetArgument(root, number);
          SetText(item->FindByName("item_name"), "<b>#" + number + "</b>");
          SetArgument(item->FindByName("delete_item"), number);
          // Scales colour channels from 0-255 to 0-1, so 51 becomes 0.2.
          if (Widget* swatch = item->FindByName("item_color"); swatch && colors)
            swatch->GetProxy().SetColor(colors->GetColor(index) / 255.0f);
          if (root) {
            if (index == octree->GetCutplaneIndex()) root->GetProxy().SetColor(ColorVariable("Accent"));
            // The unique name lets Update and CancelDelete find the progress bar of one slot. The
            // template's own name "item_root" must be looked up before this renaming.
            root->SetName("item_root_" + number);
          }
          item->RegisterInput(core->GetEventManager(), right ? 8 : 16);
          container->AddChild(item);
        }
        if (auto* scroll = dynamic_cast<ScrollWindow*>(container)) {
          // Covers every slot, used or not, to match the slot-based positions: a list of 10 slots
          // gives a length of 900.
          scroll->SetContentLength(float(planes.size()) * kItemSpacing);
          scroll->SetScrollFactor(0.2f);
          scroll->SetSnapInterval(kItemSpacing);
        }
      }
    }
  }
  if (m_currentTab != 0) return;
  SetChecked(Find("slab_clipping_checkbox"),
             ConfigManager::GetVariable<bool>(CutPlane::HandKey("useSlabClipping", right).c_str()));
  const float width = ConfigManager::GetVariable<float>(CutPlane::HandKey("slabWidth", right).c_str());
  SetSlider(Find("slab_width_slider"), width);
  SetValueText(Find("slab_width_value"), Format("%.3f", width));
  SetChecked(Find("show_patch_checkbox"),
             ConfigManager::GetVariable<bool>(CutPlane::HandKey("showPatch", right).c_str()));
  SetChecked(Find("orthogonal_patch_checkbox"), project && project->GetOctree()->GetIsOrthogonalPatchesEnabled());
  const float patch = ConfigManager::GetVariable<float>(CutPlane::HandKey("slicePatchSize", right).c_str());
  SetSlider(Find("patch_size_slider"), patch);
  SetValueText(Find("patch_size_value"), Format("%.3f", patch));
  const float angle = ConfigManager::GetVariable<float>("cutplaneAngleOffset");
  SetSlider(Find("cutplane_angle_offset_slider"), angle);
  SetValueText(Find("cutplane_angle_offset_value"), FormatInt(static_cast<int>(angle)));
  const bool snap = ConfigManager::GetVariable<bool>("snapToAxis");
  SetChecked(Find("snap_to_axis_checkbox"), snap);
  // The snapping event stores only the setting; the tool logic receives it here, when the settings
  // tab is rebuilt.
  if (CutPlane* logic = Logic()) logic->SetSnapToAxis(snap);
}

// Raises only the other hand's flag, keeping this hand's flag as it was in case a request is still
// waiting. Without a project there is no flag pair and the request is dropped.
void CutPlaneToolMenuHandler::RequestOtherHandRefresh() {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  CutPlaneManager* manager = project ? project->GetCutPlaneManager() : nullptr;
  if (!manager) return;
  std::pair<bool, bool> flags = manager->GetRefreshFlags();
  (IsRightHand() ? flags.second : flags.first) = true;
  manager->SetRefreshFlags(flags);
}

void CutPlaneToolMenuHandler::MarkDirty() {
  m_rebuildPending = true;
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (CutPlaneManager* manager = project ? project->GetCutPlaneManager() : nullptr)
    manager->SetRefreshFlags({true, true});
}

void CutPlaneToolMenuHandler::SetSlabCheckbox(bool on) {
  if (m_menuRoot) SetChecked(Find("slab_clipping_checkbox"), on);
}

void CutPlaneToolMenuHandler::SetPatchCheckbox(bool on) {
  if (m_menuRoot) SetChecked(Find("show_patch_checkbox"), on);
}

void CutPlaneToolMenuHandler::SetSlabWidthSlider(float width) {
  SetSlider(Find("slab_width_slider"), width);
  SetValueText(Find("slab_width_value"), Format("%.3f", width));
}

void CutPlaneToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& a) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  const bool right = IsRightHand();
  const bool on = a.value != 0;
  const std::string& name = a.action;
  // Slider values from a device may be anything; a non-finite one would be stored.
  const bool finite = std::isfinite(a.x);
  if (name == "settingsTab") {
    ShowTab(0, true);
  } else if (name == "cutsTab") {
    ShowTab(1, true);
  } else if (name == "select_cut") {
    const int slot = ParseSlot(a.argument);
    if (slot < 0) {
      LogMessage(LOG_WARNING, "Cut-plane menu: ignoring cut \"%s\" (not one of 0-9).", a.argument.c_str());
      return;
    }
    if (!project) return;
    project->GetOctree()->SelectCutplaneIndex(slot);
    m_rebuildPending = true;
    RequestOtherHandRefresh();
  } else if (name == "show_all") {
    ConfigManager::SetVariable("showAllPlanes", on);
    if (CutPlane* logic = Logic()) logic->SetShowAllPlanes(on);
    m_rebuildPending = true;
    RequestOtherHandRefresh();
  } else if (name == "delete_item") {
    // Only the pointer that began the hold can end it here, so a click by the other hand leaves
    // the countdown running. With no delete pending, CancelDelete receives -1 and returns.
    if (a.pointer == m_deletePointer) CancelDelete(m_pendingDelete);
  } else if (name == "slab_clipping") {
    ConfigManager::SetVariable(CutPlane::HandKey("useSlabClipping", right).c_str(), on);
    if (CutPlane* logic = Logic()) logic->SetSlabButtonState(on);
  } else if (name == "head_slab") {
    if (HeadSlabManager* slab = project ? project->GetSlabManager() : nullptr) {
      // Both hands share one head slab, so switching it on here also claims it for this hand. The
      // other panel's box then clears at its next Update, which compares GetRightHand with its own
      // side.
      slab->SetEnabled(on);
      slab->SetRightHand(right);
    }
  } else if (name == "slab_width") {
    if (m_currentTab != 0 || !finite) return;
    ConfigManager::SetVariable(CutPlane::HandKey("slabWidth", right).c_str(), a.x);
    SetValueText(Find("slab_width_value"), Format("%.3f", a.x));
  } else if (name == "data_patch") {
    ConfigManager::SetVariable(CutPlane::HandKey("showPatch", right).c_str(), on);
  } else if (name == "orthogonal_patches") {
    if (!project) return;
    project->GetOctree()->EnableOrthogonalPatches(on);
    m_rebuildPending = true;
    RequestOtherHandRefresh();
  } else if (name == "cut_patch_size") {
    if (m_currentTab != 0 || !finite) return;
    ConfigManager::SetVariable(CutPlane::HandKey("slicePatchSize", right).c_str(), a.x);
    SetValueText(Find("patch_size_value"), Format("%.3f", a.x));
  } else if (name == "snap_to_axis") {
    ConfigManager::SetVariable("snapToAxis", on);
    m_rebuildPending = true;
    RequestOtherHandRefresh();
  } else if (name == "cutplane_angle_offset") {
    if (!finite) return;
    // Rounding first keeps the stored, transmitted and displayed angles equal: 14.6 becomes 15 in
    // all three, where the integer cast alone would show 14.
    const float v = std::round(a.x);
    ConfigManager::SetVariable("cutplaneAngleOffset", v);
    if (MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr)
      client->UpdateCutplaneAngleOffset(v);
    SetValueText(Find("cutplane_angle_offset_value"), FormatInt(static_cast<int>(v)));
    RequestOtherHandRefresh();
  }
}

void CutPlaneToolMenuHandler::EventReceiver_OnEvent(const QX::GUIPressEvent& press) {
  if (press.action != "delete_item") return;
  const int slot = ParseSlot(press.argument);
  if (slot < 0) {
    LogMessage(LOG_WARNING, "Cut-plane menu: ignoring delete of \"%s\" (not one of 0-9).", press.argument.c_str());
    return;
  }
  // A new press replaces a running hold. CancelDelete also zeroes the hold time, so pressing slot
  // 7 while slot 3 is counting starts 7 from nothing and empties the bar of 3.
  if (m_pendingDelete != -1) CancelDelete(m_pendingDelete);
  m_pendingDelete = slot;
  m_deletePointer = press.pointer;
}

bool CutPlaneToolMenuHandler::OnRelease(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button == QX::VR::IController::Trigger && m_currentTab == 1) CancelDelete(m_pendingDelete);
  return false;
}

void CutPlaneToolMenuHandler::Update(float dt) {
  Tool* tool = GetTool();
  Core* core = tool ? tool->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  const bool right = IsRightHand();
  if (!project) {
    // Without a project the panel is rebuilt once rather than every frame. Refresh requests and a
    // pending delete wait until a project exists, and the flag is then reset for the next time
    // there is none.
    if (!m_idleRebuildDone) {
      Rebuild();
      m_idleRebuildDone = true;
    }
    return;
  }
  const HeadSlabManager* slab = project->GetSlabManager();
  SetChecked(Find("head_slab_checkbox"), slab && slab->GetEnabled() && slab->GetRightHand() == right);
  m_idleRebuildDone = false;

  if (CutPlaneManager* manager = project->GetCutPlaneManager()) {
    // Each hand acts on and clears its own flag only; writing the pair back preserves the request
    // meant for the other panel.
    std::pair<bool, bool> flags = manager->GetRefreshFlags();
    if (flags.first && right) {
      Rebuild();
      flags.first = false;
    } else if (flags.second && !right) {
      Rebuild();
      flags.second = false;
    }
    manager->SetRefreshFlags(flags);
  }
  if (m_rebuildPending) {
    Rebuild();
    m_rebuildPending = false;
  }

  if (m_pendingDelete == -1) return;
  const DefaultToolDevices* devices = tool->GetDevices();
  QX::VR::IControllerPtr controller;
  if (devices)
    controller = m_deletePointer == 0 ? devices->GetResolvedRightController() : devices->GetResolvedLeftController();
  m_deleteHoldTime += dt;
  bool pressed = false;
  if (controller) {
    const std::vector<int>& buttons = controller->GetButtons();
    // The button list may be shorter than the trigger's index, so its size is tested before it is
    // read. A missing controller also counts as not pressed and cancels the delete.
    pressed = buttons.size() > size_t(QX::VR::IController::Trigger) &&
              (buttons[QX::VR::IController::Trigger] & QX::VR::IController::kPressed) != 0;
  }
  if (!pressed) {
    CancelDelete(m_pendingDelete);
    return;
  }
  // This is the second addition of dt in the same update, so the counter runs at twice real time
  // and passes kDeleteHold (1.0) after about half a second. With dt = 0.01 it gains 0.02 per
  // update and needs about 50 updates. Removing either addition doubles the hold.
  m_deleteHoldTime += dt;
  if (m_deleteHoldTime > kDeleteHold) {
    DeletePlane(m_pendingDelete);
    return;
  }
  if (Widget* item = Find("item_root_" + FormatInt(m_pendingDelete)))
    if (Widget* bar = item->FindByName("delete_progress"))
      bar->SetLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::REL, m_deleteHoldTime / kDeleteHold * 100.0f);
}

void CutPlaneToolMenuHandler::DeletePlane(int index) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (!project) return;
  OctreeDriver* octree = project->GetOctree();
  // Read before the removal, so that the test further down compares the deleted slot with the one
  // that was active at the time. If they match, slot 0 becomes active.
  const int active = octree->GetCutplaneIndex();
  if (CutPlaneManager* colors = project->GetCutPlaneManager()) colors->MoveColorToEnd(index);
  octree->RemoveCutplane(index);
  // The plane list is sent, and the key frame recorded, after the removal so that both contain the
  // remaining planes.
  if (MultiplayerClient* client = core->GetMultiplayerClient()) {
    std::vector<glm::vec4> planes = octree->GetCutPlaneList();
    client->UpdateCutplanes(planes);
  }
  if (CutPlane* logic = Logic()) logic->RefreshWorldStateKeyFrame();
  if (index == active) octree->SelectCutplaneIndex(0);
  CancelDelete(index);
  Rebuild();
  RequestOtherHandRefresh();
}

// Ends a hold and keeps the rule that the hold time is 0 whenever nothing is pending. The index is
// taken by value on purpose: callers pass m_pendingDelete, which is set to -1 before the index is
// used to find the bar.
void CutPlaneToolMenuHandler::CancelDelete(int index) {
  if (index == -1) return;
  m_pendingDelete = -1;
  m_deleteHoldTime = 0.0f;
  if (Widget* item = Find("item_root_" + FormatInt(index)))
    if (Widget* bar = item->FindByName("delete_progress"))
      bar->SetLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::REL, 0.0f);
}
