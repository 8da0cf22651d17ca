/*
 * Runs the GUI loader on layout files and checks the widget trees it builds. Layouts are either
 * written by a test into its resource folder or taken from the data folder, then passed by bare
 * file name to LoadDOC, whose result the test owns. Checks on attributes read the tree straight
 * away, while checks on geometry first need Update on the root with a test screen. The loader is a
 * singleton, so its directory and colour variables outlive a test; the fixture sets the directory
 * again before the next one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "guiloaderfixture.h"
#include "guitestscreen.h"
#include "qxframework/qxgui/button.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/draggable.h"
#include "qxframework/qxgui/histogram.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/timeline.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxtextengine/glyphbatch.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "vxapplication/guiactors.h"

namespace {

using C = LayoutConstraint;

// Every class the loader knows, and the attributes each one reads.
const char* const kEveryClass = R"(<?xml version="1.0" encoding="utf-8"?>
<layout>
  <body name="Root" class="Static">
    <proxy shader="Sprite" color="$Accent"/>
    <position top.abs="5"/>
    <element name="Caption" class="Label" font="Menu" text="Settings">
      <proxy shader="Sprite" color="10, 20, 30, 255"/>
      <position left.pt="10" top.pt="10"/>
    </element>
    <element name="Centred" class="Label" text="x" align0="VCENTER" align1="HCENTER"/>
    <element name="Odd" class="Label" align0="middle" align1="LEFT"/>
    <element name="Panel" class="Static">
      <proxy shader="Sprite" texture0="noise.pvr" color="300, 0, 0, 255" uv0="2,3" uvt="4,5"/>
      <position left.rel="10" cleft.pt="3" width.abs="1.5" ctop.rel="2" right.pt="1" cright.abs="0.5"
                bottom.rel="4" cbottom.pt="6" height.pt="7" top.pt="8" constAspect.rel="2" middle.rel="9"/>
    </element>
    <element name="Ok" class="Button" action="ok" argument="yes" actor="HighlightGrowButton">
      <proxy shader="Sprite" color="1, 2, 3"/>
    </element>
    <element name="Window" class="DraggableWindow" action="drag" argument="w" actor="NoSuchActor">
      <proxy shader="Sprite"/>
    </element>
    <element name="Volume" class="Slider" action="vol" argument="a" min="1" max="5" increment="0.5">
      <proxy shader="Sprite"/>
    </element>
    <element name="Fine" class="ScrubbingSlider" min="-1" max="1"/>
    <element name="Time" class="Timeline" seconds="2.5">
      <proxy shader="Sprite"/>
      <position left.abs="0" width.abs="1.2" width.rel="50"/>
    </element>
    <element name="Range" class="DoubleSlider" min="2" max="10"/>
    <element name="FineRange" class="DoubleScrubbingSlider"/>
    <element name="Marks" class="MultiSlider" max="3"/>
    <element name="FineMarks" class="MultiScrubbingSlider"/>
    <element name="Shown" class="CheckBox" action="show" argument="grid" checked="yes">
      <proxy shader="CheckBox"/>
    </element>
    <element name="Mode" class="RadioButton" action="mode" actor="SlidingButton">
      <proxy shader="Sprite"/>
    </element>
    <element name="List" class="ScrollWindow" internalLengthPt="400" direction="horizontal"/>
    <element name="Handle" class="Draggable" action="carry" argument="ignored"/>
    <element name="Counts" class="Histogram">
      <proxy shader="Histogram"/>
    </element>
    <element name="Fancy" class="Fancy" actor="SlidingButton">
      <proxy shader="Sprite" color="$Accent"/>
      <element name="Inner" class="Static"/>
    </element>
    <element name="Bare"/>
  </body>
</layout>
)";

// Undoes a gamma of 2.2 on red, green and blue and leaves alpha alone, so a proxy's colour can be
// compared with the numbers in the layout. For example 128/255 is held as about 0.22 and comes
// back as about 0.502.
glm::vec4 Unlinear(const glm::vec4& c) {
  return {std::pow(c.r, 1.0f / 2.2f), std::pow(c.g, 1.0f / 2.2f), std::pow(c.b, 1.0f / 2.2f), c.a};
}

// The tolerance of 0.001 is well under one 8-bit step (1/255, about 0.004), so a component that is
// off by one still fails.
void ExpectColour(const glm::vec4& actual, const glm::vec4& expected) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-3f) << "component " << i;
}

// Compares the exact dynamic type, so an object of a class derived from T fails too, which a
// dynamic_cast alone would let through. Its checks don't stop the test: a missing name records a
// failure and returns null.
template <typename T>
T* Find(Widget& root, const std::string& name) {
  Widget* found = root.FindByName(name);
  EXPECT_NE(found, nullptr) << name;
  EXPECT_TRUE(found && typeid(*found) == typeid(T)) << name << " is " << (found ? typeid(*found).name() : "null");
  return dynamic_cast<T*>(found);
}

}  // namespace

TEST_F(GuiLoaderTest, LayoutWithEveryClassBuildsTheTree) {
  WriteResource("Menus/EveryClass.xml", kEveryClass);
  // An outside parser confirms that the document is well formed, so a slip in the constant above
  // stops the test here and isn't taken for a loader error.
  const vxtest::ProcessResult lint = vxtest::RunProcess({"xmllint", "--noout", Resources() + "/Menus/EveryClass.xml"});
  ASSERT_EQ(lint.exitCode, 0) << lint.output;

  std::unique_ptr<Widget> root(GUILoader::GetInstance().LoadDOC("EveryClass.xml"));
  ASSERT_NE(root, nullptr);

  // Only direct children are listed, in document order. "Inner" is absent because it sits below
  // "Fancy", while the elements with an unknown class or none at all still have their place.
  std::vector<std::string> names;
  for (const Widget* child : root->GetChildren()) names.push_back(child->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"Caption", "Centred", "Odd", "Panel", "Ok", "Window", "Volume", "Fine",
                                             "Time", "Range", "FineRange", "Marks", "FineMarks", "Shown", "Mode",
                                             "List", "Handle", "Counts", "Fancy", "Bare"}));

  // The root's own "top" first, then the four that make it fill the screen.
  const std::vector<LayoutConstraint>& rootConstraints = root->GetLayoutConstraints();
  const int expectedRoot[5][3] = {{C::TOP, C::ABS, 5}, {C::TOP, C::ABS, 0}, {C::LEFT, C::ABS, 0},
                                  {C::RIGHT, C::ABS, 0}, {C::BOTTOM, C::ABS, 0}};
  ASSERT_EQ(rootConstraints.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rootConstraints[i].kind, expectedRoot[i][0]) << i;
    EXPECT_EQ(rootConstraints[i].unit, expectedRoot[i][1]) << i;
    EXPECT_EQ(rootConstraints[i].value, static_cast<float>(expectedRoot[i][2])) << i;
  }
  // The screen has half height 1 and aspect 2, so a half size of 2 x 1 is the full screen: the top
  // of 5 from the file has no effect once the later top of 0 is there.
  root->Update(vxtest::GuiScreen(), 0.0f, true);
  EXPECT_NEAR(root->GetHalfSize().x, 2.0f, 1e-6f);
  EXPECT_NEAR(root->GetHalfSize().y, 1.0f, 1e-6f);

  // Constraints in attribute order; the unit of a fixed aspect is ignored
  // and an unknown prefix gives kind 0.
  const std::vector<LayoutConstraint> panel = root->FindByName("Panel")->GetLayoutConstraints();
  // Values are kept as written, so left.rel="10" is 10 and not a fraction. The last two rows
  // expect ABS although the file says rel: constAspect has no use for a unit, and "middle" is no
  // known side.
  const struct {
    int kind, unit;
    float value;
  } expectedPanel[] = {{C::LEFT, C::REL, 10},   {C::CLEFT, C::PT, 3},    {C::WIDTH, C::ABS, 1.5f},
                       {C::CTOP, C::REL, 2},    {C::RIGHT, C::PT, 1},    {C::CRIGHT, C::ABS, 0.5f},
                       {C::BOTTOM, C::REL, 4},  {C::CBOTTOM, C::PT, 6},  {C::HEIGHT, C::PT, 7},
                       {C::TOP, C::PT, 8},      {C::CONST_ASPECT, C::ABS, 2}, {C::NONE, C::ABS, 9}};
  // Must stop the test on a mismatch, because the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(panel.size(), std::size(expectedPanel));
  for (size_t i = 0; i < panel.size(); ++i) {
    EXPECT_EQ(panel[i].kind, expectedPanel[i].kind) << i;
    EXPECT_EQ(panel[i].unit, expectedPanel[i].unit) << i;
    EXPECT_EQ(panel[i].value, expectedPanel[i].value) << i;
  }

  // Colours: a variable's text, the low byte of 300, and none for three parts.
  ExpectColour(Unlinear(root->GetProxy().GetColor()), {1.0f, 128.0f / 255.0f, 0.0f, 1.0f});
  QX::RenderProxy& panelProxy = root->FindByName("Panel")->GetProxy();
  // 300 - 256 = 44, so red wraps around instead of being clamped to 255.
  ExpectColour(Unlinear(panelProxy.GetColor()), {44.0f / 255.0f, 0.0f, 0.0f, 1.0f});
  // White needs no Unlinear, since 1 stays 1 under any power. It is the colour a proxy keeps when
  // the attribute can't be used.
  ExpectColour(root->FindByName("Ok")->GetProxy().GetColor(), glm::vec4(1.0f));
  EXPECT_EQ(panelProxy.GetUV0(), glm::vec2(2.0f, 3.0f));
  EXPECT_EQ(panelProxy.GetUVT(), glm::vec2(4.0f, 5.0f));
  // "Ok" gives no uvt, so this is the default scale.
  EXPECT_EQ(root->FindByName("Ok")->GetProxy().GetUVT(), glm::vec2(1.0f, 1.0f));
  ASSERT_TRUE(panelProxy.GetMaterial());
  // The material takes the widget's name, and the one texture attribute gives one entry in its
  // list.
  EXPECT_EQ(panelProxy.GetMaterial()->GetName(), "Panel");
  ASSERT_EQ(panelProxy.GetMaterial()->GetTextures().size(), 1u);
  EXPECT_TRUE(panelProxy.GetMaterial()->GetShader()->IsLinked());

  auto* caption = Find<Label>(*root, "Caption");
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(caption->GetText(), "Settings");
  EXPECT_EQ(caption->GetStyleIndex(), kMenuStyle);
  // 18 is the value of a label that gives no alignment. Two known words replace it, as in
  // "Centred" with 4 + 32. In "Odd" the unknown word "middle" leaves the 18 in place and LEFT adds
  // 8 to it.
  EXPECT_EQ(caption->GetAlignment(), 18);
  EXPECT_FALSE(caption->GetProxy().GetMesh());  // a label's proxy is ignored
  EXPECT_EQ(Find<Label>(*root, "Centred")->GetAlignment(), 4 + 32);
  EXPECT_EQ(Find<Label>(*root, "Odd")->GetAlignment(), 18 + 8);
  // Without a font attribute a label gets style 0, which the fixture registered as "Small".
  EXPECT_EQ(Find<Label>(*root, "Odd")->GetStyleIndex(), 0);

  auto* ok = Find<Button>(*root, "Ok");
  EXPECT_EQ(ok->GetAction(), "ok");
  EXPECT_EQ(ok->GetArgument(), "yes");
  ASSERT_NE(dynamic_cast<HighlightGrowButton*>(ok->GetActor()), nullptr);
  // The registered actor serves as a prototype. The button must hold another object, or enabling
  // or disabling its actor would change the registered one as well.
  EXPECT_NE(ok->GetActor(), GUILoader::GetInstance().FindActorClass("HighlightGrowButton"));
  // An actor name that isn't registered falls back to the default actor, so the widget is never
  // left without one here.
  EXPECT_EQ(typeid(*Find<DraggableWindow>(*root, "Window")->GetActor()), typeid(DefaultGUIActor));
  EXPECT_EQ(Find<DraggableWindow>(*root, "Window")->GetArgument(), "w");

  auto* volume = Find<Slider>(*root, "Volume");
  EXPECT_EQ(volume->GetMin(), 1.0f);
  EXPECT_EQ(volume->GetMax(), 5.0f);
  EXPECT_EQ(volume->GetAction(), "vol");
  EXPECT_EQ(Find<ScrubbingSlider>(*root, "Fine")->GetMin(), -1.0f);
  // An absent action reads as an empty string.
  EXPECT_EQ(Find<DoubleSlider>(*root, "Range")->GetAction(), "");
  // The results of these calls are unused on purpose: Find itself checks that the widget exists
  // and has exactly this class.
  Find<DoubleScrubbingSlider>(*root, "FineRange");
  Find<MultiSlider>(*root, "Marks");
  Find<MultiScrubbingSlider>(*root, "FineMarks");

  auto* time = Find<Timeline>(*root, "Time");
  // Seconds in the file become whole milliseconds: 2.5 gives 2500.
  EXPECT_EQ(time->GetDuration(), 2500);
  // The position has two widths. The one in abs units counts, even though width.rel="50" comes
  // after it.
  EXPECT_FLOAT_EQ(time->GetWidth(), 1.2f);

  auto* shown = Find<CheckBox>(*root, "Shown");
  EXPECT_TRUE(shown->IsChecked());
  EXPECT_EQ(shown->GetArgument(), "grid");

  auto* mode = Find<RadioButton>(*root, "Mode");
  EXPECT_EQ(mode->GetAction(), "mode");
  // "SlidingButton" is a registered name, as "Fancy" shows further down, yet a radio button still
  // ends up with the default actor: its actor attribute has no effect.
  EXPECT_EQ(typeid(*mode->GetActor()), typeid(DefaultGUIActor));
  EXPECT_TRUE(mode->GetProxy().GetMesh());

  auto* list = Find<ScrollWindow>(*root, "List");
  EXPECT_TRUE(list->IsHorizontal());
  EXPECT_EQ(list->GetContentLength(), 400.0f);
  auto* handle = Find<Draggable>(*root, "Handle");
  EXPECT_EQ(handle->GetAction(), "carry");
  // A Draggable takes the action but not the argument, unlike the DraggableWindow above, which
  // keeps its "w".
  EXPECT_EQ(handle->GetArgument(), "");
  Find<Histogram>(*root, "Counts");

  // An unknown class is a plain widget without proxy, keeping actor and children.
  Widget* fancy = Find<Widget>(*root, "Fancy");
  EXPECT_FALSE(fancy->GetProxy().GetMesh());
  EXPECT_NE(dynamic_cast<SlidingButton*>(fancy->GetActor()), nullptr);
  ASSERT_EQ(fancy->GetChildren().size(), 1u);
  EXPECT_EQ(fancy->GetChildren()[0]->GetName(), "Inner");
  // No class attribute at all also gives a plain Widget, and Find would reject any subclass.
  Find<Widget>(*root, "Bare");
}

// Each failure must return null and say why in the log. In "Broken.xml" the body is never closed,
// so parsing fails, and that is reported with the same message as a document that parses but has
// no body.
TEST_F(GuiLoaderTest, MissingFileOrBodyGivesNull) {
  WriteResource("Menus/NoBody.xml", "<layout><panel name=\"x\"/></layout>");
  WriteResource("Menus/Broken.xml", "<layout><body name=\"x\" class=\"Static\"></layout>");
  const struct {
    const char* file;
    const char* message;
  } cases[] = {{"Absent.xml", "E: Missing file: Absent.xml"},
               {"NoBody.xml", "E: No root node in document!"},
               {"Broken.xml", "E: No root node in document!"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Created anew for each case, so a message logged by an earlier file can't satisfy the checks
    // of a later one.
    vxtest::LogCapture log;
    EXPECT_EQ(GUILoader::GetInstance().LoadDOC(c.file), nullptr);
    // The reading line is expected even for the absent file, so it has to be logged before the
    // file is looked up.
    EXPECT_TRUE(log.Contains(std::string("I: GUILoader::LoadDOC Reading GUI xml file: ") + c.file)) << log.Text();
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    EXPECT_TRUE(log.Contains("qxguiloader")) << log.Text();
  }
}

TEST_F(GuiLoaderTest, UnknownColorVariableIsReportedAndLeavesTheColour) {
  // Covers both ways to ask for an unknown variable, which differ in wording and result. A direct
  // lookup returns all zeros, while a layout leaves the proxy at its white default.
  vxtest::LogCapture log;
  EXPECT_EQ(GUILoader::GetInstance().GetColorVariable("NoSuchColour"), glm::vec4(0.0f));
  EXPECT_TRUE(log.Contains("E: Unknown color variable NoSuchColour requested.")) << log.Text();
  // No Unlinear here: the variable table holds the plain 0..1 values, and the conversion shows
  // only in a proxy's colour.
  ExpectColour(GUILoader::GetInstance().GetColorVariable("Accent"), {1.0f, 128.0f / 255.0f, 0.0f, 1.0f});

  WriteResource("Menus/Unknown.xml",
                "<layout><body name=\"b\" class=\"Static\"><proxy shader=\"Sprite\" color=\"$Nope\"/></body></layout>");
  std::unique_ptr<Widget> root(GUILoader::GetInstance().LoadDOC("Unknown.xml"));
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(log.Contains("E: Unknown color variable Nope found while parsing GUI XML.")) << log.Text();
  ExpectColour(root->GetProxy().GetColor(), glm::vec4(1.0f));
}

// Damaged colour files and layouts: bad entries are skipped with a log line,
// the rest loads, nothing throws.
TEST_F(GuiLoaderTest, MalformedColorVariablesAndTextureNamesAreRefused) {
  // Two entries are good. "First" loads in spite of its tag and the spaces around its numbers, and
  // "Long" loads with its fifth number dropped. "Word" is not a number, "Short" has three parts,
  // "Huge" is beyond the range of a float and "Empty" lacks its second part. "NotAColour" would
  // parse, but its tag keeps it out.
  WriteResource("Odd/_ColorVariables.xml", R"(<palette>
  <first name="First" value=" 1, 2 ,3,4 "/>
  <color name="Word" value="red, 0, 0, 255"/>
  <color name="Short" value="1, 2, 3"/>
  <color name="Huge" value="1e99, 0, 0, 255"/>
  <color name="Empty" value="1,,3,4"/>
  <color name="Long" value="255, 0, 255, 255, 7"/>
  <other name="NotAColour" value="1, 1, 1, 1"/>
</palette>)");
  GUILoader& loader = GUILoader::GetInstance();
  {
    vxtest::LogCapture log;
    // SetDirectory itself reads the colour file of the new folder, so the skip messages have to
    // appear during this call.
    EXPECT_NO_THROW(loader.SetDirectory("Odd/"));
    for (const char* name : {"Word", "Short", "Huge", "Empty"}) {
      EXPECT_EQ(log.Count(std::string("Color variable ") + name + " skipped"), 1) << name << "\n" << log.Text();
    }
  }
  // Just "First" and "Long". The variables read from "Menus/" during set-up, such as "Accent",
  // must be gone, since a new directory replaces the table and doesn't add to it.
  EXPECT_EQ(loader.GetColorVariableCount(), 2u);
  ExpectColour(loader.GetColorVariable("First"), glm::vec4(1, 2, 3, 4) / 255.0f);
  ExpectColour(loader.GetColorVariable("Long"), {1.0f, 0.0f, 1.0f, 1.0f});
  {
    vxtest::LogCapture quiet;
    // A skipped entry is the same as an unknown name: the lookup gives zeros and not a partly
    // parsed colour.
    EXPECT_EQ(loader.GetColorVariable("Short"), glm::vec4(0.0f));
    EXPECT_EQ(loader.GetColorVariable("NotAColour"), glm::vec4(0.0f));
  }

  // Texture names stay inside the texture folder.
  WriteResource("Odd/Textures.xml", R"(<layout><body name="b" class="Static">
    <proxy shader="Sprite" texture0="../shaders/Sprite.fs" texture1="sub/../../Materials.xml"
           texture2="/etc/passwd" texture3="noise.pvr"/></body></layout>)");
  vxtest::LogCapture log;
  std::unique_ptr<Widget> root(loader.LoadDOC("Textures.xml"));
  ASSERT_NE(root, nullptr);
  // Four names are given and three refused, leaving "noise.pvr" as the only entry. The second name
  // starts inside the folder and climbs out only at its second "..", so looking at the start of a
  // name would not be enough to refuse it.
  EXPECT_EQ(root->GetProxy().GetMaterial()->GetTextures().size(), 1u);
  EXPECT_EQ(log.Count("refused in GUI XML"), 3) << log.Text();
}

TEST_F(GuiLoaderTest, NamedActorsAnimateHoveredWidgets) {
  {
    vxtest::LogCapture log;
    // The first test uses this name without registering it, so this call repeats a registration.
    // The cases below then check that the actor is still found and works.
    RegisterGUIActor("SlidingButton");
    EXPECT_TRUE(log.Contains("I: Registered GUI actor SlidingButton class")) << log.Text();
  }
  // A hovered SlidingButton moves its centre from x = 1.0 to 1.3 and keeps its size. The other two
  // names grow both half sizes by 3 percent, 0.5 to 0.515, and keep the centre. The rows without
  // hover or with a disabled actor expect the input back unchanged.
  const struct {
    const char* name;
    bool hovered, enabled;
    glm::vec2 halfSize, centre;
  } cases[] = {
      {"SlidingButton", true, true, {1.0f, 0.5f}, {1.3f, 2.0f}},
      {"SlidingButton", false, true, {1.0f, 0.5f}, {1.0f, 2.0f}},
      {"HighlightGrowButton", true, true, {1.03f, 0.515f}, {1.0f, 2.0f}},
      {"VRSelectorButtom", true, true, {1.03f, 0.515f}, {1.0f, 2.0f}},
      {"HighlightGrowButton", true, false, {1.0f, 0.5f}, {1.0f, 2.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GUIActor* prototype = GUILoader::GetInstance().FindActorClass(c.name);
    ASSERT_NE(prototype, nullptr);
    // The clone belongs to the test. Disabling it must not touch the prototype, which the
    // singleton loader keeps for later widgets.
    std::unique_ptr<GUIActor> actor(prototype->Clone());
    EXPECT_TRUE(actor->IsEnabled());
    actor->SetEnabled(c.enabled);
    // Update changes both values in place, so they start afresh for each case; otherwise the
    // shifts and growth would add up. One step of 0.016 s already has to give the full effect.
    glm::vec2 halfSize(1.0f, 0.5f), centre(1.0f, 2.0f);
    actor->Update(0.016f, nullptr, &halfSize, &centre, c.hovered, false);
    EXPECT_NEAR(halfSize.x, c.halfSize.x, 1e-6f);
    EXPECT_NEAR(halfSize.y, c.halfSize.y, 1e-6f);
    EXPECT_NEAR(centre.x, c.centre.x, 1e-6f);
    EXPECT_NEAR(centre.y, c.centre.y, 1e-6f);
  }
}

// A label's text is pinned to its left and bottom edges; centring centres it
// on those edges. So every label of the shipped layouts that is centred on an
// axis must have that edge strictly inside its parent, or its text hangs
// over the parent's border (or, with no position at all, sits at the screen's
// centre). And every label's text must draw something, in a style the text
// styles name, every texture a layout gives must be sampled by its widget's
// shader, and every button and check box must show what it is.
namespace {

// Gap between two laid-out widgets' rectangles (0 when they meet).
float Gap(const Widget& a, const Widget& b) {
  // Takes the distance between centres on each axis, less both half sizes, and clamps it at 0 so
  // that an overlap on one axis adds nothing. With centres (0,0) and (3,1) and all half sizes 1, x
  // gives 1 and y gives -1, clamped to 0, so the gap is 1.
  const glm::vec2 d =
      glm::max(glm::abs(a.GetCentre() - b.GetCentre()) - a.GetHalfSize() - b.GetHalfSize(), 0.0f);
  return glm::length(d);
}

bool Textured(Widget& widget) {
  // A widget may have no material, and a texture entry may be empty, so both are tested before the
  // first texture counts.
  const std::shared_ptr<QX::MaterialInstance>& material = widget.GetProxy().GetMaterial();
  return material && !material->GetTextures().empty() && material->GetTextures()[0];
}

// A label (its text may come from code) or a picture somewhere inside.
bool ShowsSomething(const Widget& widget) {
  // Looks at descendants only, never at the widget passed in, so callers test that one with
  // Textured themselves. A label counts even while its text is empty.
  for (Widget* child : widget.GetChildren()) {
    if (dynamic_cast<const Label*>(child) || Textured(*child) || ShowsSomething(*child)) return true;
  }
  return false;
}

}  // namespace

TEST_F(GuiLoaderTest, ShippedLayoutsPinCentredLabelsInsideTheirParents) {
  namespace fs = std::filesystem;
  // Offenders are collected by file and widget name and checked at the very end, so one run lists
  // them all instead of stopping at the first.
  std::vector<std::string> misplaced, invisible, unsampled, blank, unnamedBoxes;
  // Per parent: its check boxes without a label or picture of their own, and
  // its labels that have text. Each such label names the check box nearest
  // to it; a box that none names says nothing. Templates get their words
  // from code.
  std::vector<std::pair<const Widget*, const Widget*>> boxes, texts;
  int centred = 0;
  TextEngine& engine = TextEngine::GetInstance();
  // Width measured for no text at all. Comparing with this instead of 0 keeps the check for
  // invisible text right even if an empty string has some width.
  const int empty = engine.MeasureText("", glm::ivec4(255), 0).x;
  // A std::function because the lambda calls itself. It examines the children of the widget it is
  // given, so the root is never judged, only used as a parent.
  std::function<void(const std::string&, const Widget&)> visit = [&](const std::string& file,
                                                                     const Widget& parent) {
    const glm::vec2 pc = parent.GetCentre(), ph = parent.GetHalfSize();
    for (Widget* child : parent.GetChildren()) {
      visit(file, *child);
      // A texture given to a shader that samples none is never seen.
      const std::shared_ptr<QX::MaterialInstance>& material = child->GetProxy().GetMaterial();
      // OpenGL reports location -1 for a uniform that the linked program doesn't use, hence the
      // test for a negative slot. The tests before it guard each pointer in turn.
      if (material && !material->GetTextures().empty() && material->GetTextures()[0] &&
          material->GetShader() && material->GetShader()->GetSlot(QX::Shader::U_TEXTURE).location < 0) {
        unsampled.push_back(file + ": " + child->GetName());
      }
      // A button of plain colour with neither text nor picture on it cannot
      // be told from its neighbours (a clear one lies over what it shows).
      if (dynamic_cast<const Button*>(child) && !Textured(*child) && child->GetProxy().GetColor().a > 0.0f &&
          !ShowsSomething(*child)) {
        blank.push_back(file + ": " + child->GetName());
      }
      // A box with its own picture or label explains itself. Only the others are kept, to be
      // matched with nearby labels after the whole file has been visited.
      if (dynamic_cast<const CheckBox*>(child) && !Textured(*child) && !ShowsSomething(*child))
        boxes.emplace_back(&parent, child);
      const auto* label = dynamic_cast<const Label*>(child);
      if (!label) continue;
      if (!label->GetText().empty()) texts.emplace_back(&parent, label);
      const int a = label->GetAlignment();
      const float left = label->GetCentre().x - label->GetHalfSize().x;
      const float bottom = label->GetCentre().y - label->GetHalfSize().y;
      // A margin of a thousandth of the parent's half size, so an edge lying on the border counts
      // as outside despite rounding. With parent centre 0 and half width 1, the left edge must lie
      // between -0.999 and 0.999.
      const float epsX = ph.x * 1e-3f, epsY = ph.y * 1e-3f;
      // RIGHT takes precedence over HCENTER, so such a label isn't treated as centred. A parent
      // without extent on an axis has no inside and is left out for that axis.
      const bool h = (a & GlyphBatch::HCENTER) && !(a & GlyphBatch::RIGHT) && ph.x > 0.0f;
      const bool v = (a & GlyphBatch::VCENTER) && ph.y > 0.0f;
      // Adds one per label, even if it is centred on both axes.
      centred += h || v;
      // The last condition applies to every label, centred or not: one without any constraint is
      // always reported.
      if ((h && !(left > pc.x - ph.x + epsX && left < pc.x + ph.x - epsX)) ||
          (v && !(bottom > pc.y - ph.y + epsY && bottom < pc.y + ph.y - epsY)) ||
          label->GetLayoutConstraints().empty()) {
        misplaced.push_back(file + ": " + label->GetName());
      }
      // A text the mark-up swallows whole (a lone "<" opens a tag) draws nothing.
      if (!label->GetText().empty() && engine.MeasureText(label->GetText(), glm::ivec4(255), 0).x <= empty) {
        invisible.push_back(file + ": " + label->GetName() + " \"" + label->GetText() + "\"");
      }
    }
  };
  // A font the text styles do not name falls back to the first style unseen.
  auto textOf = [](const fs::path& path) {
    // A file that can't be opened gives an empty string and no error, so callers have to notice
    // that themselves; for the fonts file the check on the styles does it.
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  };
  std::set<std::string> styles, unknownFonts;
  const std::string fonts = textOf(fs::path(VOXENTA_DATA_DIR) / "fonts" / "fonts.xml");
  // Group 1 is the name in quotes. The space before font keeps longer attribute names that end in
  // "font" from matching.
  const std::regex styleName("<style name=\"([^\"]*)\""), fontName(" font=\"([^\"]*)\"");
  // The iterator refers to the string and the regex without copying them, so both must be named
  // variables that outlive the loop. The default-constructed one marks the end.
  for (std::sregex_iterator m(fonts.begin(), fonts.end(), styleName), end; m != end; ++m)
    styles.insert((*m)[1]);
  ASSERT_FALSE(styles.empty());
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(VOXENTA_DATA_DIR) / "Menus")) {
    const std::string file = entry.path().filename().string();
    if (file.front() == '_') continue;  // colour variables, not a layout
    const std::string layout = textOf(entry.path());
    // Searches the raw text because a loaded label only tells its style index, and there a
    // fallback looks just like a font that was really asked for.
    for (std::sregex_iterator m(layout.begin(), layout.end(), fontName), end; m != end; ++m) {
      if (!styles.count((*m)[1])) unknownFonts.insert(file + ": " + (*m)[1].str());
    }
    std::unique_ptr<Widget> root(GUILoader::GetInstance().LoadDOC(file.c_str()));
    ASSERT_NE(root, nullptr) << file;
    // Centres and half sizes mean nothing until this has run, so it must come before visit.
    root->Update(vxtest::GuiScreen(800, 600), 0.0f, true);
    // Both lists point into the previous file's tree, which was destroyed with its root, so they
    // are emptied before visit fills them again.
    boxes.clear();
    texts.clear();
    visit(file, *root);
    // Skips only the matching of check boxes; a template's other checks have already run in visit.
    if (file.find("Template") != std::string::npos) continue;
    std::set<const Widget*> named;
    // Each text names one box at most, the nearest under the same parent, and the first one found
    // wins a tie. Two boxes sharing a single label therefore leave one unnamed. Without a box
    // under that parent, nearest stays null, which matches none of the boxes looked up below.
    for (const auto& [parent, text] : texts) {
      const Widget* nearest = nullptr;
      for (const auto& [boxParent, box] : boxes) {
        if (boxParent == parent && (!nearest || Gap(*text, *box) < Gap(*text, *nearest))) nearest = box;
      }
      named.insert(nearest);
    }
    for (const auto& [parent, box] : boxes) {
      if (!named.count(box)) unnamedBoxes.push_back(file + ": " + box->GetName());
    }
  }
  // Guards against an empty pass: if labels were no longer found or recognised as centred, the
  // lists below would be empty too and prove nothing.
  EXPECT_GT(centred, 100);
  EXPECT_TRUE(misplaced.empty()) << ::testing::PrintToString(misplaced);
  EXPECT_TRUE(unknownFonts.empty()) << ::testing::PrintToString(unknownFonts);
  EXPECT_TRUE(invisible.empty()) << ::testing::PrintToString(invisible);
  EXPECT_TRUE(unsampled.empty()) << ::testing::PrintToString(unsampled);
  EXPECT_TRUE(blank.empty()) << ::testing::PrintToString(blank);
  EXPECT_TRUE(unnamedBoxes.empty()) << ::testing::PrintToString(unnamedBoxes);
}

// The transfer-function editor keeps the buttons of its hidden pages enabled,
// and shows the preset options over its main page: none of them may lie
// over the main page's histogram, colour slider or buttons.
TEST_F(GuiLoaderTest, TransferFunctionEditorPagesDoNotOverlap) {
  std::unique_ptr<Widget> root(GUILoader::GetInstance().LoadDOC("TransferFunctionMenu.xml"));
  ASSERT_NE(root, nullptr);
  root->Update(vxtest::GuiScreen(800, 600), 0.0f, true);
  // Rectangles overlap only if the centres are closer than the summed half sizes on both axes. The
  // comparison is strict, so widgets that merely touch pass: half widths of 1 and 1 with centres 2
  // apart don't overlap. A missing name fails the check inside and returns false, so a renamed
  // widget can't slip by.
  auto overlap = [&](const char* a, const char* b) {
    const Widget* p = root->FindByName(a);
    const Widget* q = root->FindByName(b);
    EXPECT_TRUE(p && q) << a << " " << b;
    if (!p || !q) return false;
    const glm::vec2 d = glm::abs(p->GetCentre() - q->GetCentre());
    const glm::vec2 reach = p->GetHalfSize() + q->GetHalfSize();
    return d.x < reach.x && d.y < reach.y;
  };
  // Checks every pairing of five main page widgets with four of the preset widgets, twenty in all.
  for (const char* main : {"TransferFunctionHistogram", "ColorSlider", "AddColorButton",
                           "RemoveOpacityButton", "PresetButton"}) {
    for (const char* other : {"PresetOptions", "PreviousPresetPage", "NextPresetPage", "ClosePresetButton"}) {
      EXPECT_FALSE(overlap(main, other)) << main << " and " << other;
    }
  }
  // The options must also stay clear of the preset page's own widgets, including "PresetWindow",
  // which the loops above leave out.
  for (const char* preset : {"PresetWindow", "PreviousPresetPage", "NextPresetPage", "ClosePresetButton"}) {
    EXPECT_FALSE(overlap(preset, "PresetOptions")) << preset;
  }
}
