// KeyFrameToolMenuHandler: the key-frame tool's panel ("KeyFrameToolMenu.xml")
// over the session's KeyFrameManager and its world-state track: the timeline
// with one event per key frame (numbered, as wide as its hold) and one bar
// per spinning transition (from "RotationKeyframeTemplate.xml"), the cursor
// and its time, the hold of the key frame under the cursor, play, jumps,
// move mode, deletion of one key frame or (held two seconds) of all, the
// spin options of a key frame after the first, the timeline zoom (kept per
// hand in "timelineZoomR" and "timelineZoomL") and the switch that films the
// animation into the Videos folder.
//
// The manager's pair of menus-dirty flags: the first is the right hand's
// panel, the second the left's; each panel clears only its own.
//
// Values it cannot use (a zoom or a film resolution out of range, a hold
// that is no number) are clamped or refused with a log line; a layout that
// lacks an element leaves that control without effect (logged once).
//
// Threads: the frame thread, with the GL context current.
#pragma once

#include <glm/vec2.hpp>
#include <memory>
#include <set>
#include <string>

#include "toolchain/toolmenuhandler.h"

class KeyFrameManager;
class KeyFrameToolLogic;
class WorldStateTrack;
namespace QX {
class Material;
class MaterialInstance;
}  // namespace QX

class KeyFrameToolMenuHandler : public ToolMenuHandler {
 public:
  static constexpr const char* kLayout = "KeyFrameToolMenu.xml";
  static constexpr const char* kRotationTemplate = "RotationKeyframeTemplate.xml";
  // The press on "delete all" deletes after this many seconds.
  static constexpr float kDeleteAllHold = 2.0f;
  static constexpr float kMinZoom = 1.0f;
  static constexpr float kMaxZoom = 10.0f;
  // Film heights outside these are clamped (the largest the video settings offer).
  static constexpr int kMinResolution = 16;
  static constexpr int kMaxResolution = 5120;

  explicit KeyFrameToolMenuHandler(Tool* tool);
  ~KeyFrameToolMenuHandler() override;

  Widget* LoadMenu() override;
  using ToolMenuHandler::EventReceiver_OnEvent;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) override;
  // "delete_all_keyframes" pressed down starts the hold.
  void EventReceiver_OnEvent(const QX::GUIPressEvent& press) override;
  // The delete-all hold, then RefreshMenu.
  void Update(float dt) override;

  void RefreshMenu();
  void RebuildTimeline(int length, bool force);
  void SetTimelineZoom(float zoom, bool rightHand);
  // Where the cursor stands in the visible part of the timeline (0 left edge,
  // 1 right edge).
  float GetCursorFraction();

  bool IsMenuReady() const { return m_menuReady; }
  bool IsDeleteAllActive() const { return m_deleteAllActive; }
  float GetDeleteAllElapsed() const { return m_deleteAllElapsed; }

  // The film's frame size for a height setting and a capture mode: square in
  // the stereo modes, else 16:9; even (as the video encoder needs), with the
  // height clamped to kMinResolution..kMaxResolution (logged).
  static glm::ivec2 FilmSize(int resolution, const std::string& mode);
  // The film's path below the Videos folder without extension: the project's
  // name as one folder (separators and dots made harmless) and the date, or
  // the date alone without a usable name.
  static std::string FilmPath(const std::string& projectName, const std::string& date);

 private:
  template <class T>
  T* Find(const char* name);
  KeyFrameManager* Manager() const;
  KeyFrameToolLogic* Logic() const;
  std::shared_ptr<WorldStateTrack> Track() const;
  bool OwnDirty() const;
  void MarkMenusDirty();
  void AddTimelineEvent(int time, int hold, int number);
  void AddRotationMarker(int start, int end);
  void CancelDeleteAll();
  bool DeleteAllHeld() const;
  void SetSpin(bool checked, const std::string& item);
  void SetCapture(bool checked);

  bool m_menuReady = false;
  std::shared_ptr<QX::Material> m_eventMaterial;
  std::shared_ptr<QX::MaterialInstance> m_eventMaterialInstance;
  std::unique_ptr<Widget> m_rotationTemplate;
  float m_deleteAllElapsed = 0.0f;
  bool m_deleteAllActive = false;
  int32_t m_deleteAllPointer = 0;
  // The length the events were laid out against.
  int m_length = 1;
  std::set<std::string> m_missing;
};
