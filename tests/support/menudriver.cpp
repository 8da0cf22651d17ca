/*
 * Plays the user's part in menu tests: it sends pointer, key and GUI action events through a
 * Core's event manager, runs menu frames and compares drawn framebuffers with stored pictures.
 * Widgets are found by name below a panel, and their centre becomes the pointer position; the ray
 * variant searches for a direction that hits this spot and uses the virtual display's cursor calls
 * instead. Clicks and keys only send events, while a drag also runs frames between its moves. The
 * fixture gives each test its own Core.
 */
#include "support/menudriver.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <epoxy/gl.h>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "core/core.h"
#include "core/inputmanager.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "menustates/menustatemachine.h"
#include "qxframework/qxgui/guievents.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtextengine/textengine.h"
#include "support/glcontext.h"
#include "support/python.h"
#include "taskmanager/taskmanager.h"
#include "virtualdisplay/virtualdisplay.h"

namespace vxtest {

std::vector<QX::BasicEvents::GUIAction> ActionRecorder::Named(const std::string& name) const {
  std::vector<QX::BasicEvents::GUIAction> found;
  for (const auto& action : actions)
    if (action.action == name) found.push_back(action);
  return found;
}

void SendGUIAction(QX::EventManager& events, const std::string& name, const std::string& argument, float x, float y,
                   bool flag, int value, uint8_t mask) {
  QX::BasicEvents::GUIAction action;
  action.action = name;
  action.argument = argument;
  action.x = x;
  action.y = y;
  action.flag = flag;
  action.value = value;
  events.SendEvent(action, mask);
}

void UseSystemFonts(Core& core, const std::string& home) {
  const std::filesystem::path fonts = std::filesystem::path(home) / "fontresources" / "fonts";
  std::filesystem::create_directories(fonts);
  // Links that are already there are kept, so a second call with the same home does not fail on an
  // existing name.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/fonts/truetype/dejavu"))
    if (!std::filesystem::exists(fonts / entry.path().filename()))
      std::filesystem::create_symlink(entry.path(), fonts / entry.path().filename());
  // The search path is the fontresources folder, one above the fonts, and has to be known before
  // the styles load.
  QX::FileSystem::AddResourcesSearchPath(fonts.parent_path());
  core.LoadFontStyles();
}

// The two switches are read in the initialisers, before the body changes them. The destructor puts
// back only these two; culling, blend equation and blend functions stay as set here.
GUIDrawState::GUIDrawState() : m_blend(glIsEnabled(GL_BLEND)), m_depth(glIsEnabled(GL_DEPTH_TEST)) {
  glDisable(GL_CULL_FACE);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
  glDisable(GL_DEPTH_TEST);
}

GUIDrawState::~GUIDrawState() {
  if (!m_blend) glDisable(GL_BLEND);
  if (m_depth) glEnable(GL_DEPTH_TEST);
}

// A pixel is off when one of its channels differs by more than 48 of 255, and at most 0.5% may be
// off: 50 pixels of a 100 x 100 picture. The drawn picture is written first, so a failure can name
// the file to look at.
void ExpectMatchesMenuPicture(QX::FBO& framebuffer, const std::string& name) {
  int width = 0;
  int height = 0;
  const std::vector<glm::u8vec4> topDown = ReadFramebufferTopDown(framebuffer, width, height);
  ASSERT_GT(width, 0);
  const std::string drawn = TestPicturePath(name);
  ASSERT_TRUE(WritePng(drawn, width, height, &topDown[0].r));
  const ProcessResult diff = RunPython(
      "import sys, numpy as np\n"
      "from PIL import Image\n"
      "a = np.asarray(Image.open(sys.argv[1]).convert('RGBA')).astype(int)\n"
      "b = np.asarray(Image.open(sys.argv[2]).convert('RGBA')).astype(int)\n"
      "print('size=%s' % (a.shape == b.shape))\n"
      "if a.shape == b.shape:\n"
      "    print('off=%.4f' % (np.abs(a - b).max(axis=2) > 48).mean())\n",
      {drawn, std::string(VOXENTA_SOURCE_DIR) + "/tests/menustates/pictures/" + name + ".png"});
  ASSERT_ORACLE_OK(diff);
  const auto values = KeyValueLines(diff.output);
  // Must stop here on a mismatch: the script prints no "off" value when the sizes differ, and at()
  // would throw.
  ASSERT_EQ(values.at("size"), "True") << drawn;
  EXPECT_LE(std::stod(values.at("off")), 0.005) << drawn;
}

void MenuDriver::Step(int frames, float dt) {
  MenuStateMachine& menus = *m_core.GetMenuStateMachine();
  for (int i = 0; i < frames; ++i) {
    menus.Update(dt, m_core.GetCamera());
    menus.PreDrawGUI();
    menus.DrawGUI(m_core.GetCamera());
  }
}

// A zero-time update without drawing.
void MenuDriver::Layout() { m_core.GetMenuStateMachine()->Update(0.0f, m_core.GetCamera()); }

// The move comes first because press and release carry no position of their own. True means that
// the widget was found and the events were sent, not that it reacted.
bool MenuDriver::Click(Widget* panel, const std::string& name, int view, int pointer) {
  Widget* widget = panel ? panel->FindByName(name) : nullptr;
  if (!widget) return false;
  QX::EventManager& events = *m_core.GetEventManager();
  const uint8_t mask = VirtualDisplay::GetMask(view);
  QX::GUIPointerMoveEvent move;
  move.x = widget->GetCentre().x;
  move.y = widget->GetCentre().y;
  move.pointer = pointer;
  events.SendEvent(move, mask);
  QX::GUIPointerButtonEvent press;
  press.pressed = true;
  press.pointer = pointer;
  events.SendEvent(press, mask);
  QX::GUIPointerButtonEvent release;
  release.pressed = false;
  release.pointer = pointer;
  events.SendEvent(release, mask);
  return true;
}

bool MenuDriver::Drag(Widget* panel, const std::string& name, float x, float y, int view, int pointer,
                      bool release) {
  Widget* widget = panel ? panel->FindByName(name) : nullptr;
  if (!widget) return false;
  QX::EventManager& events = *m_core.GetEventManager();
  const uint8_t mask = VirtualDisplay::GetMask(view);
  auto moveTo = [&](const glm::vec2& at) {
    QX::GUIPointerMoveEvent move;
    move.x = at.x;
    move.y = at.y;
    move.pointer = pointer;
    events.SendEvent(move, mask);
  };
  auto button = [&](bool pressed) {
    QX::GUIPointerButtonEvent event;
    event.pressed = pressed;
    event.pointer = pointer;
    events.SendEvent(event, mask);
  };
  const glm::vec2 from = widget->GetCentre();
  const glm::vec2 to(x, y);
  moveTo(from);
  button(true);
  // A stride is a third of the widget's smaller half size, so the pointer never outruns the widget
  // in one move. Half sizes of 0.3 and 0.09 give 0.03, and a drag over 0.1 then takes 4 moves. The
  // lower bound avoids dividing by zero for an empty widget.
  const float stride = std::max(1e-4f, std::min(widget->GetHalfSize().x, widget->GetHalfSize().y) / 3.0f);
  const int steps = std::max(1, static_cast<int>(std::ceil(glm::length(to - from) / stride)));
  for (int i = 1; i <= steps; ++i) {
    // The last move uses the target itself, free of rounding from the interpolation.
    moveTo(i == steps ? to : from + (to - from) * (float(i) / float(steps)));
    Step();
  }
  // The button stays down here, so a test can look at the menu in mid-drag.
  if (!release) return true;
  button(false);
  Step();
  return true;
}

bool MenuDriver::ClickByRay(Widget* panel, const std::string& name, int hand) {
  Widget* widget = panel ? panel->FindByName(name) : nullptr;
  VirtualDisplay* display = m_core.GetVirtualDisplay();
  if (!widget || !display) return false;
  const GUISurface surface = display->GetSurface(0);
  const float aspect = surface.height > 0 ? float(surface.width) / float(surface.height) : 1.0f;
  // The spot in the panel's normalised coordinates ([-1, 1], y up).
  const glm::vec2 target(widget->GetCentre().x / aspect, widget->GetCentre().y);

  // From the panel's origin, turn the ray until its hit lands on the spot
  // (Newton steps on yaw and pitch with a numeric Jacobian).
  const glm::mat4& panelTransform = display->GetPanelTransform();
  const glm::vec3 origin(panelTransform[3]);
  // Angles of zero look along the panel's own -z axis. The w of 0 keeps the panel's translation
  // out of the direction.
  auto direction = [&](const glm::vec2& angles) {
    const glm::vec4 local(std::sin(angles.x) * std::cos(angles.y), std::sin(angles.y),
                          -std::cos(angles.x) * std::cos(angles.y), 0.0f);
    return glm::normalize(glm::vec3(panelTransform * local));
  };
  auto hitAt = [&](const glm::vec2& angles, glm::vec2& position) {
    const MenuViewIntersection hit = display->GetIntersection(origin, direction(angles), hand);
    position = hit.normalizedPosition;
    // Only a hit on view 0 in front of the origin counts; anything else ends the search.
    return hit.view == 0 && hit.distance > 0.0f;
  };
  glm::vec2 angles(0.0f);
  glm::vec2 position(0.0f);
  bool reached = false;
  for (int step = 0; step < 30; ++step) {
    if (!hitAt(angles, position)) break;
    const glm::vec2 error = target - position;
    if (glm::length(error) < 1e-4f) {
      reached = true;
      break;
    }
    const float h = 1e-3f;
    glm::vec2 px(0.0f), py(0.0f);
    if (!hitAt(angles + glm::vec2(h, 0.0f), px) || !hitAt(angles + glm::vec2(0.0f, h), py)) break;
    // The columns are the change of the hit per radian of yaw and of pitch, so the inverse turns
    // the remaining error into an angle correction. A near-zero determinant has no usable inverse
    // and ends the search.
    const glm::mat2 jacobian((px - position) / h, (py - position) / h);
    if (std::fabs(glm::determinant(jacobian)) < 1e-9f) break;
    angles += glm::inverse(jacobian) * error;
  }
  if (!reached) return false;
  // The search kept only positions, so the full hit is fetched again for the angles that reached
  // the spot.
  const MenuViewIntersection hit = display->GetIntersection(origin, direction(angles), hand);
  display->CursorMove(hit);
  display->CursorDown(hit);
  display->CursorUp(hit);
  return true;
}

void MenuDriver::FireInput(int code, int action) {
  QX::BasicEvents::OnKeyEvent event;
  event.key = code;
  event.action = action;
  // 255 sets all eight bits of the view mask.
  m_core.GetEventManager()->SendEvent(event, 255);
}

void MenuDriver::Tap(int code) {
  FireInput(code, InputManager::Press);
  FireInput(code, InputManager::Release);
}

void MenuSessionTest::SetUp() {
  // Selects OpenAL Soft's null output, so no sound device is needed; set before the Core is built.
  setenv("ALSOFT_DRIVERS", "null", 1);
  ShippedSessionTest::SetUp();
  // GTEST_SKIP in the base SetUp returns only from that function, so the skip must be checked here
  // before a Core is made.
  if (IsSkipped()) return;
  m_core = std::make_unique<::Core>(glm::ivec2(72, 72));
}

// Also runs after a skipped SetUp, when m_core is empty and reset does nothing. The Core goes
// first, then outstanding tasks finish and get a last Update, and only then is the text engine
// freed.
void MenuSessionTest::TearDown() {
  m_core.reset();
  TaskManager::GetInstance()->WaitUntilIdle();
  TaskManager::GetInstance()->Update();
  TextEngine::GetInstance().Free();
  ShippedSessionTest::TearDown();
}

MenuStateMachine& MenuSessionTest::Menus() { return *m_core->GetMenuStateMachine(); }

}  // namespace vxtest
