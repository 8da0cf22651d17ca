/*
 * Runs the panel that picks the data source and assigns its variables to the axes x, y, z and
 * colour. LoadMenu and Update fill the list with one item per column, named after the column, and
 * that name links ticks, events and items. Source and axis clicks change the plot and end in
 * Publish, which sends the state to the client, rebuilds the plot and raises a refresh flag for
 * each hand. Update serves only its own hand's flag, either by setting the ticks again or by
 * rebuilding the whole list.
 */
#include "toolchain/components/multivariatedatatool/multivariatedatatoolmenuhandler.h"

#include <array>
#include <vector>

#include "core/core.h"
#include "foundation/multivariatedata/visualization.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/multivariatedatatool/multivariatedatatoollogic.h"
#include "toolchain/tool.h"

namespace {

// The axes in index order: x, y, z, colour.
const std::array<std::string, 4> kAxisNames = {"x", "y", "z", "color"};
// The source numbers run from 0 to 3, as in SourceText; OnSourceStep wraps around at this count.
constexpr int kSources = 4;
const char* const kGroup = "Default";

// The index is the component of the axis vector, so "color" gives 3; other text gives -1.
int AxisOf(const std::string& name) {
  for (int k = 0; k < 4; ++k)
    if (kAxisNames[size_t(k)] == name) return k;
  return -1;
}

template <class W>
W* Find(Widget* root, const std::string& name) {
  return root ? dynamic_cast<W*>(root->FindByName(name)) : nullptr;
}

// The four check boxes of an item, by axis; null where missing.
std::array<CheckBox*, 4> Boxes(Widget* item) {
  std::array<CheckBox*, 4> boxes{};
  for (size_t k = 0; k < 4; ++k) boxes[k] = Find<CheckBox>(item, kAxisNames[k] + "_checkbox");
  return boxes;
}

// Looks up a source by number, independent of which one the project holds as current. OnSourceStep
// needs this for the source it is switching to.
std::shared_ptr<MVD::Visualization> ViewOf(VoxelProject& project, int source) {
  const VoxelProject::MVDMap& views = project.GetMultivariateDataMap();
  const auto found = views.find(static_cast<MVD::DataSource>(source));
  return found != views.end() ? found->second : nullptr;
}

}  // namespace

// The flag selects between the two wordings of source 3: LoadMenu passes true, a source step
// false. A number outside 0 to 3 gives an empty text.
std::string MultivariateDataToolMenuHandler::SourceText(int source, bool loading) {
  switch (source) {
    case 0:
      return "None";
    case 1:
      return "Annotation";
    case 2:
      return "Mask Statistics";
    case 3:
      return loading ? "Masks Annotations" : "Mask Annotation";
    default:
      return "";
  }
}

// Null when there is no tool or core, or when the project is not a voxel project.
VoxelProject* MultivariateDataToolMenuHandler::MainProject() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? BaseProject::ToVoxelProject(core->GetProject()) : nullptr;
}

void MultivariateDataToolMenuHandler::SetSourceText(const std::string& text) {
  if (Label* label = Find<Label>(m_menuRoot, kSourceLabel)) label->SetText(text, true);
}

void MultivariateDataToolMenuHandler::ClearList() {
  ScrollWindow* list = Find<ScrollWindow>(m_menuRoot, kList);
  if (!list) return;
  // Unregistered before they are deleted, so that no input registration outlives its widget.
  list->ForEachChild([](Widget* item) { item->UnregisterInput(); });
  list->DeleteChildren();
}

Widget* MultivariateDataToolMenuHandler::LoadMenu() {
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  if (!m_menuRoot) return nullptr;
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  // Without a current project the panel still loads, with an empty source text and no rebuild of
  // the list.
  if (VoxelProject* project = core ? core->GetCurrentProject() : nullptr) {
    SetSourceText(SourceText(static_cast<int>(project->GetCurrentMultivariateDataSource()), true));
    RebuildVariableList();
  } else {
    SetSourceText("");
  }
  return m_menuRoot;
}

void MultivariateDataToolMenuHandler::RebuildVariableList() {
  ScrollWindow* list = Find<ScrollWindow>(m_menuRoot, kList);
  if (!list) return;
  // Cleared before the plot is looked up, so a source without a plot or columns leaves an empty
  // list and not the old one.
  ClearList();
  const std::shared_ptr<MVD::Visualization> view =
      MultivariateDataToolLogic::CurrentVisualization(MainProject());
  if (!view || view->GetTable().GetColumns().empty()) return;

  const std::vector<std::shared_ptr<MVD::Column>>& columns = view->GetTable().GetColumns();
  const int n = static_cast<int>(columns.size());
  // Each component holds the index of the column shown on that axis, or a negative number for
  // none.
  const glm::ivec4 axes = view->GetAxisIndex();
  for (int v = 0; v < n; ++v) {
    const std::string name = columns[size_t(v)] ? columns[size_t(v)]->GetName() : std::string();
    Widget* item = GUILoader::GetInstance().LoadDOC(kItemTemplate);
    if (!item) break;  // logged by the loader
    if (Label* label = Find<Label>(item, "var_name")) label->SetText(name, true);
    if (Label* label = Find<Label>(item, "var_number"))
      label->SetText(std::to_string(v + 1) + "/" + std::to_string(n), true);
    const std::array<CheckBox*, 4> boxes = Boxes(item);
    for (int k = 0; k < 4; ++k) {
      if (!boxes[size_t(k)]) continue;
      // The variable's name comes back as the argument of the box's event, from which
      // OnVariableChecked finds the column.
      boxes[size_t(k)]->SetArgument(name);
      const int held = axes[k];
      // With three columns and axes (2, 0, -1, 1) item 2 is ticked on x, item 0 on y and item 1 on
      // colour; nothing is ticked on z. The range check also covers an index left over from a
      // larger table.
      boxes[size_t(k)]->SetChecked(held >= 0 && held < n && columns[size_t(held)] == columns[size_t(v)]);
    }
    // Looked up before the item itself is renamed, since the search goes by the layout's name.
    // Item v is placed v pitches from the top.
    if (Widget* root = item->FindByName("item_root")) {
      root->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, static_cast<float>(v) * kItemPitch);
      root->SetName(name);
    }
    // Update compares this name with the column names and OnVariableChecked searches for it, so it
    // must stay equal to the column's name.
    item->SetName(name);
    list->AddChild(item);
  }

  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (QX::EventManager* events = core ? core->GetEventManager() : nullptr) {
    const uint8_t mask = GetTool()->IsRight() ? 8 : 16;
    // Runs after all items are in the list, with 8 for the right hand and 16 for the left.
    list->ForEachChild([events, mask](Widget* item) { item->RegisterInput(events, mask); });
  }
  list->SetContentLength(static_cast<float>(n) * kItemPitch);
  list->SetSnapInterval(kItemPitch);
}

void MultivariateDataToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  // OnSourceStep uses the project without a check of its own and relies on this one.
  if (!MainProject()) return;
  if (action.action == "next_source") {
    OnSourceStep(1);
  } else if (action.action == "previous_source") {
    OnSourceStep(-1);
  } else {
    // An axis box sends an action such as "var_x", which splits into "var" and "x"; the argument
    // carries the variable. Other actions are ignored.
    const std::vector<std::string> parts = ::Split(action.action, '_');
    if (parts.size() >= 2 && parts[0] == "var") OnVariableChecked(parts[1], action.argument, action.value != 0);
  }
}

void MultivariateDataToolMenuHandler::OnVariableChecked(const std::string& axisName, const std::string& variable,
                                                        bool checked) {
  const int axis = AxisOf(axisName);
  const std::shared_ptr<MVD::Visualization> view =
      MultivariateDataToolLogic::CurrentVisualization(MainProject());
  if (axis < 0 || !view) return;
  const std::vector<std::shared_ptr<MVD::Column>>& columns = view->GetTable().GetColumns();
  int column = -1;
  // Stops at the first column with that name, so of two columns sharing a name the earlier one is
  // used.
  for (size_t i = 0; i < columns.size() && column < 0; ++i)
    if (columns[i] && columns[i]->GetName() == variable) column = static_cast<int>(i);
  if (column < 0) return;

  if (!checked) {
    // Unticking frees the axis; -1 stands for no column.
    view->SetAxis(-1, axis);
  } else {
    // The item shows the variable on this axis only and the variable that
    // held the axis loses its tick. Items are looked up in the list alone: a
    // variable may share its name with an element of the panel.
    Widget* list = Find<ScrollWindow>(m_menuRoot, kList);
    // If the list or the item is missing, Boxes gives four nulls and only the ticks are skipped;
    // the axes below are still set.
    const std::array<CheckBox*, 4> boxes = Boxes(Find<Widget>(list, variable));
    for (int k = 0; k < 4; ++k)
      if (boxes[size_t(k)]) boxes[size_t(k)]->SetChecked(k == axis);
    // Taken before any change, so the old holder and the axes to free are both judged by the same
    // state.
    const glm::ivec4 axes = view->GetAxisIndex();
    const int holder = axes[axis];
    if (holder >= 0 && holder != column && holder < static_cast<int>(columns.size()) && columns[size_t(holder)]) {
      Widget* other = Find<Widget>(list, columns[size_t(holder)]->GetName());
      if (CheckBox* box = Find<CheckBox>(other, axisName + "_checkbox")) box->SetChecked(false);
    }
    // A variable holds one axis: the ones it held go first (as the axis
    // index has them, which a list shown in the other hand may not).
    for (int k = 0; k < 4; ++k)
      if (k != axis && axes[k] == column) view->SetAxis(-1, k);
    // With axes (2, 0, -1, 1), ticking column 0 on x takes the x tick from column 2, frees y and
    // sets x, which gives (0, -1, -1, 1).
    view->SetAxis(column, axis);
  }
  Publish(view);
}

void MultivariateDataToolMenuHandler::OnSourceStep(int step) {
  VoxelProject* project = MainProject();
  Core* core = GetTool()->GetCore();
  ObjectScene* scene = core->GetObjectScene();
  int source = static_cast<int>(project->GetCurrentMultivariateDataSource());
  // The old plot's box leaves the scene and the plot is cleared before the step, while the old
  // source number is still at hand.
  if (const std::shared_ptr<MVD::Visualization> old = ViewOf(*project, source)) {
    if (scene) scene->RemoveObject(old->GetInteractiveBox(), kGroup);
    old->Clear();
  }
  // Stepping back adds 3 instead of subtracting 1, so the remainder never gets negative: 0 goes
  // back to 3, and 3 goes forward to 0.
  source = (source + (step > 0 ? 1 : kSources - 1)) % kSources;
  if (MultiplayerClient* client = core->GetMultiplayerClient()) client->UpdateMVDSource(static_cast<uint8_t>(source));
  SetSourceText(SourceText(source, false));
  // The mask tables count the masks' voxels.
  if (source == 2 || source == 3) project->GetOctree()->SetCountVolume(true);
  // Makes the next flagged Update rebuild the list instead of only setting ticks.
  m_sourceChanged = true;
  // The plot is looked up by the new number, as this method does not set the project's current
  // source itself. A source without a plot publishes nothing.
  Publish(ViewOf(*project, source));
}

void MultivariateDataToolMenuHandler::Publish(const std::shared_ptr<MVD::Visualization>& view) {
  if (!view) return;
  Core* core = GetTool()->GetCore();
  const std::shared_ptr<InteractiveBox>& box = view->GetInteractiveBox();
  if (MultiplayerClient* client = core->GetMultiplayerClient()) {
    client->UpdateMVDTransform(box->GetTransform());
    client->UpdateMVDAxisIndex(view->GetAxisIndex());
  }
  // Once in the group however often published, so that a later switch takes it out.
  if (ObjectScene* scene = core->GetObjectScene()) {
    scene->RemoveObject(box, kGroup);
    scene->AddObject(box, kGroup);
  }
  view->Build();
  // Raises both flags, so the menu of each hand, this one included, refreshes in its next Update.
  view->SetMenuFlags(true, true);
}

void MultivariateDataToolMenuHandler::Update(float) {
  VoxelProject* project = MainProject();
  if (!project) {
    // Without a voxel project the list and source text are emptied in each call, whatever the
    // flags say.
    ClearList();
    SetSourceText("");
    return;
  }
  const std::shared_ptr<MVD::Visualization> view = MultivariateDataToolLogic::CurrentVisualization(project);
  if (!view) return;
  const bool primary = GetTool()->IsRight();
  // The first flag belongs to the right hand's menu, the second to the left's; without its own
  // flag a menu does nothing more.
  const auto [first, second] = view->GetMenuFlags();
  if (!(primary ? first : second)) return;

  const int current = static_cast<int>(project->GetCurrentMultivariateDataSource());
  // While the source is the one already listed the items are kept and only their ticks change.
  if (!m_sourceChanged && m_shownSource == current) {
    // Only the ticks: an axis ticks the item whose name its column has.
    const std::vector<std::shared_ptr<MVD::Column>> columns = view->GetTable().GetColumns();
    const glm::ivec4 axes = view->GetAxisIndex();
    if (ScrollWindow* list = Find<ScrollWindow>(m_menuRoot, kList)) {
      list->ForEachChild([&](Widget* item) {
        const std::array<CheckBox*, 4> boxes = Boxes(item);
        for (int k = 0; k < 4; ++k) {
          const int held = axes[k];
          // An axis without a column, or with an index past the table's end, ticks no item.
          const bool ticked = held >= 0 && held < static_cast<int>(columns.size()) && columns[size_t(held)] &&
                              columns[size_t(held)]->GetName() == item->GetName();
          if (boxes[size_t(k)]) boxes[size_t(k)]->SetChecked(ticked);
        }
      });
    }
  } else {
    RebuildVariableList();
    // Both are updated only after the rebuild, so later flags for the same source take the shorter
    // path above.
    m_sourceChanged = false;
    m_shownSource = current;
  }
  // Each hand's menu takes its own flag: the other hand still refreshes.
  view->SetMenuFlags(primary ? false : first, primary ? second : false);
}
