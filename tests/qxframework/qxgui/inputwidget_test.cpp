/*
 * Drives buttons, draggables and check boxes with simulated pointer events and checks the GUI
 * events they send back. Widgets subscribe to an event manager with a mask; pointer moves and
 * button changes go through that manager, and a Journal subscribed to it turns each answer into a
 * line of text. A press carries no position, so a test has to move the pointer before it presses.
 * Comparing whole lists of lines checks the order of the events and the absence of extra ones as
 * well as their content. The check box test also reads the material values that give the box its
 * look.
 */
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxgui/button.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/draggable.h"
#include "qxframework/qxgui/guievents.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "guitestscreen.h"
#include "support/glcontext.h"
#include "support/glprograms.h"

namespace {

using C = LayoutConstraint;

GUIScreenInfo Screen() { return vxtest::GuiScreen(); }

// Places w as a w x h rectangle centred at (x, y) on the 4 x 2 screen and lays it out.
void Place(Widget& widget, float x, float y, float w, float h) {
  widget.AddLayoutConstraint(C::WIDTH, C::ABS, w);
  widget.AddLayoutConstraint(C::HEIGHT, C::ABS, h);
  // Screen coordinates have their origin in the centre, while these constraints count from the
  // left and bottom edges at -2 and -1. A centre of (0.5, 0.5) becomes 2.5 and 1.5.
  widget.AddLayoutConstraint(C::CLEFT, C::ABS, x + 2.0f);
  widget.AddLayoutConstraint(C::CBOTTOM, C::ABS, y + 1.0f);
  // Hover tests need the laid out rectangle, so the widget is updated before any pointer event is
  // sent.
  widget.Update(Screen(), 0.0f, true);
}

// Writes every GUI event it gets as one line.
class Journal : public QX::EventReceiver<QX::BasicEvents::GUIAction>,
                public QX::EventReceiver<QX::GUIHoverEvent>,
                public QX::EventReceiver<QX::GUIPressEvent> {
 public:
  // The manager is handed a pointer to this object, one subscription for each event type.
  Journal(QX::EventManager& manager, uint8_t mask) {
    manager.Subscribe<QX::BasicEvents::GUIAction>(this, mask);
    manager.Subscribe<QX::GUIHoverEvent>(this, mask);
    manager.Subscribe<QX::GUIPressEvent>(this, mask);
  }
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& e) override {
    char text[200];
    // %g prints six significant digits, so a float such as 0.2f appears as 0.2 and the expected
    // lines can be written by hand. Text beyond the buffer is cut off.
    std::snprintf(text, sizeof text, "action %s/%s value %d at %g,%g flag %d pointer %d", e.action.c_str(),
                  e.argument.c_str(), e.value, e.x, e.y, e.flag ? 1 : 0, e.pointer);
    lines.push_back(text);
  }
  void EventReceiver_OnEvent(const QX::GUIHoverEvent& e) override {
    // An empty argument leaves two spaces in a row, as in "enter  pointer 0".
    lines.push_back((e.entered ? "enter " : "leave ") + e.argument + " pointer " + std::to_string(e.pointer));
  }
  void EventReceiver_OnEvent(const QX::GUIPressEvent& e) override {
    lines.push_back("press " + e.action + "/" + e.argument + " pointer " + std::to_string(e.pointer));
  }
  // Hands over the lines and leaves the list empty, so each check sees only what came after the
  // previous Take.
  std::vector<std::string> Take() { return std::exchange(lines, {}); }

  std::vector<std::string> lines;
};

class PointerTest : public ::testing::Test {
 protected:
  void Move(float x, float y, int pointer = 0) { vxtest::PointerMove(manager, x, y, pointer); }
  void Press(int pointer = 0) { vxtest::PointerButton(manager, true, pointer); }
  void Release(int pointer = 0) { vxtest::PointerButton(manager, false, pointer); }
  void Click(int pointer = 0) {
    Press(pointer);
    Release(pointer);
  }

  // Declared before the journals: they subscribe in their constructors, and members are destroyed
  // in reverse order, so the manager outlives them.
  QX::EventManager manager;
  Journal journal{manager, 0x01};
  // 0x02 shares no bit with the 0x01 the widgets register with, so this journal has to stay empty.
  Journal otherMask{manager, 0x02};
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(PointerTest, ButtonFiresOnlyForAPressReleasedOverIt) {
  Button button;
  // Covers x from -0.5 to 0.5 and y from -0.25 to 0.25.
  Place(button, 0.0f, 0.0f, 1.0f, 0.5f);
  button.SetAction("open");
  button.SetArgument("file");
  button.RegisterInput(&manager, 0x01);

  Move(0.1f, 0.1f);
  Click();
  EXPECT_EQ(journal.Take(), (Lines{"enter file pointer 0", "press open/file pointer 0",
                                   "action open/file value 0 at 0,0 flag 1 pointer 0"}));
  EXPECT_FALSE(button.IsPressed());

  // Press, move off, release: nothing fires.
  Press();
  // x = 0.6 is past the right edge at 0.5.
  Move(0.6f, 0.0f);
  EXPECT_FALSE(button.IsHovered(0));
  Release();
  // The release ends the pressed state even though the pointer is elsewhere; only the action is
  // left out.
  EXPECT_FALSE(button.IsPressed());
  EXPECT_EQ(journal.Take(), (Lines{"press open/file pointer 0", "leave file pointer 0"}));

  // A press by one hovering pointer and a release by the other fire too.
  Move(0.0f, 0.0f, 0);
  Move(0.2f, 0.0f, 1);
  Press(0);
  // The action names pointer 1, the one that released, not the one that pressed.
  Release(1);
  EXPECT_EQ(journal.Take(), (Lines{"enter file pointer 0", "enter file pointer 1", "press open/file pointer 0",
                                   "action open/file value 0 at 0,0 flag 1 pointer 1"}));
  // Receivers whose mask does not overlap got none of it.
  EXPECT_TRUE(otherMask.lines.empty());
}

TEST_F(PointerTest, DisabledOrClippedButtonsAreNotHovered) {
  Button button;
  Place(button, 0.0f, 0.0f, 1.0f, 0.5f);
  button.SetArgument("b");
  button.RegisterInput(&manager, 0x01);
  Move(0.0f, 0.0f);
  EXPECT_TRUE(button.IsHovered(0));
  button.SetEnabled(false);
  // The same position is sent again while the button is disabled. The journal ends up with one
  // enter and one leave, and the click adds nothing.
  Move(0.0f, 0.0f);
  EXPECT_FALSE(button.IsHovered(0));
  Click();
  EXPECT_EQ(journal.Take(), (Lines{"enter b pointer 0", "leave b pointer 0"}));

  // Over the button but outside its clip rectangle (scrolled out of view).
  button.SetEnabled(true);
  // The corners are top left and bottom right, which leaves the left half of the screen. Both x =
  // 0.3 and x = -0.3 lie on the button, but only the second is inside the clip rectangle.
  button.SetClipRect({-2.0f, 1.0f}, {0.0f, -1.0f});
  Move(0.3f, 0.0f);
  EXPECT_FALSE(button.IsHovered(0));
  Move(-0.3f, 0.0f);
  EXPECT_TRUE(button.IsHovered(0));

  // After UnregisterInput nothing reaches it.
  button.UnregisterInput();
  // This position is far off the button. The hover state stays true because the move no longer
  // arrives.
  Move(5.0f, 0.0f);
  EXPECT_TRUE(button.IsHovered(0));
}

TEST_F(PointerTest, PointersOtherThanZeroAndOneAreIgnored) {
  Button button;
  Place(button, 0.0f, 0.0f, 1.0f, 0.5f);
  DraggableWindow window;
  Place(window, 0.0f, 0.0f, 1.0f, 0.5f);
  button.RegisterInput(&manager, 0x01);
  window.RegisterInput(&manager, 0x01);
  // 2 is the first index above the accepted 0 and 1, -1 lies below them and 1000 far beyond. Each
  // runs a whole press, drag and release over both widgets.
  for (int pointer : {2, -1, 1000}) {
    Move(0.0f, 0.0f, pointer);
    Press(pointer);
    Move(0.1f, 0.1f, pointer);
    Release(pointer);
  }
  EXPECT_TRUE(journal.lines.empty());
  EXPECT_FALSE(button.IsHovered(0) || button.IsHovered(1) || button.IsPressed());
  EXPECT_FALSE(window.IsGrabbed(0) || window.IsGrabbed(1));
}

TEST_F(PointerTest, APressTakenByADraggableIsConsumedForLaterDraggablesOnly) {
  Draggable first;
  Draggable second;
  Button button;
  for (Draggable* d : {&first, &second}) {
    Place(*d, 0.5f, 0.5f, 1.0f, 1.0f);
    // The order of registration matters: the first draggable gets the press before the second and
    // marks it as consumed.
    d->RegisterInput(&manager, 0x01);
  }
  Place(button, 0.0f, 0.0f, 1.0f, 1.0f);
  button.SetAction("b");
  button.RegisterInput(&manager, 0x01);
  first.SetAction("drag");

  // Never dragged: centred at the origin whatever the layout says.
  EXPECT_EQ(first.GetCentre(), glm::vec2(0.0f));
  Move(0.1f, 0.1f);
  Press();
  EXPECT_TRUE(first.IsDragging());
  EXPECT_FALSE(second.IsDragging());
  EXPECT_EQ(journal.Take(), (Lines{"enter  pointer 0", "press b/ pointer 0"}));

  // The dragged one follows the pointer; the other stays.
  Move(0.3f, 0.2f);
  first.Update(Screen(), 0.0f, true);
  second.Update(Screen(), 0.0f, true);
  // The centre lands on the pointer itself. It does not keep the offset of (0.1, 0.1) at which it
  // was pressed.
  EXPECT_EQ(first.GetCentre(), glm::vec2(0.3f, 0.2f));
  EXPECT_EQ(second.GetCentre(), glm::vec2(0.0f));
  Release();
  EXPECT_FALSE(first.IsDragging());
  EXPECT_EQ(first.GetPosition(), glm::vec2(0.3f, 0.2f));
  // The button does not look at the consumed flag.
  EXPECT_EQ(journal.Take(), (Lines{"action drag/ value 0 at 0,0 flag 1 pointer 0",
                                   "action b/ value 0 at 0,0 flag 1 pointer 0"}));
}

TEST_F(PointerTest, DraggableWindowReportsTheDragOnIt) {
  DraggableWindow window;
  Place(window, 0.0f, 0.0f, 1.0f, 1.0f);
  window.SetAction("move");
  window.SetArgument("w");
  window.RegisterInput(&manager, 0x01);

  Move(0.1f, 0.1f);
  Press();
  EXPECT_TRUE(window.IsGrabbed(0));
  Move(0.2f, 0.3f);
  Move(0.6f, 0.3f);  // off the window, which ends the grab
  Release();
  // The press alone reports nothing. The move on the window gives flag 1; the end of the grab
  // gives flag 0 with the last position on the window, not the 0.6 outside it.
  EXPECT_EQ(journal.Take(), (Lines{"action move/w value 0 at 0.2,0.3 flag 1 pointer 0",
                                   "action move/w value 0 at 0.2,0.3 flag 0 pointer 0"}));

  // The release reports the last position seen on the window.
  Move(-0.1f, 0.0f, 1);
  Press(1);
  Move(-0.2f, -0.1f, 1);
  Release(1);
  EXPECT_FALSE(window.IsGrabbed(1));
  EXPECT_EQ(journal.Take(), (Lines{"action move/w value 0 at -0.2,-0.1 flag 1 pointer 1",
                                   "action move/w value 0 at -0.2,-0.1 flag 0 pointer 1"}));
  // On the window but outside its clip rectangle: not hovered, so no grab.
  window.SetClipRect({-2.0f, 1.0f}, {-0.3f, -1.0f});
  // x = -0.25 is on the window but right of the clip edge at -0.3.
  Move(-0.25f, -0.2f, 1);
  Press(1);
  EXPECT_FALSE(window.IsGrabbed(1));
  // Now inside the clip rectangle with the button still down: entering while pressed does not
  // start a drag.
  Move(-0.4f, -0.2f, 1);
  EXPECT_TRUE(journal.lines.empty());
  EXPECT_TRUE(otherMask.lines.empty());
}

class CheckBoxTest : public vxtest::GLTest {
 protected:
  void TearDown() override {
    // The shader class remembers the current program in a static. Unbinding through GL directly
    // has to be matched there, or the next test would start with a record that disagrees with GL.
    glUseProgram(0);
    QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    vxtest::GLTest::TearDown();
  }
  float Value(const char* name) {
    const int index = m_instance->GetParameterIndex(name);
    // The instance keeps its parameters in one flat list, and the offset finds the start of this
    // one. Only the first number is read, which is enough for a float uniform.
    return m_instance->GetValues()[m_instance->GetMaterial()->GetParameter(index)->GetOffset()];
  }
  void MakeMaterial() {
    // The fragment shader uses both uniforms in its output because a linker may drop unused ones,
    // and the material could then not list them.
    m_shader = vxtest::BuildProgram(vxtest::kQuadVertexGlsl,
                                    "#version 330 compatibility\n"
                                    "uniform float u_checked;\n"
                                    "uniform float u_enabled;\n"
                                    "out vec4 o_color;\n"
                                    "void main() { o_color = vec4(u_checked, u_enabled, 0.0, 1.0); }\n");
    ASSERT_TRUE(m_shader->IsLinked());
    m_material = QX::MaterialLibrary::GetInstance().NewMaterial("checkbox", m_shader.get());
    m_instance = m_material->NewInstance("checkbox");
  }

  // The material gets a bare pointer to this shader, so the fixture keeps it alive. Members go in
  // reverse order: instance and material first, the shader last.
  std::unique_ptr<QX::Shader> m_shader;
  std::shared_ptr<QX::Material> m_material;
  std::shared_ptr<QX::MaterialInstance> m_instance;
};

TEST_F(CheckBoxTest, LookAndClicks) {
  MakeMaterial();
  QX::EventManager manager;
  Journal journal(manager, 0x04);
  CheckBox box;
  Place(box, 0.0f, 0.0f, 0.5f, 0.5f);
  QX::RenderProxy proxy;
  proxy.SetMaterial(m_instance);
  box.SetProxy(proxy);
  box.SetAction("toggle");
  // As the loader sets a "checked" attribute: the look follows at RegisterInput.
  box.SetChecked(true);
  // Clears every value, so the ones read below can only have been written by RegisterInput.
  m_instance->GetValues().assign(m_instance->GetValues().size(), 0.0f);
  box.RegisterInput(&manager, 0x04);
  EXPECT_EQ(Value("u_checked"), 1.0f);
  EXPECT_EQ(Value("u_enabled"), 1.0f);

  auto click = [&] {
    vxtest::PointerMove(manager, 0.1f, 0.0f);
    vxtest::PointerButton(manager, true);
    vxtest::PointerButton(manager, false);
  };
  click();
  EXPECT_FALSE(box.IsChecked());
  EXPECT_EQ(Value("u_checked"), 0.0f);
  click();
  // The value is the state after the click: 0 for the first, which unchecks the box, and 1 for the
  // second. Unlike a button's action, the flag is 0.
  EXPECT_EQ(journal.Take(), (std::vector<std::string>{"action toggle/ value 0 at 0,0 flag 0 pointer 0",
                                                      "action toggle/ value 1 at 0,0 flag 0 pointer 0"}));

  // SetEnabled stops clicks and keeps the look; SetEnabledState changes both.
  box.SetEnabled(false);
  click();
  EXPECT_TRUE(box.IsChecked());
  EXPECT_EQ(Value("u_enabled"), 1.0f);
  box.SetEnabledState(false);
  EXPECT_EQ(Value("u_enabled"), 0.0f);
  click();
  EXPECT_TRUE(journal.lines.empty());
  // One call brings back both the look and the clicks, although the clicks were first stopped
  // through SetEnabled.
  box.SetEnabledState(true);
  EXPECT_EQ(Value("u_enabled"), 1.0f);
  click();
  EXPECT_FALSE(box.IsChecked());
}
