/*
 * Drives the mesh review menu of a volume project: its progress count, sorting, row picking, name
 * shortening and the two ways of leaving it. The fixture stores three mesh tags and turns review
 * mode on before a menu exists, and Open then brings the review menu up through the volume menu.
 * From there the tests send GUI actions or clicks, step the session, and compare the widgets, the
 * current mesh and the state stack.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "menustates/densevoxelactionmenustate.h"
#include "menustates/idlemenustate.h"
#include "menustates/menustatemachine.h"
#include "menustates/meshreviewmenustate.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtextengine/textengine.h"
#include "menustates/menuvolume.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/resources.h"

namespace {

using QX::BasicEvents::GUIAction;

// Tests run against one volume whose tags are gamma, Beta and alpha, stored out of order so that a
// sorted list can't come from the stored order.
class MeshReviewMenuTest : public vxtest::VolumeMenuSessionTest {
 protected:
  void SetUp() override {
    vxtest::VolumeMenuSessionTest::SetUp();
    // A skip inside the base SetUp only leaves that function, so the rest has to be held back
    // here.
    if (IsSkipped()) return;
    VoxelProject* project = OpenVolume(1);
    MeshManager* meshes = project->GetMeshManager();
    ProjectIO::DBAccessor& db = meshes->GetDB();
    // The list is written before InjectDB hands the store to the manager; afterwards the tests
    // find the three tags in GetTags().
    db.PutStringList(db.ExperimentKey("meshTags"), {"gamma", "Beta", "alpha"});
    meshes->InjectDB(db);
    // Must be on before Open pushes the volume menu, which opens the review menu only in this
    // mode.
    project->GetMeshSetPtr()->SetReviewMode(true);
    // The fonts the data archive packs, for real text metrics.
    vxtest::UseSystemFonts(*m_core, Home());
  }

  // Gives the manager's own tag, so a grade written through it is what the menu reads. Once the
  // menu is open, a changed grade needs meshReview_update to show.
  MeshTag& Tag(const std::string& name) { return *m_core->GetCurrentProject()->GetMeshManager()->GetTags().at(name); }
  MeshSet& Set() { return *m_core->GetCurrentProject()->GetMeshSetPtr(); }

  MeshReviewMenuState* Open() {
    // The volume menu opens the review menu above itself.
    Menus().PushState<DenseVoxelActionMenuState>();
    // The state pushed above is no longer on top, so the review menu is fetched from the stack.
    auto* state = dynamic_cast<MeshReviewMenuState*>(Menus().GetTopState());
    Driver().Layout();
    Driver().Step();
    return state;
  }
  vxtest::MenuDriver Driver() { return vxtest::MenuDriver(*m_core); }

  // Steps once after the action, so callers can check the result straight away.
  void Send(const std::string& name, const std::string& argument = {}) {
    vxtest::SendGUIAction(*m_core->GetEventManager(), name, argument);
    Driver().Step();
  }

  // The rows' mesh names, top to bottom.
  static std::vector<std::string> Rows(MeshReviewMenuState* state) {
    std::vector<std::string> names;
    // Names come from each button's argument, the value that identifies the mesh, and not from the
    // displayed text.
    for (Widget* row : state->GetRoot()->FindByName("ScrollList")->GetChildren())
      names.push_back(dynamic_cast<InputWidget*>(row->FindByName("Button"))->GetArgument());
    return names;
  }
  static std::string Text(MeshReviewMenuState* state, const std::string& name) {
    return dynamic_cast<Label*>(state->GetRoot()->FindByName(name))->GetText();
  }
};

TEST_F(MeshReviewMenuTest, ProgressAndBothSortToggles) {
  // Grades are 2 for alpha, 1 for Beta and 0, unreviewed, for gamma. Progress counts the nonzero
  // ones, hence 2 of 3.
  Tag("alpha").m_reviewState = 2;
  Tag("Beta").m_reviewState = 1;
  auto* state = Open();
  EXPECT_EQ(Text(state, "ProgressLabel"), "Progress Reviewed: 2 / 3");
  // Names compare without case: a plain byte order would put "Beta" first.
  EXPECT_EQ(Rows(state), (std::vector<std::string>{"alpha", "Beta", "gamma"}));
  EXPECT_EQ(Text(state, "TextName"), "<b>Name</b> \xE2\x96\xB2");
  struct Step {
    const char* action;
    std::vector<std::string> rows;
    const char* name;
    const char* status;
  };
  // The steps run in order on one menu, each starting from the sort the previous one left.
  // Repeating a column's action flips its direction, while changing column starts ascending and
  // takes the arrow off the other title. Ascending status puts grade 2 first and 0 last.
  const Step steps[] = {
      {"sort_name", {"gamma", "Beta", "alpha"}, "<b>Name</b> \xE2\x96\xBC", "<b>Status</b> "},
      {"sort_name", {"alpha", "Beta", "gamma"}, "<b>Name</b> \xE2\x96\xB2", "<b>Status</b> "},
      {"sort_type", {"alpha", "Beta", "gamma"}, "<b>Name</b> ", "<b>Status</b> \xE2\x96\xB2"},  // Bad, Good, Unreviewed
      {"sort_type", {"gamma", "Beta", "alpha"}, "<b>Name</b> ", "<b>Status</b> \xE2\x96\xBC"},
      {"sort_name", {"alpha", "Beta", "gamma"}, "<b>Name</b> \xE2\x96\xB2", "<b>Status</b> "},
  };
  for (const Step& s : steps) {
    Send(s.action);
    EXPECT_EQ(Rows(state), s.rows) << s.action;
    EXPECT_EQ(Text(state, "TextName"), s.name);
    EXPECT_EQ(Text(state, "TextType"), s.status);
  }
  // The review tool grades, then asks for a new list.
  Tag("alpha").m_reviewState = 0;
  // Only Beta is still graded, so progress falls to 1 of 3. The last step left names ascending,
  // which makes alpha child 0 below.
  Send("meshReview_update");
  EXPECT_EQ(Text(state, "ProgressLabel"), "Progress Reviewed: 1 / 3");
  EXPECT_EQ(dynamic_cast<Label*>(state->GetRoot()->FindByName("ScrollList")->GetChildren()[0]->FindByName(
                "ButtonStatusLabel"))
                ->GetText(),
            "Unreviewed");
}

TEST_F(MeshReviewMenuTest, ClickingARowMakesItsMeshCurrent) {
  auto* state = Open();
  Driver().Layout();
  // Child 1 is Beta, since the menu opens sorted by name: alpha, Beta, gamma.
  ASSERT_TRUE(Driver().Click(state->GetRoot()->FindByName("ScrollList")->GetChildren()[1], "Button"));
  Driver().Step();
  EXPECT_EQ(Set().GetCurrentTag(), m_core->GetCurrentProject()->GetMeshManager()->GetTags().at("Beta"));
  const glm::vec4 accent = GUILoader::GetInstance().GetColorVariable("Accent");
  Widget* beta = state->GetRoot()->FindByName("ScrollList")->GetChildren()[1]->FindByName("Button");
  Widget* gamma = state->GetRoot()->FindByName("ScrollList")->GetChildren()[2]->FindByName("Button");
  // Passing the accent through a proxy compares both colours in the form SetColor stores.
  QX::RenderProxy expected;
  expected.SetColor(accent);
  EXPECT_EQ(beta->GetProxy().GetColor(), expected.GetColor());
  EXPECT_NE(gamma->GetProxy().GetColor(), expected.GetColor());
  Send("mesh_action", "no such mesh");  // ignored
  EXPECT_EQ(Set().GetCurrentTag(), m_core->GetCurrentProject()->GetMeshManager()->GetTags().at("Beta"));
}

TEST_F(MeshReviewMenuTest, LongNamesAreCutBetweenCharacters) {
  auto* state = Open();
  TextEngine& text = TextEngine::GetInstance();
  const int style = text.GetStyleIndex("Large");
  const auto width = [&](const std::string& s) { return text.MeasureText(s, glm::ivec4(255), style).x; };
  // Two-byte characters until the name is over 540 pixels wide.
  std::string name;
  // The cap of 400 characters ends the loop even if the width never grows; the assertion below
  // then fails.
  for (int i = 0; i < 400 && width(name) <= MeshReviewMenuState::kMaxNameWidth; ++i) name += "\xC3\xA9";
  ASSERT_GT(width(name), MeshReviewMenuState::kMaxNameWidth);
  // Dropping one two-byte character gives the longest name still within the limit, so the two
  // names test both sides of it.
  std::string fits = name.substr(0, name.size() - 2);
  ASSERT_LE(width(fits), MeshReviewMenuState::kMaxNameWidth);
  EXPECT_EQ(state->ShortenName(fits), fits);

  const std::string cut = state->ShortenName(name);
  // A shorter result would make size() - 3 wrap around.
  ASSERT_GE(cut.size(), 3u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
  const std::string kept = cut.substr(0, cut.size() - 3);
  // The kept part fits kShortWidth and one more character would not, so the cut is as late as
  // possible. The three-byte ellipsis is not counted in that width.
  EXPECT_LE(width(kept), MeshReviewMenuState::kShortWidth);
  EXPECT_GT(width(kept + "\xC3\xA9"), MeshReviewMenuState::kShortWidth);
  // Python decodes it strictly: no character was split.
  const vxtest::ProcessResult oracle =
      vxtest::RunPython("import sys\nsys.argv[1].encode('utf-8', 'surrogateescape').decode('utf-8')\n", {cut});
  EXPECT_ORACLE_OK(oracle);
}

TEST_F(MeshReviewMenuTest, ReturnEndsReviewModeAndPopsOnlyTheMenu) {
  auto* state = Open();
  ASSERT_TRUE(Set().GetReviewMode());
  // Review mode has to end along with the menu; the volume menu must then be on top.
  Send("meshReview_return");
  EXPECT_FALSE(Set().GetReviewMode());
  ASSERT_NE(Menus().GetTopState(), nullptr);
  EXPECT_EQ(Menus().GetTopState()->GetId(), DenseVoxelActionMenuState::kId);
  (void)state;
}

TEST_F(MeshReviewMenuTest, ClosePopsTheActionMenuBelowButNothingElse) {
  Open();
  const size_t withActionMenu = Menus().GetStateCount();
  Menus().GetTopState()->Close();
  Driver().Step();
  // The count included the review menu and the action menu under it, so closing takes off two.
  EXPECT_EQ(Menus().GetStateCount(), withActionMenu - 2);
  EXPECT_NE(m_core->GetCurrentProject(), nullptr);

  // Straight over another state (the tool may push it anywhere): only itself.
  auto* state = Menus().PushState<MeshReviewMenuState>();
  Driver().Step();
  const size_t count = Menus().GetStateCount();
  state->Close();
  Driver().Step();
  EXPECT_EQ(Menus().GetStateCount(), count - 1);
  EXPECT_NE(m_core->GetCurrentProject(), nullptr);
}

}  // namespace
