// Drives a session's menus the way a user does: steps their frames, clicks a
// named widget with pointer events at its centre (or with a controller ray
// aimed through the first virtual display), fires input codes, and records
// the GUI actions that come back. Needs the session's GL context current.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "support/resources.h"

class Core;
class MenuStateMachine;
class Widget;

namespace QX {
class FBO;
}

namespace vxtest {

// Every GUI action sent with a mask that shares a bit with the recorder's.
class ActionRecorder : public QX::EventReceiver<QX::BasicEvents::GUIAction> {
 public:
  ActionRecorder(QX::EventManager& events, uint8_t mask) { events.Subscribe<QX::BasicEvents::GUIAction>(this, mask); }
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override { actions.push_back(action); }
  // The recorded actions of that name.
  std::vector<QX::BasicEvents::GUIAction> Named(const std::string& name) const;

  std::vector<QX::BasicEvents::GUIAction> actions;
};

// Sends a GUI action as a widget of a panel would (mask 1: the top menu).
void SendGUIAction(QX::EventManager& events, const std::string& name, const std::string& argument = {},
                   float x = 0.0f, float y = 0.0f, bool flag = false, int value = 0, uint8_t mask = 1);

// The system's DejaVu fonts (the ones the data archive packs) in a resource
// folder below home, read into the text engine: real text metrics.
void UseSystemFonts(Core& core, const std::string& home);

// The GL state the application sets before the menus draw into their panels
// (blending alpha over, alpha added; no depth test, no face culling), for as
// long as it lives; blending and the depth test are put back as they were.
class GUIDrawState {
 public:
  GUIDrawState();
  ~GUIDrawState();
  GUIDrawState(const GUIDrawState&) = delete;
  GUIDrawState& operator=(const GUIDrawState&) = delete;

 private:
  bool m_blend = false;
  bool m_depth = false;
};

// Writes the framebuffer as the test picture <name> and expects it to match
// tests/menustates/pictures/<name>.png, a picture a person has looked at: at
// most 0.5 % of the pixels may differ by more than 48 in a colour channel
// (rasterisers vary a little between machines).
void ExpectMatchesMenuPicture(QX::FBO& framebuffer, const std::string& name);

class MenuDriver {
 public:
  explicit MenuDriver(Core& core) : m_core(core) {}

  // Runs the menus' frames: Update, PreDrawGUI and DrawGUI of the machine.
  void Step(int frames = 1, float dt = 1.0f / 60.0f);
  // Lays the panels out (one Update of the machine with dt 0).
  void Layout();

  // Clicks the widget of that name in the panel shown in the view: a pointer
  // move to its centre, a press and a release, sent with the view's mask.
  // False (with nothing sent) when the panel has no such widget.
  bool Click(Widget* panel, const std::string& name, int view = 0, int pointer = 0);
  // The same through the first virtual display: a controller ray of the hand
  // aimed at the widget's centre on view 0 becomes the display's cursor move,
  // press and release. False when no ray reaches the spot.
  bool ClickByRay(Widget* panel, const std::string& name, int hand = 0);

  // Drags the widget of that name by pointer events: a press at its centre,
  // moves towards the target in steps of a third of its smaller half size
  // (each followed by one Step, so that the menus see the drag), then the
  // release and one more Step (without release the button stays held).
  // False when the panel has no such widget.
  bool Drag(Widget* panel, const std::string& name, float x, float y, int view = 0, int pointer = 0,
            bool release = true);

  // An input code's press or release, through the session's event manager.
  void FireInput(int code, int action);
  void Tap(int code);

 private:
  Core& m_core;
};

// A session for menu tests: shipped settings and data, the shared GL
// context, and one Core at 72 dpi (points are pixels). OpenAL plays to its
// null device.
class MenuSessionTest : public ShippedSessionTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  MenuStateMachine& Menus();

  std::unique_ptr<::Core> m_core;
};

}  // namespace vxtest
