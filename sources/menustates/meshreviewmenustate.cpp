/*
 * Fills a scrolling list with one row per mesh tag and turns clicks into sorting, selection and
 * leaving the review. Build takes a snapshot of the project's tags and binds action names to small
 * handlers. Those handlers change the sort state or the current tag and set a dirty flag; they do
 * not touch the rows themselves. The next Update sees the flag and rebuilds the list, so several
 * actions in one frame cost one rebuild, and the row being clicked is not deleted by its own
 * handler. Build has to run first, as it loads the layout, the row template and the handlers.
 */
#include "menustates/meshreviewmenustate.h"

#include <algorithm>
#include <locale>
#include <utility>
#include <vector>

#include "core/core.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "menustates/densevoxelactionmenustate.h"
#include "menustates/menustatemachine.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtextengine/textengine.h"

namespace {

constexpr char kLayout[] = "MeshReviewMenu.xml";
constexpr char kTemplate[] = "MeshReviewButtonTemplate.xml";
constexpr char kEllipsis[] = "\xE2\x80\xA6";

// Upper case by the program-wide locale, byte by byte.
std::string Upper(const std::string& text) {
  // A default-constructed locale is a copy of the current global one, so the order of names
  // follows whatever was last set with std::locale::global.
  const std::locale locale;
  std::string upper = text;
  for (char& c : upper) c = std::toupper(c, locale);
  return upper;
}

}  // namespace

// These texts are also the sort keys of the status column in RebuildList: ascending order is
// alphabetical, so Bad comes before Good and Good before Unreviewed, whatever the grade numbers
// are. Rewording one can change the order.
const char* MeshReviewMenuState::StatusText(int grade) {
  switch (grade) {
    case 1:
      return "Good";
    case 2:
      return "Bad";
    default:
      return "Unreviewed";
  }
}

MeshReviewMenuState::MeshReviewMenuState(MenuStateMachine* machine)
    : MenuState(machine), m_nameStyle(TextEngine::GetInstance().GetStyleIndex("Large")) {}

// The template is never added to the layout, only its clones are, so it has to be deleted here. It
// is null when Build never loaded it, which delete accepts.
MeshReviewMenuState::~MeshReviewMenuState() { delete m_rowTemplate; }

// Without a project or a layout this returns before any handler is bound, and the list is not
// marked for a rebuild.
void MeshReviewMenuState::Build() {
  Core* core = GetCore();
  m_root = GUILoader::GetInstance().LoadDOC(kLayout);
  if (core && core->GetEventManager()) core->GetEventManager()->Subscribe<QX::BasicEvents::GUIAction>(this, 255);
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (!project || !m_root) return;
  m_meshSet = project->GetMeshSetPtr();
  // The map is a snapshot but the tags in it are shared: a grade given later shows at the next
  // rebuild, while a tag added to the project later gets no row until Build runs again.
  if (MeshManager* meshes = project->GetMeshManager()) m_meshes = meshes->GetTags();
  m_listDirty = true;
  // Drops the template of an earlier Build, so that building twice does not leak it.
  delete m_rowTemplate;
  m_rowTemplate = GUILoader::GetInstance().LoadDOC(kTemplate);
  m_actions.clear();
  m_actions["meshReview_update"] = [this](const QX::BasicEvents::GUIAction&) { m_listDirty = true; };
  m_actions["mesh_action"] = [this](const QX::BasicEvents::GUIAction& action) { SelectMesh(action.argument); };
  // A click on the other column selects it in ascending order; a click on the column already in
  // use flips the order, as 1 - 0 is 1 and 1 - 1 is 0. The status handler below follows the same
  // rule.
  m_actions["sort_name"] = [this](const QX::BasicEvents::GUIAction&) {
    if (m_sortColumn != 0) {
      m_sortColumn = 0;
      m_sortDescending = 0;
    } else {
      m_sortDescending = 1 - m_sortDescending;
    }
    m_listDirty = true;
  };
  m_actions["sort_type"] = [this](const QX::BasicEvents::GUIAction&) {
    if (m_sortColumn == 1) {
      m_sortDescending = 1 - m_sortDescending;
    } else {
      m_sortColumn = 1;
      m_sortDescending = 0;
    }
    m_listDirty = true;
  };
  m_actions["meshReview_return"] = [this](const QX::BasicEvents::GUIAction&) {
    if (m_meshSet) m_meshSet->SetReviewMode(false);
    // The pop comes last, so that the handler uses nothing of this state after it.
    m_stateMachine->PopState();
  };
}

void MeshReviewMenuState::Update(float /*dt*/, QX::Camera* /*camera*/) {
  if (!m_listDirty) return;
  RebuildList();
  // Cleared even when RebuildList found no list widget, so a layout without one is not searched
  // again every frame.
  m_listDirty = false;
}

void MeshReviewMenuState::Close() {
  // Only the volume action menu goes with this one: popping the viewer
  // would close the project.
  const MenuState* below = m_stateMachine->GetStateCount() >= 2
                               ? m_stateMachine->GetState(m_stateMachine->GetStateCount() - 2)
                               : nullptr;
  // Decided before the first pop, since the stack has changed afterwards. The test for being on
  // top keeps the second pop from hitting a state that is not directly below this one.
  const bool popBelow = m_stateMachine->GetTopState() == this && below &&
                        below->GetId() == DenseVoxelActionMenuState::kId;
  m_stateMachine->PopState();
  if (popBelow) m_stateMachine->PopState();
}

void MeshReviewMenuState::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  Dispatch(m_actions, action, "menustates/meshreviewmenustate", __LINE__);
}

// Looks the name up in the manager's present tags and not in the snapshot from Build, so a row
// whose tag has since gone changes nothing when clicked.
void MeshReviewMenuState::SelectMesh(const std::string& name) {
  Core* core = GetCore();
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  MeshManager* manager = project ? project->GetMeshManager() : nullptr;
  if (!manager || !m_meshSet) return;
  const auto tags = manager->GetTags();
  const auto found = tags.find(name);
  if (found == tags.end() || !found->second) return;
  m_meshSet->SetCurrentTag(found->second);
  m_listDirty = true;
}

// The ellipsis is added after the last measurement, so the result may be wider than kShortWidth;
// the lower limit leaves room for it. A name 540 pixels wide stays whole, one of 541 is cut to 509
// or less.
std::string MeshReviewMenuState::ShortenName(const std::string& name) const {
  TextEngine& text = TextEngine::GetInstance();
  const glm::ivec4 white(255);
  if (text.MeasureText(name, white, m_nameStyle).x <= kMaxNameWidth) return name;
  std::string cut = name;
  // A name wider than 540 is also wider than 509, so one cut is needed in any case and the test
  // can wait until the end. At worst the name runs empty and only the ellipsis is left.
  do {
    // Drop one whole character: its continuation bytes, then its lead byte.
    while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
    // For "é", the bytes C3 A9, the loop above drops A9 and this line drops C3; an ASCII letter
    // skips the loop and goes here alone.
    if (!cut.empty()) cut.pop_back();
  } while (!cut.empty() && text.MeasureText(cut, white, m_nameStyle).x > kShortWidth);
  return cut + kEllipsis;
}

void MeshReviewMenuState::RebuildList() {
  auto* list = dynamic_cast<ScrollWindow*>(FindLayoutWidget(m_root, kLayout, "ScrollList"));
  if (!list) return;
  list->DeleteChildren();

  std::vector<std::pair<std::string, std::string>> entries;
  int reviewed = 0;
  for (const auto& [name, tag] : m_meshes) {
    // A name without a tag gets no row and does not count in the total, which is the number of
    // entries.
    if (!tag) continue;
    entries.emplace_back(name, StatusText(tag->m_reviewState));
    if (tag->m_reviewState != 0) ++reviewed;
  }
  if (auto* progress = dynamic_cast<Label*>(FindLayoutWidget(m_root, kLayout, "ProgressLabel")))
    progress->SetText("Progress Reviewed: " + std::to_string(reviewed) + " / " + std::to_string(entries.size()), true);

  const bool descending = m_sortDescending == 1;
  if (m_sortColumn == 0) {
    // For descending order the operands are swapped. Negating the result instead would make equal
    // keys compare as less, which the sort does not allow.
    std::stable_sort(entries.begin(), entries.end(), [descending](const auto& a, const auto& b) {
      const std::string ka = Upper(a.first);
      const std::string kb = Upper(b.first);
      return descending ? kb < ka : ka < kb;
    });
  } else {
    // The entries arrive in the map's name order and the sort is stable, so rows of equal status
    // stay ordered by name in both directions.
    std::stable_sort(entries.begin(), entries.end(), [descending](const auto& a, const auto& b) {
      return descending ? b.second < a.second : a.second < b.second;
    });
  }

  Core* core = GetCore();
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  const std::shared_ptr<MeshSet> set = project ? project->GetMeshSetPtr() : nullptr;
  const std::shared_ptr<MeshTag> current = set ? set->GetCurrentTag() : nullptr;
  // Without a row template the list stays empty, but the progress and the headers are still
  // brought up to date.
  for (size_t i = 0; i < entries.size() && m_rowTemplate; ++i) {
    const auto& [name, status] = entries[i];
    Widget* row = m_rowTemplate->DeepClone();
    row->ClearLayoutConstraints();
    row->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::ABS, 0.0f);
    row->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, kRowPitch * static_cast<float>(i));
    row->AddLayoutConstraint(LayoutConstraint::RIGHT, LayoutConstraint::ABS, 0.0f);
    row->AddLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::ABS, 0.15f);
    if (auto* label = dynamic_cast<Label*>(FindLayoutWidget(row, kTemplate, "ButtonLabel")))
      label->SetTextAndStyle(ShortenName(name), 1, true);
    if (auto* label = dynamic_cast<Label*>(FindLayoutWidget(row, kTemplate, "ButtonStatusLabel")))
      label->SetTextAndStyle(status, 1, true);
    if (auto* button = dynamic_cast<InputWidget*>(FindLayoutWidget(row, kTemplate, "Button"))) {
      button->SetAction("mesh_action");
      // The full name, not the shortened one, because SelectMesh uses it as the key.
      button->SetArgument(name);
      // The names come from m_meshes itself, so at() finds each of them.
      if (current && m_meshes.at(name) == current)
        button->GetProxy().SetColor(GUILoader::GetInstance().GetColorVariable("Accent"));
    }
    list->AddChild(row);
  }

  const char* up = "\xE2\x96\xB2";
  const char* down = "\xE2\x96\xBC";
  const std::pair<const char*, std::string> headers[] = {{"TextName", "<b>Name</b> "}, {"TextType", "<b>Status</b> "}};
  for (int column = 0; column < 2; ++column) {
    auto* label = dynamic_cast<Label*>(FindLayoutWidget(m_root, kLayout, headers[column].first));
    if (!label) continue;
    std::string text = headers[column].second;
    if (column == m_sortColumn) {
      text += descending ? down : up;
      label->SetColour(glm::ivec4(255, 255, 255, 255));
    } else {
      label->SetColour(glm::ivec4(150, 150, 150, 200));
    }
    label->SetTextAndStyle(text, 3, true);
  }

  list->SetContentLength(kRowPitch * static_cast<float>(entries.size()));
  list->SetSnapInterval(kRowPitch);
  // The rows are new widgets, so input is registered again from the root once they are in the
  // tree.
  if (core && core->GetEventManager()) m_root->RegisterInput(core->GetEventManager(), 1);
}
