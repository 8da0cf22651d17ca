/*
 * Keeps one hand's key-frame panel in step with the shared KeyFrameManager and turns its buttons
 * and sliders into changes of the manager, the world-state track and the multiplayer client.
 * LoadMenu has to run first, since it sets the root that the widget lookups search. After that
 * Update refreshes the panel, and RefreshMenu goes through RebuildTimeline, which lays the events
 * out again only when something asks for it. Handlers that alter key frames or modes raise both
 * hands' dirty flags, and each panel clears its own once it has rebuilt. Deleting all key frames
 * is split: a press starts a timer and Update carries it through.
 */
#include "toolchain/components/keyframetool/keyframetoolmenuhandler.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <glm/vec3.hpp>
#include <map>
#include <vector>

#include "capture/capturemanager.h"
#include "capture/keyframecapturereceiver.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/narrationlibrary.h"
#include "keyframemanager/keyframemanager.h"
#include "keyframemanager/worldstatetrack.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/baseproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/timeline.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxscene/qxquadmesh.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "statesync/worldstate.h"
#include "toolchain/components/keyframetool/keyframetoollogic.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/tool.h"

namespace {

// The text style of the numbers on the timeline's events (as its ticks).
constexpr int kEventLabelStyle = 4;
// Added to or taken from the scroll position at most once per RebuildTimeline call, so the view
// glides after the cursor over several frames instead of jumping.
constexpr float kScrollStep = 0.02f;
// The key-frame timeline's pointer hands: 0 the right, 1 the left.
constexpr int kRightPointer = 0;

// The format must take exactly one double. Text beyond 63 characters is cut off, not written past
// the buffer.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Changes the first constraint of that kind, or adds one.
void Place(Widget& widget, int kind, int unit, float value) {
  // Unit and value are both replaced. Returning right after the change means the list is not
  // walked on once it has been altered.
  for (const LayoutConstraint& c : widget.GetLayoutConstraints()) {
    if (c.kind == kind) {
      widget.SetLayoutConstraint(kind, unit, value);
      return;
    }
  }
  widget.AddLayoutConstraint(kind, unit, value);
}

// Alpha is forced to 1, so a theme colour defined as translucent still paints a solid marker or
// button.
glm::vec4 Opaque(const char* variable) {
  glm::vec4 colour = GUILoader::GetInstance().GetColorVariable(variable);
  colour.a = 1.0f;
  return colour;
}

// Takes null, so the result of a failed lookup can be passed in directly.
void Show(Widget* widget, bool shown) {
  if (!widget) return;
  widget->SetVisible(shown);
  widget->SetEnabled(shown);
}

// The spin option of a direction: the axis items, "custom" for any other
// direction, none for no spin.
std::string SpinItem(const glm::vec3& d) {
  // The comparison below is exact, which works for the pure unit axes that SetSpin sends: (0, -1,
  // 0) gives "y_neg", while (0.7, 0.7, 0) matches no axis and gives "custom".
  static const std::pair<glm::vec3, const char*> axes[] = {{{1, 0, 0}, "x_pos"}, {{-1, 0, 0}, "x_neg"},
                                                           {{0, 1, 0}, "y_pos"}, {{0, -1, 0}, "y_neg"},
                                                           {{0, 0, 1}, "z_pos"}, {{0, 0, -1}, "z_neg"}};
  for (const auto& [axis, name] : axes)
    if (d == axis) return name;
  return d == glm::vec3(0.0f) ? std::string() : "custom";
}

}  // namespace

// The bar is taken out of the loaded layout because that layout is destroyed when the constructor
// ends; m_rotationTemplate then owns the bar, and AddRotationMarker clones it for each spin.
// Without it the panel still works, only without spin bars.
KeyFrameToolMenuHandler::KeyFrameToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {
  std::unique_ptr<Widget> layout(GUILoader::GetInstance().LoadDOC(kRotationTemplate));
  if (Widget* bar = layout ? layout->RemoveChildByName("keyframe_rotation") : nullptr) {
    m_rotationTemplate.reset(bar);
  } else {
    LOG_WITH_POSITION(LOG_WARNING, "%s has no \"keyframe_rotation\": spins are not marked on the timeline",
                      kRotationTemplate);
  }
}

KeyFrameToolMenuHandler::~KeyFrameToolMenuHandler() = default;

// Null when the layout lacks the widget, so callers test the result. m_missing is passed along to
// remember names already reported.
template <class T>
T* KeyFrameToolMenuHandler::Find(const char* name) {
  return FindMenuWidget<T>(m_menuRoot, name, kLayout, m_missing);
}

// Looked up afresh on each use and not kept. A non-null result also proves that the tool and its
// core exist, which several methods below rely on.
KeyFrameManager* KeyFrameToolMenuHandler::Manager() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetKeyFrameManager() : nullptr;
}

KeyFrameToolLogic* KeyFrameToolMenuHandler::Logic() const {
  return GetTool() ? GetTool()->GetComponent<KeyFrameToolLogic>() : nullptr;
}

// Null both when the manager has no such track and when the track is of another type.
std::shared_ptr<WorldStateTrack> KeyFrameToolMenuHandler::Track() const {
  const KeyFrameManager* manager = Manager();
  return manager ? std::dynamic_pointer_cast<WorldStateTrack>(
                       manager->GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack))
                 : nullptr;
}

bool KeyFrameToolMenuHandler::OwnDirty() const {
  const KeyFrameManager* manager = Manager();
  if (!manager || !GetTool()) return false;
  const std::pair<bool, bool> dirty = manager->GetAreMenusDirty();
  return GetTool()->IsRight() ? dirty.first : dirty.second;
}

// Both flags are raised because the two panels show the same timeline. Each rebuilds at its own
// next refresh.
void KeyFrameToolMenuHandler::MarkMenusDirty() {
  if (KeyFrameManager* manager = Manager()) manager->SetAreMenusDirty(true, true);
}

// Without a tool, a controller or a manager the bare layout is still returned, but the panel stays
// not ready and its timeline is not filled.
Widget* KeyFrameToolMenuHandler::LoadMenu() {
  m_missing.clear();
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  // Stays false until the end, so the rebuilds made while loading skip the UnregisterInput call in
  // RebuildTimeline.
  m_menuReady = false;
  if (!m_menuRoot) return nullptr;
  QX::Shader* shader = QX::ShaderManager::GetInstance().GetShader("Sprite.fs", "Sprite.vs");
  m_eventMaterial = QX::MaterialLibrary::GetInstance().NewMaterial("timeline_event", shader);
  m_eventMaterialInstance = m_eventMaterial ? m_eventMaterial->NewInstance("timeline_event") : nullptr;
  if (ScrollWindow* window = Find<ScrollWindow>("keyframe_timeline_scrollwindow"))
    window->SetScrollPosition(FLT_MIN);
  const KeyFrameManager* manager = Manager();
  if (GetTool() && GetTool()->GetController() && manager) {
    const bool right = GetTool()->IsRight();
    // The stored zoom goes through the same clamping as a slider change, so an out-of-range
    // setting is corrected and written back here. It comes before the refresh because the cursor's
    // place in the window depends on the zoom.
    SetTimelineZoom(ConfigManager::GetVariable<float>(right ? "timelineZoomR" : "timelineZoomL"), right);
    if (CheckBox* box = Find<CheckBox>("keyframe_pause_play_button")) box->SetEnabledState(true);
    if (CheckBox* box = Find<CheckBox>("keyframe_capture_button")) box->SetEnabledState(true);
    RefreshMenu();
    // Forced, because a freshly loaded layout holds no events even when the dirty flag is clear
    // and the cursor has not moved.
    RebuildTimeline(manager->GetTotalTime(), true);
    m_menuReady = true;
  }
  return m_menuRoot;
}

// Cheap enough to call often only because the event layout is conditional; the cursor, the time
// label and the key-frame options are brought up to date on every call.
void KeyFrameToolMenuHandler::RefreshMenu() {
  KeyFrameManager* manager = Manager();
  if (!m_menuRoot || !manager) return;
  const int32_t t = manager->GetTime();
  // Comes before the duration is read below, since RebuildTimeline is what sets it. A cursor that
  // moved since the manager's last time also forces a new layout.
  RebuildTimeline(manager->GetTotalTime(), OwnDirty() || t != manager->GetLastTime());

  const Timeline* timeline = Find<Timeline>("keyframe_timeline");
  const int duration = timeline ? timeline->GetDuration() : 0;
  // At 2500 ms of a 10000 ms timeline the cursor sits at 25 percent. A zero duration leaves it
  // where it is and avoids dividing by zero.
  if (Widget* cursor = Find<Widget>("keyframe_timeline_cursor"); cursor && duration > 0)
    Place(*cursor, LayoutConstraint::LEFT, LayoutConstraint::REL, float(double(t) / duration * 100.0));
  if (Label* label = Find<Label>("keyframe_timeline_cursor_label"))
    label->SetText(Format("<b>%.1f</b>", double(t) / 1000.0), false);

  // k is the start of the key frame under the cursor and h its hold, both in milliseconds; -1 for
  // both means the cursor stands on none.
  const auto [k, h] = manager->GetKeyFrameTime(KeyFrameManager::kWorldStateTrack);
  const bool onKeyFrame = k != -1 || h != -1;
  Show(Find<Widget>("key_event_options"), onKeyFrame);
  const std::shared_ptr<WorldStateTrack> track = Track();
  const std::map<int, int> keys = track ? track->GetKeyFrames() : std::map<int, int>();
  // A spin belongs to the transition that leads into a key frame, so the first one, with nothing
  // before it, gets no spin options and no rotation handle.
  const bool notFirst = onKeyFrame && !keys.empty() && k != keys.begin()->first;
  Widget* spins = Find<Widget>("360_buttons_root");
  Show(spins, notFirst);
  manager->SetShowRotationHandle(notFirst);
  if (onKeyFrame) {
    const float seconds = float(h) / 1000.0f;
    if (Slider* slider = Find<Slider>("keyframe_hold_slider")) slider->SetValue(seconds);
    if (Label* label = Find<Label>("keyframe_hold_slider_value"))
      label->SetText(Format("%.1f", seconds), false);
  }
  if (notFirst && spins) {
    // The tool and core need no test here, as Manager() was not null. The world state does, and
    // without its fixed block the direction counts as zero, so no option is highlighted.
    const StateSync::WorldState* world = GetTool()->GetCore()->GetWorldState();
    const glm::vec3 direction = world && world->HasFixedBlock()
                                    ? world->Read<glm::vec3>(StateSync::WorldState::ROTATION_DIRECTION)
                                    : glm::vec3(0.0f);
    const std::string selected = SpinItem(direction);
    const glm::vec4 on = Opaque("AccentDarker");
    const glm::vec4 off = Opaque("AccentDark");
    for (Widget* child : spins->GetChildren()) {
      const bool chosen = !selected.empty() && child->GetName() == selected;
      if (auto* box = dynamic_cast<CheckBox*>(child)) box->SetChecked(chosen);
      child->GetProxy().SetColor(chosen ? on : off);
    }
  }
}

// The result is not clamped, so a cursor scrolled out of view gives a value below 0 or above 1.
// With t 5000, T 10000, W 2, zoom 2 and scroll 0.5 it is (1.9 - 1.015) / 2 = 0.4425. When
// something is missing or has no size the answer is 0.5, which lies in the band where
// RebuildTimeline does not scroll.
float KeyFrameToolMenuHandler::GetCursorFraction() {
  const KeyFrameManager* manager = Manager();
  const Timeline* timeline = Find<Timeline>("keyframe_timeline");
  const ScrollWindow* window = Find<ScrollWindow>("keyframe_timeline_scrollwindow");
  if (!manager || !timeline || !window) return 0.5f;
  const float T = float(timeline->GetDuration());
  const float W = timeline->GetWidth();
  if (!(T > 0.0f) || !(W > 0.0f)) return 0.5f;
  const float t = float(manager->GetTime());
  return ((t / T) * 0.95f * W * timeline->GetZoom() - window->GetScrollPosition() * 1.015f * W) / W;
}

// Two jobs at different rates: the scroll follows the cursor on every call, while the events, the
// bars and the check boxes are redone only when the timeline, the dirty flag or the caller asks.
void KeyFrameToolMenuHandler::RebuildTimeline(int length, bool force) {
  KeyFrameManager* manager = Manager();
  Timeline* timeline = Find<Timeline>("keyframe_timeline");
  if (!manager || !timeline) return;
  if (ScrollWindow* window = Find<ScrollWindow>("keyframe_timeline_scrollwindow")) {
    // Scrolled by the handler alone.
    if (m_menuReady) window->UnregisterInput();
    // Between 0.3 and 0.7 the view rests. At x 0.8 a scroll of 0.10 becomes 0.12; to the left it
    // stops once the scroll is 0.02 or less, so it cannot go negative.
    const float x = GetCursorFraction();
    const float s = window->GetScrollPosition();
    if (x < 0.3f && s > kScrollStep) {
      window->SetScrollPosition(s - kScrollStep);
    } else if (x > 0.7f) {
      window->SetScrollPosition(s + kScrollStep);
    }
  }
  if (timeline->IsRebuilt() || OwnDirty() || force) {
    // At least 1, because the event and bar positions are divided by it.
    m_length = std::max(length, 1);
    // Old events and bars are recognised by name alone, so the names given in AddTimelineEvent and
    // AddRotationMarker must keep these fragments. Other children, whose names lack them, stay.
    // RemoveChild hands the widget back and it is deleted here.
    timeline->ForEachChild([timeline](Widget* child) {
      const std::string& name = child->GetName();
      if (name.find("keyframe_event") != std::string::npos ||
          name.find("keyframe_rotation") != std::string::npos)
        delete timeline->RemoveChild(child);
    });
    const std::shared_ptr<WorldStateTrack> track = Track();
    const std::map<int, int> keys = track ? track->GetKeyFrames() : std::map<int, int>();
    // A bar runs from the end of the previous hold to the start of the spinning key frame. With
    // key frames at 0 (hold 1000) and 4000 it covers 1000 to 4000. The track needs no test inside
    // the loop, since without one the map is empty.
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (it == keys.begin() || !track->HasRotationAt(it->first)) continue;
      const auto before = std::prev(it);
      AddRotationMarker(before->first + before->second, it->first);
    }
    int number = 1;
    // The map is ordered by time, so the numbers follow the timeline from 1 and shift when an
    // earlier key frame is added or deleted.
    for (const auto& [time, hold] : keys) AddTimelineEvent(time, hold, number++);
    // The other hand's flag is written back as read; clearing it here would leave that panel
    // showing the old timeline.
    const std::pair<bool, bool> dirty = manager->GetAreMenusDirty();
    if (GetTool()->IsRight()) {
      manager->SetAreMenusDirty(false, dirty.second);
    } else {
      manager->SetAreMenusDirty(dirty.first, false);
    }
    timeline->SetRebuilt(false);
    // These check boxes follow the logic and the manager only during a rebuild, so whoever changes
    // move mode, play or capture has to mark the menus dirty.
    const KeyFrameToolLogic* logic = Logic();
    const bool moving = logic && logic->GetMoveMode();
    if (CheckBox* box = Find<CheckBox>("move_keyframe_checkbox")) box->SetChecked(moving);
    const glm::vec4 jumps = Opaque(moving ? "InactiveGray" : "Accent");
    for (const char* name : {"jump_previous_button", "jump_next_button"})
      if (Widget* button = Find<Widget>(name)) button->GetProxy().SetColor(jumps);
    if (CheckBox* box = Find<CheckBox>("keyframe_capture_button")) box->SetChecked(manager->GetIsCapturing());
    if (CheckBox* box = Find<CheckBox>("keyframe_pause_play_button"))
      box->SetChecked(manager->GetPlayKeyFrameSequence());
  }
  // Set on every call and with the raw length, which may be 0, so readers of the duration guard
  // against zero themselves.
  timeline->SetDuration(length);
}

// The name carries the start time, which is unique because the key frames are keyed by it. The
// timeline receives the new widget, and the next rebuild removes and deletes it.
void KeyFrameToolMenuHandler::AddTimelineEvent(int time, int hold, int number) {
  Timeline* timeline = Find<Timeline>("keyframe_timeline");
  if (!timeline) return;
  const std::string name = "keyframe_event_" + std::to_string(time);
  auto* event = new Widget();
  event->SetNameAndActor(name, nullptr);
  auto quad = std::make_shared<QX::QuadMesh>();
  quad->Rebuild(glm::vec2(0.0f), glm::vec2(1.0f));
  QX::RenderProxy proxy;
  proxy.SetMesh(quad);
  if (m_eventMaterialInstance) proxy.SetMaterial(m_eventMaterialInstance);
  // Odd and even numbers alternate in colour, so key frames that touch can be told apart.
  proxy.SetColor(Opaque(number % 2 == 1 ? "AccentSolid" : "AccentBrightSolid"));
  event->SetProxy(proxy);
  const float T = float(m_length);
  // A hold of 2000 in a length of 10000 is 20 percent wide. A key frame without hold would have no
  // width, so it gets a fixed 5 points.
  if (hold > 0) {
    event->AddLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::REL, float(hold) / T * 100.0f);
  } else {
    event->AddLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::PT, 5.0f);
  }
  event->AddLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::PT, 40.0f);
  event->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, -15.0f);
  event->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::REL, float(time) * 100.0f / T);

  auto* label = new Label();
  label->SetNameAndActor(name + "_label", nullptr);
  label->SetTextAndStyle(" " + std::to_string(number) + " ", kEventLabelStyle, false);
  label->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::PT, -15.0f);
  label->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, -3.0f);
  label->AddLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::ABS, 0.0f);
  label->AddLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::ABS, 0.0f);
  event->AddChild(label);
  timeline->AddChild(event);
}

// Start and end are in milliseconds: 1000 to 4000 in a length of 10000 gives a left of 10 and a
// width of 30 percent. Place is used so that constraints already in the cloned template are
// replaced, not doubled.
void KeyFrameToolMenuHandler::AddRotationMarker(int start, int end) {
  Timeline* timeline = Find<Timeline>("keyframe_timeline");
  if (!timeline || !m_rotationTemplate) return;
  Widget* bar = m_rotationTemplate->DeepClone();
  bar->SetName("keyframe_rotation_" + std::to_string(start));
  bar->GetProxy().SetColor(Opaque("ContrastAccent"));
  const float T = float(m_length);
  Place(*bar, LayoutConstraint::LEFT, LayoutConstraint::REL, float(start) * 100.0f / T);
  Place(*bar, LayoutConstraint::WIDTH, LayoutConstraint::REL, float(end - start) * 100.0f / T);
  timeline->AddChild(bar);
}

// rightHand only picks the setting to store; the label, slider and timeline changed are those of
// this panel.
void KeyFrameToolMenuHandler::SetTimelineZoom(float zoom, bool rightHand) {
  float z = zoom;
  // Tested apart because std::clamp would let a NaN through. Infinity also ends at the minimum: 12
  // becomes 10, but infinity becomes 1.
  if (!std::isfinite(z)) {
    z = kMinZoom;
  } else {
    z = std::clamp(z, kMinZoom, kMaxZoom);
  }
  // True for NaN as well, since NaN differs from everything, so that case is logged too.
  if (z != zoom)
    LOG_WITH_POSITION(LOG_WARNING, "A timeline zoom of %g is outside %g to %g; %g is used", double(zoom),
                      double(kMinZoom), double(kMaxZoom), double(z));
  // Saves the settings and tells whoever listens.
  ConfigManager::SetVariable(rightHand ? "timelineZoomR" : "timelineZoomL", z);
  if (Label* label = Find<Label>("keyframe_timeline_zoom_value")) label->SetText(Format("%.1f", z), false);
  if (Slider* slider = Find<Slider>("keyframe_timeline_zoom_slider")) slider->SetValue(z);
  if (Timeline* timeline = Find<Timeline>("keyframe_timeline")) {
    timeline->SetZoom(z);
    // The scrollable length grows with the zoom: a timeline of width 2 at zoom 3 gives 6.
    if (ScrollWindow* window = Find<ScrollWindow>("keyframe_timeline_scrollwindow"))
      window->SetContentLength(z * timeline->GetWidth());
  }
}

// A height of 1080 gives 1920 x 1080, or 1080 x 1080 in a stereo mode. 1081 gives a width of 1921
// by integer division, and clearing the lowest bit of both sides makes it 1920 x 1080.
glm::ivec2 KeyFrameToolMenuHandler::FilmSize(int resolution, const std::string& mode) {
  const int r = std::clamp(resolution, kMinResolution, kMaxResolution);
  if (r != resolution)
    LOG_WITH_POSITION(LOG_WARNING, "A film height of %d is outside %d to %d; %d is used", resolution,
                      kMinResolution, kMaxResolution, r);
  const bool stereo = mode == "Stereo for PC" || mode == "Stereo for Phone";
  // Multiplied before dividing, as 16 / 9 alone would be 1 in integers. The clamp above keeps the
  // product far from overflow.
  const int width = stereo ? r : r * 16 / 9;
  // Pictures of 4:2:0 video have even sides.
  return glm::ivec2(width & ~1, r & ~1);
}

// An empty folder name must not leave a leading slash, hence the date alone in that case.
std::string KeyFrameToolMenuHandler::FilmPath(const std::string& projectName, const std::string& date) {
  const std::string folder = NarrationLibrary::SafeName(projectName);
  return folder.empty() ? date : folder + "/" + date;
}

void KeyFrameToolMenuHandler::SetCapture(bool checked) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  KeyFrameManager* manager = Manager();
  CaptureManager* capture = core ? core->GetCaptureManager() : nullptr;
  if (!manager || !capture) return;
  const std::shared_ptr<WorldStateTrack> track = Track();
  CheckBox* box = Find<CheckBox>("keyframe_capture_button");
  // Nothing to film: the box is put back, so the panel does not claim a capture that never began.
  if (!track || track->GetKeyFrames().empty()) {
    if (box) box->SetChecked(false);
    return;
  }
  if (checked) {
    // The film starts from the beginning of the timeline, with ordinary playback stopped first.
    manager->SetTime(0, true);
    manager->SetPlayKeyFrameSequence(false);
    const BaseProject* project = core->GetProject();
    const std::string relative =
        FilmPath(project ? project->GetProjectName() : std::string(), QX::FileSystem::GenDateTimeSecStr());
    const std::string base =
        QX::FileSystem::GetAbsolutePath(QX::FileSystem::Path(relative), QX::Location::UserVideos).string();
    // A second film within the same second gets its own file.
    std::string path = base;
    // Each round tests the current path before choosing the next: if base.mp4 exists, base_2 is
    // tried, then base_3, and so on up to a fixed limit.
    for (int n = 2; QX::FileSystem::IsFile(path + ".mp4", QX::Location::WorkingDir) && n < 100000; ++n)
      path = base + "_" + std::to_string(n);
    const glm::ivec2 size = FilmSize(ConfigManager::GetVariable<int>("videoCaptureResolution"),
                                     ConfigManager::GetVariable<std::string>("videoCaptureMode"));
    auto receiver = std::make_shared<KeyFrameCaptureReceiver>(path, size, manager->GetEndTime(), core);
    // Checked before the receiver is installed, so a failed start leaves the capture manager
    // untouched and no capture is requested.
    if (!receiver->IsValid()) {
      LOG_WITH_POSITION(LOG_ERROR, "The key-frame film could not start: nothing is filmed");
      if (box) box->SetChecked(false);
      return;
    }
    capture->SetReciever(receiver);
    manager->SetShouldStartCapture(true);
  } else {
    capture->SetReciever(nullptr);
    manager->SetIsCapturing(false);
  }
  MarkMenusDirty();
}

// An unchecked option removes the spin, an empty item takes the direction held by the manager, and
// a named item sets an axis. The client is updated first because the key frame recorded at the end
// takes up the new spin.
void KeyFrameToolMenuHandler::SetSpin(bool checked, const std::string& item) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  KeyFrameManager* manager = Manager();
  MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  const std::shared_ptr<WorldStateTrack> track = Track();
  if (!manager || !client || !track) return;
  if (!checked) {
    client->UpdateRotationCount(0);
    client->UpdateRotationDirection(glm::vec3(0.0f));
  } else if (item.empty()) {
    client->UpdateRotationCount(1);
    client->UpdateRotationDirection(manager->GetRotationDirection());
  } else {
    client->UpdateRotationCount(1);
    const char axis = item[0];
    // "x_neg" gives (-1, 0, 0) and "z_pos" gives (0, 0, 1); a name without "_pos" after its axis
    // counts as negative. An item starting with another letter sets the count to 1 and leaves the
    // direction as it is.
    if (axis == 'x' || axis == 'y' || axis == 'z') {
      const size_t underscore = item.find('_');
      const bool positive = underscore != std::string::npos && item.compare(underscore + 1, 3, "pos") == 0;
      glm::vec3 direction(0.0f);
      direction[axis - 'x'] = positive ? 1.0f : -1.0f;
      client->UpdateRotationDirection(direction);
    }
  }
  // The key frame under the cursor takes the new spin and keeps its camera.
  track->AddKeyFrame(manager->GetTime(), 0, false);
  // Marked before the refresh, so this panel rebuilds at once and the other one at its own next
  // refresh.
  MarkMenusDirty();
  RefreshMenu();
}

// Dispatches on the action name; unknown names do nothing. The tool is used without a test below
// because a manager can only be reached through it.
void KeyFrameToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) {
  KeyFrameManager* manager = Manager();
  if (!manager) return;
  const std::string& name = event.action;
  const bool checked = event.value != 0;
  if (name == "keyframe_timeline_zoom") {
    SetTimelineZoom(event.x, GetTool()->IsRight());
  } else if (name == "keyframe_hold") {
    const float v = event.x;
    // Refused before any widget or key frame is touched.
    if (!std::isfinite(v) || v < 0.0f) {
      LOG_WITH_POSITION(LOG_WARNING, "A hold of %g s is refused", double(v));
      return;
    }
    if (Slider* slider = Find<Slider>("keyframe_hold_slider")) slider->SetValue(v);
    if (Label* label = Find<Label>("keyframe_hold_slider_value")) label->SetText(Format("%.1f", v), false);
    // With no key frame under the cursor the slider and label have moved, but no hold is stored.
    const int k = manager->GetKeyFrameTime(KeyFrameManager::kWorldStateTrack).first;
    const std::shared_ptr<WorldStateTrack> track = Track();
    if (k == -1 || !track) return;
    // The cursor goes back to the key frame's start, since a shorter hold could end before it:
    // with a start of 1000, a hold cut from 3000 to 1000 ends at 2000, while the cursor may stand
    // at 3500.
    manager->SetTime(k, false);
    // Whole tenths of a second, rounded down; no hold past the int range.
    const int64_t ms = static_cast<int64_t>(std::min(double(v) * 1000.0, double(INT32_MAX)));
    // The same time as source and target means only the hold changes. 2.37 s is stored as 2300 ms.
    track->MoveKeyFrame(k, k, static_cast<int>(ms / 100 * 100));
    MarkMenusDirty();
  } else if (name == "keyframe_pause_play") {
    const std::shared_ptr<WorldStateTrack> track = Track();
    if (!track || track->GetKeyFrames().empty()) {
      if (CheckBox* box = Find<CheckBox>("keyframe_pause_play_button")) box->SetChecked(false);
      return;
    }
    // Move mode ends on play and on pause alike, so later cursor steps do not drag a key frame
    // along.
    if (KeyFrameToolLogic* logic = Logic()) logic->SetMoveMode(false);
    manager->SetPlayKeyFrameSequence(checked);
    MarkMenusDirty();
  } else if (name == "jump_next" || name == "jump_previous") {
    manager->JumpTimeToKeyFrame(KeyFrameManager::kWorldStateTrack, name == "jump_next");
    RefreshMenu();
  } else if (name == "move_keyframe") {
    if (KeyFrameToolLogic* logic = Logic()) logic->SetMoveMode(checked);
    MarkMenusDirty();
  } else if (name == "delete_keyframe") {
    manager->DeleteCurrentKeyFrame(KeyFrameManager::kWorldStateTrack);
    MarkMenusDirty();
    RefreshMenu();
  } else if (name == "delete_all_keyframes") {
    // Only the pointer that began the hold can end it here; an action from the other hand is
    // ignored. The deletion itself happens in Update.
    if (event.pointer == m_deleteAllPointer) CancelDeleteAll();
  } else if (name == "360") {
    SetSpin(checked, event.argument);
  } else if (name == "keyframe_capture") {
    SetCapture(checked);
  }
}

// Without a project no hold starts. The elapsed time needs no reset, because a hold ends only
// through CancelDeleteAll, which sets it to zero.
void KeyFrameToolMenuHandler::EventReceiver_OnEvent(const QX::GUIPressEvent& press) {
  if (press.action != "delete_all_keyframes") return;
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (!core || !core->GetProject()) return;
  m_deleteAllActive = true;
  m_deleteAllPointer = press.pointer;
}

void KeyFrameToolMenuHandler::CancelDeleteAll() {
  m_deleteAllActive = false;
  m_deleteAllElapsed = 0.0f;
  if (Widget* bar = m_menuRoot ? Find<Widget>("delete_all_keyframes_progress") : nullptr)
    Place(*bar, LayoutConstraint::WIDTH, LayoutConstraint::REL, 0.0f);
}

// Reads the trigger of the hand whose pointer pressed, which need not be the hand holding this
// tool. A pointer other than 0 or 1 counts as released, which cancels the hold.
bool KeyFrameToolMenuHandler::DeleteAllHeld() const {
  const DefaultToolDevices* devices = GetTool() ? GetTool()->GetDevices() : nullptr;
  if (!devices || (m_deleteAllPointer != 0 && m_deleteAllPointer != 1)) return false;
  const QX::VR::IControllerPtr controller = m_deleteAllPointer == kRightPointer
                                                ? devices->GetResolvedRightController()
                                                : devices->GetResolvedLeftController();
  return QX::VR::IController::IsPressed(controller, QX::VR::IController::Trigger);
}

// The hold is dealt with before the refresh, so a deletion already shows in the same frame.
void KeyFrameToolMenuHandler::Update(float dt) {
  if (m_deleteAllActive) {
    if (!DeleteAllHeld()) {
      CancelDeleteAll();
    } else {
      // A NaN, infinite or negative frame time adds nothing, so a bad step cannot complete the
      // hold.
      if (std::isfinite(dt) && dt > 0.0f) m_deleteAllElapsed += dt;
      if (m_deleteAllElapsed > kDeleteAllHold) {
        // Ended before deleting, so a trigger that stays pressed does not delete again in the next
        // frame; a new press is needed.
        CancelDeleteAll();
        if (const QX::VR::IControllerPtr& controller = GetTool()->GetController())
          controller->TriggerHaptic(1000.0f, 0);
        if (KeyFrameManager* manager = Manager()) {
          manager->DeleteAllKeyFrames();
          // Forced, so the events of the deleted key frames vanish without waiting for a dirty
          // flag.
          RebuildTimeline(manager->GetTotalTime(), true);
        }
        RefreshMenu();
      } else if (Widget* bar = m_menuRoot ? Find<Widget>("delete_all_keyframes_progress") : nullptr) {
        // The bar fills in proportion to the hold: 0.5 s of the 2 s gives 25 percent.
        Place(*bar, LayoutConstraint::WIDTH, LayoutConstraint::REL,
              m_deleteAllElapsed / kDeleteAllHold * 100.0f);
      }
    }
  }
  RefreshMenu();
}
