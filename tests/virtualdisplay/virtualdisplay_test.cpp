// The menu display: its surfaces, transitions and modes, the controller rays
// against its curved panels (checked against an independent numpy oracle),
// the GUI pointer events those rays become, and its drawing on the shared
// software GL context.
#include "virtualdisplay/virtualdisplay.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_precision.hpp>

#include "core/core.h"
#include "geometryrenderer/primativemeshrenderer.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxshader/resourcefiles.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvr/qxvr.h"
#include "platform/messagebox.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "taskmanager/taskmanager.h"

namespace {

// Each test gets its own Core, and with it a fresh main display, over the shipped session files.
// The display therefore starts in its default mode, size and transition state, and the tests rely
// on that.
class VirtualDisplayTest : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    // OpenAL Soft reads this variable to choose its output driver. The null driver lets the Core
    // start on a machine without a sound device, so it has to be set before the Core is built.
    setenv("ALSOFT_DRIVERS", "null", 1);
    ShippedSessionTest::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the lines below
    // would go on to build a Core although the test is already skipped.
    if (IsSkipped()) return;
    RelinkShaders();
    m_core = std::make_unique<Core>(glm::ivec2(96, 96));
  }
  void TearDown() override {
    // The Core goes first, while the session of the base class is still there. The task manager
    // and the text engine are shared instances that m_core does not own, so they are drained and
    // freed by hand before the base tears down.
    m_core.reset();
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    TextEngine::GetInstance().Free();
    ShippedSessionTest::TearDown();
  }

  // The shader cache keeps a program that failed to build; a session test run
  // earlier in this process over other resources may have left the display's
  // programs so. Build them again from the shipped files.
  static void RelinkShaders() {
    // Each pair names the fragment shader first and the vertex shader second. GetShader takes them
    // in that order, but Load below takes the vertex file before the fragment file.
    const char* const pairs[][2] = {{"VirtualDisplay.fs", "VirtualDisplayCurved.vs"},
                                    {"VirtualDisplay.fs", "VirtualDisplayScreenSpace.vs"},
                                    {"SpriteTextured.fs", "SpriteTextured.vs"}};
    QX::ShaderManager& shaders = QX::ShaderManager::GetInstance();
    for (const auto& pair : pairs) {
      QX::Shader* shader = shaders.GetShader(pair[0], pair[1]);
      // Programs that are already linked are left alone, so on a normal run this loop changes
      // nothing.
      if (shader->IsLinked()) continue;
      auto open = [&](const char* name) {
        return QX::OpenResourceFile(QX::JoinResourcePath(shaders.GetDirectory(), name));
      };
      shader->Load("", QX::ShaderManager::GraphicsKey("", pair[0], pair[1], ""), open(pair[1]), open(pair[0]),
                   QX::FileHandle());
    }
  }

  // The Core owns the display, so the reference is good only until TearDown resets m_core.
  VirtualDisplay& Display() { return *m_core->GetVirtualDisplay(); }
  // Asks the frame buffer itself rather than the record from GetSurface, so a test sees the size
  // the surface was really given. The view must have a frame buffer.
  glm::ivec2 Size(int view) {
    int width = 0;
    int height = 0;
    Display().GetFrameBuffer(view)->GetSize(width, height);
    return {width, height};
  }
  // Runs the transition towards dedicated until t (a multiple of 0.05).
  void MoveTo(float t) {
    // A whole transition takes half a second, so each 0.025 s update adds 0.05 of progress. The
    // loop compares half a step early, which keeps float rounding from adding or losing a step:
    // for t = 0.3 it runs with done from 0 to about 0.25, six updates, and stops at 0.3. It counts
    // from zero, so the display must be in the normal state beforehand.
    Display().StartTransitionToDedicatedMode();
    for (float done = 0.0f; done + 0.025f < t; done += 0.05f) Display().Update(0.025f);
  }

  std::unique_ptr<Core> m_core;
};

// Pointer events as the receivers of one mask see them, into a shared log.
class Recorder : public QX::EventReceiver<QX::GUIPointerMoveEvent>,
                 public QX::EventReceiver<QX::GUIPointerButtonEvent> {
 public:
  // One object listens for both event types under a single mask. Several recorders write to the
  // same log, so the log also shows the order of events between different receivers. The log is
  // held by reference and must outlive the recorder.
  Recorder(QX::EventManager& events, uint8_t mask, std::vector<std::string>& log) : m_mask(mask), m_log(log) {
    events.Subscribe<QX::GUIPointerMoveEvent>(this, mask);
    events.Subscribe<QX::GUIPointerButtonEvent>(this, mask);
  }
  void EventReceiver_OnEvent(const QX::GUIPointerMoveEvent& event) override {
    // An entry is the receiver's mask, the action and the pointer number: "2 move 0" is pointer 0
    // moving, heard by the receiver with mask 2. Coordinates are left out of the text and kept in
    // m_lastMove.
    m_log.push_back(std::to_string(m_mask) + " move " + std::to_string(event.pointer));
    m_lastMove = event;
  }
  void EventReceiver_OnEvent(const QX::GUIPointerButtonEvent& event) override {
    m_log.push_back(std::to_string(m_mask) + (event.pressed ? " press " : " release ") +
                    std::to_string(event.pointer));
  }
  // The latest move event as received, for checks on its coordinates. It means nothing until a
  // move has been logged.
  QX::GUIPointerMoveEvent m_lastMove;

 private:
  int m_mask;
  std::vector<std::string>& m_log;
};

TEST_F(VirtualDisplayTest, DefaultSurfacesAndTheirTransition) {
  VirtualDisplay& display = Display();
  EXPECT_EQ(display.GetMode(), 1);
  EXPECT_EQ(m_core->GetSecondVirtualDisplay()->GetMode(), 0);
  // Frame buffer sizes of views 0 to 5, in view order, before any transition or resize.
  const glm::ivec2 expected[] = {{1503, 1024}, {1608, 345}, {1521, 1295}, {175, 50}, {400, 400}, {400, 400}};
  for (int view = 0; view < 6; ++view) EXPECT_EQ(Size(view), expected[view]) << "view " << view;
  EXPECT_EQ(display.GetSurface(2).width, 1521);
  EXPECT_EQ(display.GetSurface(0).pointsPerPixel, glm::vec2(0.75f));

  // Half a second of updates reaches the dedicated state, not before.
  display.StartTransitionToDedicatedMode();
  // 49 updates of 0.01 s make 0.49 s, or 0.98 of the way. The next 0.02 s runs past the half
  // second, and the progress must stop at exactly 1 instead of reaching 1.02.
  for (int i = 0; i < 49; ++i) display.Update(0.01f);
  EXPECT_EQ(display.GetTransitionState(), VirtualDisplay::ToDedicated);
  display.Update(0.02f);
  EXPECT_EQ(display.GetTransitionState(), VirtualDisplay::Dedicated);
  EXPECT_FLOAT_EQ(display.GetTransitionProgress(), 1.0f);
  // The side panel's surface changes shape with the state, from 1521 x 1295 in normal to 2165 x
  // 1024 in dedicated.
  EXPECT_EQ(Size(2), glm::ivec2(2165, 1024));

  // A reversed transition continues from where it is.
  display.StartTransitionToNormalMode();
  // 0.1 s back is a fifth of the transition, so progress falls from 1 to 0.8. Turning round again
  // must not move it, and 0.05 s more adds 0.1.
  display.Update(0.1f);
  display.StartTransitionToDedicatedMode();
  EXPECT_NEAR(display.GetTransitionProgress(), 0.8f, 1e-6f);
  display.Update(0.05f);
  EXPECT_NEAR(display.GetTransitionProgress(), 0.9f, 1e-6f);
  EXPECT_EQ(display.GetTransitionState(), VirtualDisplay::ToDedicated);
}

TEST_F(VirtualDisplayTest, GridIsThirtyByTwoTriangles) {
  QX::MeshBuffer& grid = Display().GetGrid();
  // The grid has two rows of 30 vertices, numbered 0 to 29 and 30 to 59. That gives 29 quads of
  // two triangles: 29 * 6 = 174 indices. Quad i uses i, i+1, i+30 and then i+1, i+31, i+30, so the
  // last one, i = 28, ends in 29, 59, 58.
  ASSERT_EQ(grid.GetIndexCount(), 174);
  // Four bytes per index, which is what allows the buffer to be read straight into uint32_t below.
  ASSERT_EQ(grid.GetIndexSize(), 4);
  std::vector<uint32_t> indices(174);
  grid.Bind();
  // Reads back what was uploaded to GL. The call works on the bound element buffer, so it has to
  // stay between Bind and Unbind.
  glGetBufferSubData(GL_ELEMENT_ARRAY_BUFFER, 0, 174 * 4, indices.data());
  grid.Unbind();
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  const std::vector<uint32_t> first(indices.begin(), indices.begin() + 6);
  const std::vector<uint32_t> last(indices.end() - 6, indices.end());
  EXPECT_EQ(first, (std::vector<uint32_t>{0, 1, 30, 1, 31, 30}));
  EXPECT_EQ(last, (std::vector<uint32_t>{28, 29, 58, 29, 59, 58}));
  for (uint32_t index : indices) EXPECT_LT(index, 60u);
}

TEST_F(VirtualDisplayTest, ModeScreenSizeAndLockedReset) {
  VirtualDisplay& display = Display();
  EXPECT_EQ(display.GetDPI(), glm::ivec2(96, 96));

  // In mode 1 view 0 follows the window, but not to a zero size.
  display.SetScreenSize({800, 600});
  EXPECT_EQ(display.GetSurface(0).width, 800);
  // A zero width must leave the previous surface as a whole, including its aspect, which is still
  // 800 / 600.
  display.SetScreenSize({0, 600});
  const GUISurface kept = display.GetSurface(0);
  EXPECT_EQ(glm::ivec2(kept.width, kept.height), glm::ivec2(800, 600));
  EXPECT_FLOAT_EQ(kept.aspect, 800.0f / 600.0f);

  display.SetMode(1);  // the current mode: nothing changes
  EXPECT_EQ(Size(0), glm::ivec2(800, 600));
  EXPECT_EQ(display.GetDPI(), glm::ivec2(96, 96));
  // Leaving mode 1 drops the window size: view 0 returns to its default 1503 x 1024 and the DPI to
  // 72. Going back to mode 1 brings back the 96 that was given to the Core.
  display.SetMode(0);
  EXPECT_EQ(Size(0), glm::ivec2(1503, 1024));
  EXPECT_EQ(display.GetDPI(), glm::ivec2(72, 72));
  display.SetMode(1);
  EXPECT_EQ(display.GetDPI(), glm::ivec2(96, 96));

  display.SetIsLocationLocked(true);
  EXPECT_FALSE(display.ResetPosition());
  display.SetIsLocationLocked(false);
  EXPECT_TRUE(display.ResetPosition());
}

TEST_F(VirtualDisplayTest, ViewVisibility) {
  auto controller = [] { return std::make_shared<QX::VR::FakeController>(); };
  // c0 and c1 say whether the first and second controller exist, and visible holds the expected
  // answer for views 0 to 8.
  struct Case {
    int mode;
    bool c0, c1;
    bool dedicated;
    bool visible[9];
  };
  // Mode 1 shows view 0 alone, even in the dedicated state. Mode 0 shows views 0, 1 and 2 in the
  // normal state and loses view 0 once dedicated.
  const Case cases[] = {
      {1, true, true, false, {true, false, false, false, false, false, false, false, false}},
      {0, true, true, false, {true, true, true, false, false, false, false, false, false}},
      {0, true, false, true, {false, true, true, false, false, false, false, false, false}},
      {1, false, false, true, {true, false, false, false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    VirtualDisplay& display = Display();
    display.SetMode(c.mode);
    display.SetControllers(c.c0 ? controller() : nullptr, c.c1 ? controller() : nullptr);
    // The cases share one display, so each first returns to the normal state. One second is more
    // than the half second a transition needs, whatever progress the previous case left.
    display.StartTransitionToNormalMode();
    display.Update(1.0f);
    if (c.dedicated) {
      display.StartTransitionToDedicatedMode();
      display.Update(1.0f);
    }
    for (int view = 0; view < 9; ++view)
      EXPECT_EQ(display.IsViewVisible(view), c.visible[view]) << "mode " << c.mode << " view " << view;
  }
  // Views 3-7 start hidden; shown, they follow the controllers.
  VirtualDisplay& display = Display();
  display.SetMode(0);
  display.SetControllers(controller(), nullptr);
  for (int view = 3; view < 8; ++view) display.SetViewVisible(view, true);
  // With only the first controller present, views 5 and 7 appear. Views 3, 4 and 6 stay hidden
  // although they were switched on just before.
  const bool expected[] = {false, false, true, false, true};
  for (int view = 3; view < 8; ++view) EXPECT_EQ(display.IsViewVisible(view), expected[view - 3]) << view;
  EXPECT_TRUE(display.HasHandleMenu());
  // An index outside the range answers false instead of reading past the views.
  EXPECT_FALSE(display.IsViewVisible(-1));
}

TEST_F(VirtualDisplayTest, RaysMatchTheCylinderOracle) {
  struct Case {
    float t;
    glm::vec3 origin, direction;
  };
  // Each ray is traced by the display and by the oracle script. The values of t lie in the normal
  // state, on either side of the middle of the transition, and the rays cover the centre, the
  // edges, misses and overlapping panels.
  const Case cases[] = {
      {0.0f, {0, 0, 0}, {0, 0, -1}},             // straight ahead: the main panel's centre
      {0.0f, {0, 0, 0}, {0, 1, 0}},              // along the axis: nothing
      {0.0f, {0, 0, 0}, {0, -1, 0}},             // straight down: nothing
      {0.0f, {0, -0.335f, 0}, {0, -0.2027f, -1}},  // the strip, square on
      {0.0f, {0, -0.335f, 0}, {0.3f, -0.2027f, -1}},
      {0.0f, {0, 0, 0}, {0.5f, 0, -1}},          // the main panel's right part
      {0.0f, {0.6f, 0, 0.3f}, {0.3f, 0, -1}},    // main and side panel: the side one is nearer
      {0.3f, {0, 0, 0}, {0, 0, -1}},
      {0.6f, {0, 0, 0}, {0, 0, -1}},             // main panel no longer tested: the side one wins
      {0.6f, {0, 0, 0}, {0.3f, -0.3f, -1}},
      {0.0f, {0, 0.05f, 0.25f}, {0, -1, 0}},     // from inside the wrist band
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "t " << c.t << " origin " << c.origin.x << "," << c.origin.y << ","
                                    << c.origin.z << " direction " << c.direction.x << "," << c.direction.y << ","
                                    << c.direction.z);
    VirtualDisplay& display = Display();
    // The previous case may have left the transition part way, and MoveTo counts from the normal
    // state.
    display.StartTransitionToNormalMode();
    display.Update(1.0f);
    if (c.t > 0.0f) MoveTo(c.t);
    // The oracle is given t itself, so a display at any other progress would be compared with
    // different geometry.
    ASSERT_NEAR(display.GetTransitionProgress(), c.t, 1e-5f);
    const MenuViewIntersection hit = display.GetIntersection(c.origin, c.direction, 0);
    // std::to_string writes six decimals, enough for the table's values, which have at most four.
    // The script answers with lines for view, distance, x and y.
    const vxtest::ProcessResult oracle = vxtest::RunOracle(
        "menupanels.py", {std::to_string(c.t), std::to_string(c.origin.x), std::to_string(c.origin.y),
                          std::to_string(c.origin.z), std::to_string(c.direction.x), std::to_string(c.direction.y),
                          std::to_string(c.direction.z)});
    ASSERT_ORACLE_OK(oracle);
    const auto expected = vxtest::KeyValueLines(oracle.output);
    EXPECT_EQ(hit.view, std::stoi(expected.at("view")));
    EXPECT_EQ(hit.id, 0);
    if (expected.at("distance") == "miss") {
      EXPECT_EQ(hit.distance, MenuViewIntersection::kMiss);
    } else {
      EXPECT_NEAR(hit.distance, std::stof(expected.at("distance")), 1e-4f);
      // GetIntersection does more than compute: a hit also shows that hand's cursor on the view it
      // struck.
      EXPECT_FALSE(display.IsCursorHidden(hit.view, 0));
    }
    EXPECT_NEAR(hit.normalizedPosition.x, std::stof(expected.at("x")), 1e-4f);
    EXPECT_NEAR(hit.normalizedPosition.y, std::stof(expected.at("y")), 1e-4f);
  }
  // Straight ahead is the exact centre at the panel's radius.
  const MenuViewIntersection centre = Display().GetIntersection(glm::vec3(0.0f), glm::vec3(0, 0, -1), 0);
  // This relies on the last case of the table having t = 0, which leaves the display in the normal
  // state. If the table ended with a case such as t = 0.6, the main panel would no longer be
  // tested and view 0 could not be the answer.
  EXPECT_EQ(centre.view, 0);
  EXPECT_FLOAT_EQ(centre.distance, 1.175f);
  EXPECT_EQ(centre.normalizedPosition, glm::vec2(0.0f));
}

TEST_F(VirtualDisplayTest, AMissHidesTheCursors) {
  VirtualDisplay& display = Display();
  // Both hands first on the main panel.
  for (int hand : {0, 1}) display.GetIntersection(glm::vec3(0.0f), glm::vec3(0, 0, -1), hand);
  ASSERT_FALSE(display.IsCursorHidden(0, 0));
  ASSERT_FALSE(display.IsCursorHidden(0, 1));
  const MenuViewIntersection miss = display.GetIntersection(glm::vec3(0.0f), glm::vec3(0, 1, 0), 0);
  // A miss still carries a view number, 3, so a caller must recognise it by the distance kMiss and
  // not by the view.
  EXPECT_EQ(miss.view, 3);
  EXPECT_EQ(miss.distance, MenuViewIntersection::kMiss);
  EXPECT_EQ(miss.normalizedPosition, glm::vec2(0.0f));
  for (int view : {0, 1, 2, 3}) EXPECT_TRUE(display.IsCursorHidden(view, 0)) << view;
  for (int view : {0, 1, 2}) EXPECT_EQ(display.GetCursorPosition(view, 0), glm::vec2(0.0f)) << view;
  // The wrist band's turn hides the second hand's panel cursors as well.
  EXPECT_TRUE(display.IsCursorHidden(0, 1));
}

// A controller that was never given to SetControllers must be logged and shown in one message box,
// and must leave the cursors of the known hands as they were.
TEST_F(VirtualDisplayTest, AnUnknownControllerIsReportedAndWritesNothing) {
  VirtualDisplay& display = Display();
  auto right = std::make_shared<QX::VR::FakeController>();
  auto left = std::make_shared<QX::VR::FakeController>();
  auto stranger = std::make_shared<QX::VR::FakeController>();
  display.SetControllers(right, left);
  EXPECT_EQ(display.GetControllerId(right), 0);
  EXPECT_EQ(display.GetControllerId(left), 1);
  // Puts the first hand's cursor on the main panel, so that there is a visible cursor the failing
  // call could wrongly hide.
  display.GetIntersection(glm::vec3(0.0f), glm::vec3(0, 0, -1), 0);
  const std::vector<bool> before = {display.IsCursorHidden(0, 0), display.IsCursorHidden(3, 0),
                                    display.IsCursorHidden(0, 1)};

  vxtest::LogCapture log;
  static int s_boxes = 0;
  // The handler captures nothing, so it counts through a static. The static's initialiser runs
  // once per process, and a repeated run of the test would otherwise start from the old count.
  s_boxes = 0;
  const Platform::MessageBoxHandler previous = Platform::SetMessageBoxHandler(
      [](const Platform::MessageBoxRequest&) {
        ++s_boxes;
        return static_cast<int>(Platform::IDCANCEL);
      });
  const MenuViewIntersection hit = display.GetIntersection(stranger);
  // Restored before the checks, so a failing check cannot leave the test's handler installed.
  Platform::SetMessageBoxHandler(previous);
  EXPECT_EQ(s_boxes, 1);
  EXPECT_TRUE(log.Contains("[VirtualDisplay] Uknown controller")) << log.Text();
  EXPECT_EQ(hit.id, -1);
  EXPECT_EQ(hit.view, 3);
  EXPECT_EQ(hit.distance, MenuViewIntersection::kMiss);
  EXPECT_EQ(before, (std::vector<bool>{display.IsCursorHidden(0, 0), display.IsCursorHidden(3, 0),
                                       display.IsCursorHidden(0, 1)}));
  EXPECT_EQ(display.GetCursorPosition(0, 0), glm::vec2(0.0f));
}

TEST_F(VirtualDisplayTest, CursorEventsFollowTheViewMasks) {
  VirtualDisplay& display = Display();
  QX::EventManager& events = *m_core->GetEventManager();
  std::vector<std::string> log;
  // The masks are one bit per receiver: views 0, 1, 2 and 3 send to masks 1, 2, 4 and 32.
  Recorder menu(events, 1, log);
  Recorder toolbar(events, 2, log);
  Recorder tools(events, 4, log);
  Recorder wrist(events, 32, log);

  const MenuViewIntersection onMenu = display.GetIntersection(glm::vec3(0.3f, 0, 0), glm::vec3(0, 0, -1), 0);
  ASSERT_EQ(onMenu.view, 0);
  display.CursorMove(onMenu);
  display.CursorDown(onMenu);
  EXPECT_EQ(log, (std::vector<std::string>{"1 move 0", "1 press 0"}));
  // GUI units: x stretched by the surface's aspect.
  EXPECT_NEAR(menu.m_lastMove.x, onMenu.normalizedPosition.x * 0.5875f / 0.4f, 1e-5f);
  // y goes through unscaled. The factor for x above is 0.5875 / 0.4 = 1.46875, taken from the
  // panel's dimensions; the whole-pixel surface of 1503 x 1024 would give about 1.4678.
  EXPECT_NEAR(menu.m_lastMove.y, onMenu.normalizedPosition.y, 1e-6f);

  // Onto the toolbar with the button held: the menu hears the release first.
  log.clear();
  const MenuViewIntersection onStrip =
      display.GetIntersection(glm::vec3(0, -0.335f, 0), glm::vec3(0, -0.2027f, -1), 0);
  ASSERT_EQ(onStrip.view, 1);
  display.CursorMove(onStrip);
  EXPECT_EQ(log, (std::vector<std::string>{"1 release 0", "2 move 0"}));
  // The move to another view also cleared the held state on the old one, and the previous view for
  // hand 0 is now the toolbar.
  EXPECT_FALSE(display.IsCursorDown(0, 0));
  EXPECT_EQ(display.GetPrevIntersection(0), 1);

  // Distance 0 neither moves nor releases.
  log.clear();
  display.CursorDown(onStrip);
  MenuViewIntersection touching = onStrip;
  touching.distance = 0.0f;
  display.CursorMove(touching);
  EXPECT_EQ(log, (std::vector<std::string>{"2 press 0"}));
  EXPECT_TRUE(display.IsCursorDown(1, 0));
  // Leaving everything releases.
  log.clear();
  MenuViewIntersection gone = onStrip;
  // The view field still says 1, but the distance decides: the toolbar gets its release and no
  // move.
  gone.distance = MenuViewIntersection::kMiss;
  display.CursorMove(gone);
  EXPECT_EQ(log, (std::vector<std::string>{"2 release 0"}));

  // The side panel and the wrist band reach their own receivers.
  log.clear();
  for (int view : {2, 3}) {
    MenuViewIntersection other;
    other.view = view;
    other.id = 1;
    other.distance = 1.0f;
    // A press needs no move before it. The view picks the receiver and id becomes the pointer
    // number, hence "4 press 1" for view 2.
    display.CursorDown(other);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"4 press 1", "32 press 1"}));

  // A press on a radial disc reaches nobody; ReleaseCursor still clears it.
  log.clear();
  MenuViewIntersection radial;
  // id is left at its default here, and the checks below look for the press under hand 0.
  radial.view = 4;
  radial.distance = 1.0f;
  display.CursorDown(radial);
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(display.IsCursorDown(4, 0));
  display.ReleaseCursor(0);
  EXPECT_FALSE(display.IsCursorDown(4, 0));
  EXPECT_EQ(display.GetPrevIntersection(0), -1);
  EXPECT_TRUE(log.empty());
}

TEST_F(VirtualDisplayTest, NeverInitialisedIsDestroyedWithoutAGLError) {
  // glGetError hands out one recorded flag per call, so errors left by earlier tests are drained
  // first. The check at the end then speaks for this test alone.
  while (glGetError() != GL_NO_ERROR) {
  }
  // Built directly and never initialised, unlike the Core's display, so it has no frame buffers.
  // Queries, drawing and destruction all have to cope with that.
  auto display = std::make_unique<VirtualDisplay>();
  EXPECT_FALSE(display->IsViewVisible(8));
  EXPECT_EQ(display->GetFrameBuffer(0), nullptr);
  display->DrawCursor(0);
  display->Draw(m_core->GetCamera(), true);
  // Destroyed before the error check, so that errors raised by the destructor are caught too.
  display.reset();
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace

namespace {

// The time in milliseconds that the display sees. Tests move it by hand, so fades and growth do
// not depend on how fast the machine runs.
uint64_t s_now = 0;
uint64_t TestClock() { return s_now; }

// An off-screen target of 64 x 64 pixels and a camera at the origin looking
// along -Z (identity view), so the main panel's centre is the middle pixel.
class VirtualDisplayDrawTest : public VirtualDisplayTest {
 protected:
  void SetUp() override {
    VirtualDisplayTest::SetUp();
    if (IsSkipped()) return;
    // Set before the clock is installed, so no test starts from a time left by the one before.
    // Expected times are offsets from this 1000.
    s_now = 1000;
    Display().SetClock(&TestClock);
    // A new frame: earlier tests may have left another program current.
    QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    ASSERT_EQ(m_target.Init(64, 64, true, false, true, false), 0);
    m_camera.SetMatrices(glm::mat4(1.0f), glm::perspective(glm::radians(60.0f), 1.0f, 0.1f, 10.0f));
  }
  void TearDown() override {
    // m_target is a member and lives on until after TearDown, so it is unbound here before the
    // Core is taken down.
    QX::FBO::BindDefault();
    VirtualDisplayTest::TearDown();
  }
  // Fills a view's surface with one colour.
  void Fill(int view, const glm::vec4& colour) {
    // Bind clears the surface with the current clear colour, which is how the fill works. The
    // colour therefore has to be set before Bind.
    glClearColor(colour.r, colour.g, colour.b, colour.a);
    Display().Bind(view);
    Display().UnBind();
  }
  void ClearTarget() {
    // The target stays bound on return, so a Draw that follows lands in it. The viewport is set as
    // well, because binding a panel's surface may have changed it, and depth is cleared so that an
    // earlier frame cannot hide the next.
    m_target.Bind();
    glViewport(0, 0, 64, 64);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  // Reads from whichever frame buffer is bound, so the caller must bind the right one first. As
  // usual in GL, y counts from the bottom row.
  glm::u8vec4 Pixel(int x, int y) {
    glm::u8vec4 pixel(0);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &pixel);
    return pixel;
  }

  QX::FBO m_target;
  QX::Camera m_camera;
};

TEST_F(VirtualDisplayDrawTest, PanelsFadeInOverHalfASecond) {
  VirtualDisplay& display = Display();
  display.SetMode(0);
  display.SetViewVisible(1, false);
  display.SetViewVisible(2, false);
  Fill(0, glm::vec4(1.0f));
  // Restarts the fade at the current clock time: the panels go from invisible to opaque, whatever
  // the name suggests.
  display.TrigerFadeOut();
  // The surface is white over a black target, so red equals the opacity: 250 of 500 ms gives 0.5 *
  // 255 = 127.5, about 128. Beyond 500 ms it stays at 255.
  const struct {
    uint64_t after;
    int red;
  } cases[] = {{0, 0}, {250, 128}, {500, 255}, {900, 255}};
  for (const auto& c : cases) {
    s_now = 1000 + c.after;
    ClearTarget();
    display.Draw(&m_camera, true);
    // Bound again because Pixel reads the current frame buffer, whichever one Draw leaves bound.
    m_target.Bind();
    EXPECT_NEAR(Pixel(32, 32).r, c.red, 1) << c.after << " ms";
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  // Draw leaves culling on, blending off and depth test and writes on.
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  GLboolean depthWrites = GL_FALSE;
  glGetBooleanv(GL_DEPTH_WRITEMASK, &depthWrites);
  EXPECT_EQ(depthWrites, GL_TRUE);
}

TEST_F(VirtualDisplayDrawTest, RadialDiscGrowsAndItsMarkersGoToTheSphereQueue) {
  VirtualDisplay& display = Display();
  PrimativeMeshRenderer& spheres = *m_core->GetInstancedMeshRenderer();
  ASSERT_TRUE(spheres.IsLoaded());
  display.SetMode(0);
  display.SetControllers(std::make_shared<QX::VR::FakeController>(), nullptr);
  display.SetViewVisible(5, true);
  display.SetRadialTransform(glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3)), true);
  // The bits select sections: 0b0101 is sections 0 and 2. Section 2 is then also the selected one.
  display.SetActiveRadialSections(true, 0b0101);
  display.SetSelectedRadial(2, true);
  display.StartScaleTimer(true);
  // Growth takes 200 ms, so 100 ms is half of it. This gives the factor 0.325 = 0.65 / 2 and the
  // 0.5 scale of the markers.
  s_now += 100;
  ClearTarget();
  // With identity view and projection, u_WVP is the disc's own matrix and can be compared
  // directly.
  m_camera.SetMatrices(glm::mat4(1.0f), glm::mat4(1.0f));
  display.Draw(&m_camera, false);

  // The disc's matrix: half of its final 0.65, times the disc's own 3.
  GLint program = 0;
  // Works only because the disc's program is still the current one after Draw. Drawing something
  // with another program after the disc would make this read the wrong uniform.
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  const GLint wvpLocation = glGetUniformLocation(static_cast<GLuint>(program), "u_WVP");
  glm::mat4 wvp(0.0f);
  glGetUniformfv(static_cast<GLuint>(program), wvpLocation, &wvp[0][0]);
  EXPECT_NEAR(wvp[0][0], 0.325f * 3.0f, 1e-5f);
  EXPECT_NEAR(wvp[3][2], 3.0f + 0.325f * 2.4f, 1e-5f);

  // Sections 0 and 2 at half scale; the selected one 1.1 times larger.
  const std::vector<glm::mat4>& matrices = spheres.GetModel()->m_localMatrices;
  // Draw only queues the markers, in section order: entry 0 is section 0, raised by 0.05 in y, and
  // entry 1 is section 2, moved by -0.05 in x and scaled 0.5 * 1.1 = 0.55.
  ASSERT_EQ(spheres.GetInstanceCount(), 2u);
  EXPECT_NEAR(matrices[0][0][0], 0.5f, 1e-5f);
  EXPECT_NEAR(glm::distance(glm::vec3(matrices[0][3]), glm::vec3(1.0f, 2.05f, 3.0f)), 0.0f, 1e-5f);
  EXPECT_NEAR(matrices[1][0][0], 0.55f, 1e-5f);
  EXPECT_NEAR(glm::distance(glm::vec3(matrices[1][3]), glm::vec3(0.95f, 2.0f, 3.0f)), 0.0f, 1e-5f);
  const std::vector<glm::vec4>& colours = spheres.GetSphereNode()->m_proxies[0].GetColors();
  ASSERT_EQ(colours.size(), 2u);
  EXPECT_NE(colours[0], colours[1]) << "the selected section has its own colour";
  // The next Draw appends to the queue, so the first two instances must go or the count below
  // would be 6 instead of 4.
  spheres.ClearInstances();

  // With the marker view as well the scalings compound; its selected marker is 1.25 times larger.
  display.SetViewVisible(7, true);
  s_now += 100;  // fully grown
  display.Draw(&m_camera, false);
  ASSERT_EQ(spheres.GetInstanceCount(), 4u);
  // Entries 0 and 1 belong to the disc and entries 2 and 3 to the marker view. matrices is a
  // reference into the model, so it shows the new instances without being fetched again.
  EXPECT_NEAR(matrices[1][0][0], 1.1f, 1e-5f);
  EXPECT_NEAR(matrices[3][0][0], 1.25f, 1e-5f);
  spheres.ClearInstances();
}

// A checker in the main panel's surface, seen from the panel's axis, against
// a numpy ray tracing of the same cylinder patch: only texel seams may differ.
TEST_F(VirtualDisplayDrawTest, CurvedPanelMatchesARayTracedPicture) {
  constexpr int kSize = 128;
  constexpr int kCells = 8;
  VirtualDisplay& display = Display();
  display.SetMode(0);
  display.SetViewVisible(1, false);
  display.SetViewVisible(2, false);
  display.TrigerFadeOut();
  s_now += 1000;  // faded in

  const glm::ivec2 surface = Size(0);
  std::vector<glm::u8vec4> checker(static_cast<size_t>(surface.x) * surface.y);
  for (int row = 0; row < surface.y; ++row)
    for (int column = 0; column < surface.x; ++column) {
      // Integer division gives the cell numbers, and an odd sum is green. In row 0 of the 1503
      // wide surface, column 187 gives 1496 / 1503 = 0, red, and column 188 gives 1504 / 1503 = 1,
      // green.
      const int parity = (column * kCells / surface.x + row * kCells / surface.y) % 2;
      checker[static_cast<size_t>(row) * surface.x + column] =
          parity ? glm::u8vec4(0, 255, 0, 255) : glm::u8vec4(255, 0, 0, 255);
    }
  // Writes straight into the colour texture. Going through Bind would clear the surface, so it
  // must not be bound between this upload and Draw.
  glBindTexture(GL_TEXTURE_2D, display.GetFrameBuffer(0)->GetColorTexture()->GetName());
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, surface.x, surface.y, GL_RGBA, GL_UNSIGNED_BYTE, checker.data());

  ASSERT_EQ(m_target.Init(kSize, kSize, true, false, true, false), 0);
  // The field of view must match the "70" passed to the oracle, and the target size its first two
  // arguments.
  m_camera.SetMatrices(glm::mat4(1.0f), glm::perspective(glm::radians(70.0f), 1.0f, 0.1f, 10.0f));
  m_target.Bind();
  // Written out instead of calling ClearTarget, whose viewport covers only 64 x 64 pixels.
  glViewport(0, 0, kSize, kSize);
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  display.Draw(&m_camera, true);
  m_target.Bind();
  std::vector<glm::u8vec4> picture(kSize * kSize);
  glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, picture.data());
  EXPECT_TRUE(vxtest::WritePng(vxtest::TestPicturePath("menupanel_checker"), kSize, kSize, &picture[0].r));

  const std::string expectedPath = Home() + "/menupanel.bin";
  const vxtest::ProcessResult oracle = vxtest::RunOracle(
      "menupanel_picture.py", {std::to_string(kSize), std::to_string(kSize), "70", std::to_string(kCells), expectedPath});
  ASSERT_ORACLE_OK(oracle);
  std::ifstream in(expectedPath, std::ios::binary);
  const std::vector<char> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The oracle writes one byte per pixel: 0 for background, 1 for red, 2 for green. Pixels are
  // compared by index, so its rows have to run bottom first, as glReadPixels returns them.
  ASSERT_EQ(expected.size(), picture.size());
  int differing = 0;
  int panel = 0;
  for (size_t i = 0; i < picture.size(); ++i) {
    const glm::u8vec4 p = picture[i];
    // Sorts a pixel into the oracle's classes. A blend at a seam, such as (128, 128, 0), fits none
    // of them, becomes -1 and counts as differing.
    const int seen = (p.r > 128 && p.g < 128) ? 1 : (p.g > 128 && p.r < 128) ? 2 : (p.r < 64 && p.g < 64) ? 0 : -1;
    if (expected[i] != 0) ++panel;
    if (seen != expected[i]) ++differing;
  }
  // The panel must cover over a quarter of the picture, 4096 of 16384 pixels. Otherwise two nearly
  // empty pictures would agree and prove nothing.
  EXPECT_GT(panel, kSize * kSize / 4);
  // Allows 4 percent of the panel's pixels, for example 200 of 5000. Differences outside the panel
  // count towards the same limit.
  EXPECT_LT(differing, panel / 25) << differing << " of " << panel << " panel pixels differ";
}

TEST_F(VirtualDisplayDrawTest, CursorSpriteOnlyInTheHeadset) {
  VirtualDisplay& display = Display();
  // Shows the first hand's cursor in the middle of view 0, which is the pixel read below.
  display.GetIntersection(glm::vec3(0.0f), glm::vec3(0, 0, -1), 0);
  ASSERT_FALSE(display.IsCursorHidden(0, 0));
  for (int mode : {1, 0}) {
    display.SetMode(mode);
    // Bind clears the surface to zero alpha with this colour, so any alpha found at the centre was
    // drawn by the cursor.
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    display.Bind(0);
    display.DrawCursor(0);
    // Fetched after SetMode, because the size of view 0 depends on the mode. The pixel is read
    // before UnBind, while the surface is still the current frame buffer.
    const GUISurface surface = display.GetSurface(0);
    const glm::u8vec4 centre = Pixel(surface.width / 2, surface.height / 2);
    display.UnBind();
    EXPECT_EQ(centre.a > 0, mode == 0) << "mode " << mode;
  }
}

}  // namespace
