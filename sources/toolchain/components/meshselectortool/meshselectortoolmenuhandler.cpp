/*
 * Lists the current project's mesh tags as rows with opacity sliders and turns slider events back
 * into opacities in the mesh manager. RebuildTagList writes the tag name into a row as shown text,
 * as slider argument and into the value label's name, and the event handler and FocusOnTag find
 * the row again through these. During a drag the opacity is applied event by event, while the key
 * frame and the mark for the other hand wait for the last event. Update polls the dirty pair in
 * the mesh manager and rebuilds when the flag of its own hand is set.
 */
#include "toolchain/components/meshselectortool/meshselectortoolmenuhandler.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/screensaver.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustatemachine.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/tool.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

constexpr const char* kRowName = "item_root";
constexpr const char* kScrollWindow = "mesh_tags_scrollwindow";

std::string Percent(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f%%", double(value));
  return text;
}

// A null widget, or one that is no Label, is skipped because the cast yields null, so callers may
// pass the result of FindByName unchecked.
void SetText(Widget* widget, const std::string& text) {
  if (auto* label = dynamic_cast<Label*>(widget)) label->SetText(text, true);
}

// ShowOnlyChild on a widget that holds the named child; a layout without it
// keeps everything on show rather than hiding all.
void Solo(Widget* parent, const std::string& name, bool solo, const glm::vec4& colour) {
  if (!parent) return;
  for (Widget* child : parent->GetChildren()) {
    if (child->GetName() == name) {
      parent->ShowOnlyChild(name, solo, colour);
      return;
    }
  }
}

Widget* DirectChild(Widget* parent, const std::string& name) {
  if (!parent) return nullptr;
  for (Widget* child : parent->GetChildren())
    if (child->GetName() == name) return child;
  return nullptr;
}

}  // namespace

bool MeshSelectorToolMenuHandler::IsPrimary() const { return GetTool() && GetTool()->IsRight(); }

Widget* MeshSelectorToolMenuHandler::LoadMenu() {
  m_menuRoot = GUILoader::GetInstance().LoadDOC("MeshSelectorToolMenu.xml");
  if (!m_menuRoot) return nullptr;
  if (auto* radio = dynamic_cast<RadioButton*>(m_menuRoot->FindByName("mesh_opacity_radio_button"))) {
    // The setting becomes 0 or 1 in the order of the two labels, the same reading that the
    // opacity_precedence event uses, where a value above 0 means the highest.
    radio->SetItems({2, 1}, ConfigManager::GetVariable<bool>("useHighestMeshTagOpacity") ? 1 : 0,
                    {"Use Lowest Tag Opacity", "Use Highest Tag Opacity"},
                    GUILoader::GetInstance().GetColorVariable("AccentSolid"));
  }
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  // Needs m_menuRoot, in which it looks up the list. Without a project the work is left to Update,
  // whose first pass without one runs the rebuild and with it the input registration.
  if (core && core->GetCurrentProject()) RebuildTagList();
  return m_menuRoot;
}

void MeshSelectorToolMenuHandler::RebuildTagList() {
  Widget* list = m_menuRoot ? m_menuRoot->FindByName(kScrollWindow) : nullptr;
  if (!list) return;
  // Works on a copy of the child list, because RemoveChild changes the original during the loop.
  for (Widget* child : std::vector<Widget*>(list->GetChildren())) {
    if (child->GetName() != kRowName) continue;
    // Input goes first, so that no registration is left for a deleted widget; the removed row then
    // belongs to this code, which frees it.
    child->UnregisterInput();
    delete list->RemoveChild(child);
  }
  Core* core = GetTool()->GetCore();
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  MeshManager* meshes = project ? project->GetMeshManager() : nullptr;
  const std::unique_ptr<Widget> row(meshes ? GUILoader::GetInstance().LoadDOC("MeshSelectorItemTemplate.xml") : nullptr);
  if (meshes && row) {
    std::map<std::string, float> opacities = meshes->GetTagOpacities();
    // Added to a local copy, so the global opacity does not become a tag of the project; the map
    // sorts it among the tags by name.
    opacities[kAllSurfaces] = meshes->GetSurfaceGlobalOpacity();
    const size_t count = opacities.size();
    size_t i = 1;
    for (const auto& [name, opacity] : opacities) {
      Widget* item = row->DeepClone();
      item->SetName(kRowName);
      const bool all = name == kAllSurfaces;
      SetText(item->FindByName("tag_number"), all ? std::string() : "(" + std::to_string(i) + "/" + std::to_string(count) + ")");
      SetText(item->FindByName("tag_name"), name);
      if (Widget* value = item->FindByName("opacity_value")) {
        SetText(value, Percent(opacity * 100.0f));
        // Renamed after the lookup by its template name, so that a slider event can find the label
        // of its own tag from the menu root.
        value->SetName("opacity_value_" + name);
      }
      if (auto* slider = dynamic_cast<Slider*>(item->FindByName("mesh_tag_opacity_slider"))) {
        // Sliders work in percent, the mesh manager in fractions: 0.35 is shown as 35, and the
        // event handler multiplies by 0.01 on the way back.
        slider->SetValue(opacity * 100.0f);
        slider->SetArgument(name);
      }
      if (!all) {
        // i counts the tags alone, wherever the global row turns up in the sort: the first tag
        // sits at 165 points, the second at 330. With the global row, two tags need a content
        // length of 495.
        item->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, float(i) * kRowSpacing);
        ++i;
      }
      list->AddChild(item);
    }
    if (auto* scroll = dynamic_cast<ScrollWindow*>(list)) {
      scroll->SetScrollFactor(0.3f);
      scroll->SetSnapInterval(kRowSpacing);
      scroll->SetContentLength(float(count) * kRowSpacing);
    }
    if (const std::shared_ptr<MeshSet> set = project->GetMeshSetPtr()) set->UpdateMeshOpacities();
  }
  // Comes last so that the new rows are already in the tree when input is registered; it runs
  // without a project too.
  if (core && core->GetEventManager()) m_menuRoot->RegisterInput(core->GetEventManager(), IsPrimary() ? 8 : 16);
}

void MeshSelectorToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (!core) return;
  VoxelProject* project = core->GetCurrentProject();
  const std::string& name = action.action;
  if (name == "mesh_tag_opacity") {
    MeshManager* meshes = project ? project->GetMeshManager() : nullptr;
    if (!meshes) return;
    const std::string& tag = action.argument;
    const float x = action.x;
    if (!std::isfinite(x)) {
      LogMessage(LOG_WARNING, "Opacity of a mesh tag is not finite; ignored.");
      return;
    }
    const bool dragging = action.flag;
    FocusOnTag(tag, dragging);
    if (m_menuRoot) SetText(m_menuRoot->FindByName("opacity_value_" + tag), Percent(x));
    if (tag == kAllSurfaces) {
      meshes->SetSurfaceGlobalOpacity(x * 0.01f);
    } else {
      meshes->SetTagOpacity(tag, x * 0.01f, !dragging);
    }
    if (const std::shared_ptr<MeshSet> set = project->GetMeshSetPtr()) set->UpdateMeshOpacities();
    // What follows runs once per drag, at its end, so a long drag leaves one key frame and one
    // rebuild for the other hand.
    if (dragging) return;
    MarkOtherMenuDirty();
    const KeyFrameManager* keyFrames = core->GetKeyFrameManager();
    if (!keyFrames || !keyFrames->GetAreKeyFramesActive()) return;
    const std::pair<int, int> time = keyFrames->GetKeyFrameTime(KeyFrameManager::kWorldStateTrack);
    if (time == std::pair<int, int>(-1, -1)) return;
    if (const std::shared_ptr<ITrack> track = keyFrames->GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack))
      track->AddKeyFrame(time.first, time.second, false);
  } else if (name == "opacity_precedence") {
    const std::optional<int> value = ParseWholeNumber(action.argument);
    if (!value) {
      LogMessage(LOG_WARNING, "Opacity precedence \"%s\" is no number; ignored.", action.argument.c_str());
      return;
    }
    // Sets, saves "config.xml" and calls the variable-changed callback.
    ConfigManager::SetVariable("useHighestMeshTagOpacity", *value > 0);
    if (const std::shared_ptr<MeshSet> set = project ? project->GetMeshSetPtr() : nullptr) set->UpdateMeshOpacities();
    MarkOtherMenuDirty();
  } else if (name == "wrist_selection_action") {
    RebuildTagList();
  }
}

void MeshSelectorToolMenuHandler::FocusOnTag(const std::string& tag, bool dragging) {
  Core* core = GetTool()->GetCore();
  if (VirtualDisplay* display = core ? core->GetVirtualDisplay() : nullptr) {
    display->SetViewVisible(1, !dragging && ScreenSaver::ToolViewsAllowed(core));
    display->SetViewVisible(0, !dragging);
  }
  const glm::vec4 none(0.0f);
  const MenuStateMachine* menus = core ? core->GetMenuStateMachine() : nullptr;
  if (Widget* frame = menus ? menus->GetFrameRoot() : nullptr) {
    const bool primary = IsPrimary();
    const std::string side = primary ? "ContentRight" : "ContentLeft";
    const std::string panel = primary ? "UserContentRight" : "UserContentLeft";
    // At the end of a drag the same calls run with solo off and undo the hiding, so both passes
    // must name the same widgets.
    Solo(frame, "Background", dragging, none);
    Solo(DirectChild(frame, "Background"), side, dragging, none);
    Solo(DirectChild(frame, side), panel, dragging, none);
  }
  if (!m_menuRoot) return;
  Widget* background = m_menuRoot->FindByName("mesh_selector_background");
  Solo(background, "mesh_tags_background", dragging, none);
  Solo(DirectChild(background, "mesh_tags_background"), kScrollWindow, dragging,
       GUILoader::GetInstance().GetColorVariable("AccentFaint"));
  if (Widget* list = m_menuRoot->FindByName(kScrollWindow)) {
    list->ForEachChild([&](Widget* row) {
      const auto* name = dynamic_cast<Label*>(row->FindByName("tag_name"));
      // The rows share one widget name, so the shown tag text tells them apart; a row without a
      // tag_name label is hidden during a drag.
      row->SetVisible(!dragging || (name && name->GetText() == tag));
    });
  }
}

void MeshSelectorToolMenuHandler::MarkOtherMenuDirty() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (MeshManager* meshes = project ? project->GetMeshManager() : nullptr)
    meshes->SetAreMenusDirty(IsPrimary() ? BoolPair{false, true} : BoolPair{true, false});
}

void MeshSelectorToolMenuHandler::Update(float /*dt*/) {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (!project) {
    // The rows of a closed project are removed once; the flag keeps the rebuild from running on
    // every frame until a project is back.
    if (!m_listClearedWithoutProject) {
      RebuildTagList();
      m_listClearedWithoutProject = true;
    }
    return;
  }
  m_listClearedWithoutProject = false;
  MeshManager* meshes = project->GetMeshManager();
  if (!meshes) return;
  BoolPair dirty = meshes->GetAreMenusDirty();
  const bool primary = IsPrimary();
  if (!(primary ? dirty.first : dirty.second)) return;
  RebuildTagList();
  (primary ? dirty.first : dirty.second) = false;
  // Writes the pair back with just the own flag cleared: for the right hand {true, true} becomes
  // {false, true}, and the left hand still rebuilds in its own Update.
  meshes->SetAreMenusDirty(dirty);
}
