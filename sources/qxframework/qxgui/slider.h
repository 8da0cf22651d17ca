// Sliders: numbers picked on a horizontal track by dragging knobs with a
// pointer or by scroll steps.
//
// The slider's own rectangle is the track; each knob is a child widget whose
// first layout constraint is its left-edge offset on the track (a LEFT
// constraint in GUI units), which the slider rewrites. Slider has one knob
// (child 0), DoubleSlider a low and a high knob (children 0 and 1),
// MultiSlider one knob per anchor (child i for anchor i).
//
// Every change is reported as a QX::BasicEvents::GUIAction with the slider's
// action through the manager it was registered with: flag true while a value
// is still changing under a pointer, false for a finished change (release,
// scroll step).
//
// The scrubbing variants move their knobs more slowly the farther the pointer
// is above or below the track (down to a tenth of its speed), for fine
// adjustment, and narrow the knob meanwhile (its CONST_ASPECT constraint).
//
// A range with min equal to max, or a knob as wide as the track, keeps the
// knob at the track's start and the value at min.
//
// Main (GL) thread only; events arrive synchronously.
#pragma once

#include <functional>

#include <vector>

#include "qxframework/qxgui/inputwidget.h"

// Per-pointer state of a scrubbing knob.
struct SliderScrub {
  float knobPos[2] = {0.0f, 0.0f};       // knob centre on the track
  float prevTrackPos[2] = {0.0f, 0.0f};  // pointer's track position one move earlier
  float verticalOffset[2] = {0.0f, 0.0f};  // pointer's height above the track's centre

  // Moves the knob centre by the pointer's last track movement, slowed by its
  // distance from the track, narrows the knob and returns the centre clamped
  // to the track of width trackWidth and height 2 * trackHalfHeight.
  float Step(int pointer, float trackPos, float trackWidth, float trackHalfHeight, Widget* knob);

  // Step for a knob of `track` and the value its new centre stands for in min..max.
  float Drag(int pointer, float trackPos, const Widget& track, Widget* knob, float min, float max);

  // The release: `step` takes the pointer's last movement, then the knob gets its
  // full width back.
  void LastStep(int pointer, float trackPos, Widget* knob, const std::function<void()>& step);
};

class Slider : public ScrollInputWidget {
 public:
  Slider() = default;

  Widget* Clone() const override { return new Slider(*this); }
  // Lays out the track, places the knob from the value, lays out again.
  void Update(const GUIScreenInfo& screen, float dt, bool recurse) override;

  virtual void SetValueFromPointer(int pointer);

  void SetRange(float min, float max) {
    m_min = min;
    m_max = max;
  }
  // -1: a step of 1 % of the range.
  void SetIncrement(float step) { m_increment = step; }
  // Places the knob at once; sends nothing.
  void SetValue(float value);
  float GetValue() const { return m_value; }
  float GetMin() const { return m_min; }
  float GetMax() const { return m_max; }
  bool IsDragging() const { return m_dragging; }

 protected:
  Slider(const Slider& other) = default;

  void OnPointerMove(const QX::GUIPointerMoveEvent& event) override;
  void OnPointerButton(const QX::GUIPointerButtonEvent& event) override;
  void OnScroll(const QX::BasicEvents::OnScrollEvent& event) override;

  bool m_over[2] = {false, false};
  float m_trackPos[2] = {0.0f, 0.0f};
  float m_value = 0.0f;
  float m_min = 0.0f;
  float m_max = 1.0f;
  float m_increment = -1.0f;
  bool m_dragging = false;
  int m_dragPointer = 0;
};

class ScrubbingSlider : public Slider {
 public:
  ScrubbingSlider() = default;

  Widget* Clone() const override { return new ScrubbingSlider(*this); }
  void SetValueFromPointer(int pointer) override;

 protected:
  ScrubbingSlider(const ScrubbingSlider& other) = default;

  void OnPointerMove(const QX::GUIPointerMoveEvent& event) override;
  void OnPointerButton(const QX::GUIPointerButtonEvent& event) override;

  SliderScrub m_scrub;
};

class DoubleSlider : public ScrollInputWidget {
 public:
  DoubleSlider() = default;

  Widget* Clone() const override { return new DoubleSlider(*this); }
  void Update(const GUIScreenInfo& screen, float dt, bool recurse) override;

  virtual void SetLowFromPointer(int pointer);
  virtual void SetHighFromPointer(int pointer);

  void SetRange(float min, float max) {
    m_min = min;
    m_max = max;
  }
  // Scroll steps of the low value up and down, of the high value up and
  // down; -1 means the low step up, or 1 % of the range when that is -1 too.
  void SetMinIncrement(float step) { m_minIncrement = step; }
  void SetMinDecrement(float step) { m_minDecrement = step; }
  void SetMaxIncrement(float step) { m_maxIncrement = step; }
  void SetMaxDecrement(float step) { m_maxDecrement = step; }
  // Stores the value and places both knobs; sends nothing.
  void SetLowValue(float value);
  void SetHighValue(float value);
  float GetLowValue() const { return m_low; }
  float GetHighValue() const { return m_high; }
  bool IsDraggingLow() const { return m_draggingLow; }
  bool IsDraggingHigh() const { return m_draggingHigh; }
  // Places the low and the high knob from the values.
  void UpdateKnobs(float low, float high);

 protected:
  DoubleSlider(const DoubleSlider& other) = default;

  void OnPointerMove(const QX::GUIPointerMoveEvent& event) override;
  void OnPointerButton(const QX::GUIPointerButtonEvent& event) override;
  void OnScroll(const QX::BasicEvents::OnScrollEvent& event) override;
  void SendKnobEvent(bool flag, int pointer) { SendAction(m_argument, 0, m_low, m_high, flag, pointer); }

  bool m_over[2] = {false, false};
  bool m_nearLow[2] = {false, false};
  bool m_nearHigh[2] = {false, false};
  float m_trackPos[2] = {0.0f, 0.0f};
  float m_low = 0.0f;
  float m_high = 1.0f;
  float m_min = 0.0f;
  float m_max = 1.0f;
  float m_minIncrement = -1.0f;
  float m_minDecrement = -1.0f;
  float m_maxIncrement = -1.0f;
  float m_maxDecrement = -1.0f;
  bool m_draggingLow = false;
  bool m_draggingHigh = false;
  int m_lowPointer = -1;
  int m_highPointer = -1;
};

class DoubleScrubbingSlider : public DoubleSlider {
 public:
  DoubleScrubbingSlider() = default;

  Widget* Clone() const override { return new DoubleScrubbingSlider(*this); }
  void SetLowFromPointer(int pointer) override;
  void SetHighFromPointer(int pointer) override;

 protected:
  DoubleScrubbingSlider(const DoubleScrubbingSlider& other) = default;

  void OnPointerMove(const QX::GUIPointerMoveEvent& event) override;
  void OnPointerButton(const QX::GUIPointerButtonEvent& event) override;

  SliderScrub m_scrub;
};

class MultiSlider : public InputWidget {
 public:
  MultiSlider() = default;

  Widget* Clone() const override { return new MultiSlider(*this); }
  void Update(const GUIScreenInfo& screen, float dt, bool recurse) override;

  virtual void SetAnchorFromPointer(int anchor, int pointer);

  void SetRange(float min, float max) {
    m_min = min;
    m_max = max;
  }
  // Kept for the layout files; anchors are not stepped.
  void SetIncrement(float step) { m_increment = step; }
  // Takes the knob as the next child and appends an anchor at the value.
  void AddAnchor(Widget* knob, float value);
  // Drops the anchor's records; the knob child stays with the caller.
  void RemoveAnchor(int index);
  int GetAnchorCount() const { return static_cast<int>(m_anchors.size()); }
  // 0 for an index outside the anchors.
  float GetAnchorValue(int index) const;
  bool IsAnchorDragging(int index) const;
  // Places every anchor's knob from its value.
  void UpdateKnobs();

 protected:
  struct Anchor {
    bool near[2] = {false, false};
    float value = 0.0f;
    bool dragging = false;
    int dragPointer = 0;
  };

  MultiSlider(const MultiSlider& other) = default;

  void OnPointerMove(const QX::GUIPointerMoveEvent& event) override;
  void OnPointerButton(const QX::GUIPointerButtonEvent& event) override;
  // The knob of anchor i, null when the child is missing.
  Widget* Knob(int anchor) const;

  bool m_over[2] = {false, false};
  std::vector<Anchor> m_anchors;
  float m_trackPos[2] = {0.0f, 0.0f};
  float m_min = 0.0f;
  float m_max = 1.0f;
  float m_increment = -1.0f;
};

class MultiScrubbingSlider : public MultiSlider {
 public:
  MultiScrubbingSlider() = default;

  Widget* Clone() const override { return new MultiScrubbingSlider(*this); }
  void SetAnchorFromPointer(int anchor, int pointer) override;

 protected:
  MultiScrubbingSlider(const MultiScrubbingSlider& other) = default;

  void OnPointerMove(const QX::GUIPointerMoveEvent& event) override;
  void OnPointerButton(const QX::GUIPointerButtonEvent& event) override;

  SliderScrub m_scrub;
};
