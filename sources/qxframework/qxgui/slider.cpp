/*
 * Implements horizontal sliders with one, two or any number of knobs, each in a plain and a
 * scrubbing form; scrubbing slows the knob as the pointer leaves the track vertically. The knobs
 * are child widgets found by index, and the values are the master state: Update derives the knob
 * offsets from them, while a drag turns a track position into both a value and an offset. Pointer
 * moves must come before button events, since they record the position, hover and nearest knob
 * that a press or release reads. Drag steps are reported with the flag true, the closing release
 * or scroll step with false.
 */
#include "qxframework/qxgui/slider.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

using C = LayoutConstraint;

// A missing knob counts as zero wide, so a slider without children still maps positions to values
// over the whole track.
float KnobHalf(const Widget* knob) { return knob ? knob->GetHalfSize().x : 0.0f; }

// The knob's left-edge offset on the track: its first LEFT constraint.
float KnobOffset(const Widget* knob) {
  if (!knob) return 0.0f;
  for (const LayoutConstraint& c : knob->GetLayoutConstraints()) {
    if (c.kind == C::LEFT) return c.value;
  }
  return 0.0f;
}

void SetKnobOffset(Widget* knob, float offset) {
  if (knob) knob->SetLayoutConstraint(C::LEFT, C::ABS, offset);
}

// The knob offset for a value. A knob as wide as the track or an empty range
// leaves no room to move: the knob stays at the start.
float OffsetForValue(float value, float min, float max, float trackWidth, float knobHalf) {
  // The knob must stay inside the track at both ends, so its left edge can travel the track width
  // less one knob width. For a track 2 wide, a knob half width of 0.25 and the range 0 to 10, the
  // room is 1.5 and value 5 gives offset 0.75.
  const float room = trackWidth - 2.0f * knobHalf;
  const float range = max - min;
  // Written as a negated comparison so that a NaN width is caught too.
  if (!(room > 0.0f) || range == 0.0f) return 0.0f;
  // The value is not clamped: in the example above, 12 gives offset 1.8, past the end of the room.
  const float offset = (value - min) / range * room;
  return std::isfinite(offset) ? offset : 0.0f;
}

// The value for a knob centre at track position t.
float ValueAt(float t, float min, float max, float trackWidth, float knobHalf) {
  // The inverse of OffsetForValue, but taking the knob's centre instead of its left edge. With the
  // same numbers, t = 1 gives (1 - 0.25) / 1.5 * 10 = 5.
  const float room = trackWidth - 2.0f * knobHalf;
  if (!(room > 0.0f)) return min;
  return (t - knobHalf) / room * (max - min) + min;
}

// A knob centre kept on the track.
float ClampToTrack(float t, float trackWidth, float knobHalf) {
  // The lower bound is applied last and wins when the knob is wider than the track. std::clamp
  // would not do here, because its bounds must not cross.
  return std::max(knobHalf, std::min(t, trackWidth - knobHalf));
}

// Places the knob's left edge for its centre at t and returns the value there.
// Without room or range the knob stays at the start, as OffsetForValue puts it.
float SetKnobCentre(Widget* knob, float t, float min, float max, float trackWidth) {
  // t is used as given, so callers clamp it to the track first.
  const float k = KnobHalf(knob);
  if (!(trackWidth - 2.0f * k > 0.0f) || max == min) {
    SetKnobOffset(knob, 0.0f);
    return min;
  }
  SetKnobOffset(knob, t - k);
  return ValueAt(t, min, max, trackWidth, k);
}

// The slider's own hit test: the track's rectangle, whatever the clip rectangle.
bool OnTrack(const Widget& track, float x, float y) {
  // The comparisons are strict: a pointer exactly on the edge is off the track, and a track of
  // zero size is never hit.
  return std::fabs(track.GetCentre().x - x) < track.GetHalfSize().x &&
         std::fabs(track.GetCentre().y - y) < track.GetHalfSize().y;
}

// Measured from the track's left edge: with centre 5 and half width 2, x = 4 is at position 1.
float TrackPosition(const Widget& track, float x) { return x - track.GetCentre().x + track.GetHalfSize().x; }

Widget* Child(const Widget& widget, size_t index) {
  return index < widget.GetChildren().size() ? widget.GetChildren()[index] : nullptr;
}

// The knob's aspect at full drag speed. Step scales it down along with the speed, and LastStep
// restores it.
constexpr float kKnobAspect = 0.6f;

}  // namespace

float SliderScrub::Step(int p, float trackPos, float trackWidth, float trackHalfHeight, Widget* knob) {
  // Zero within the track's height, then one more per track height beyond it.
  const float b =
      trackHalfHeight > 0.0f ? std::max(std::fabs(verticalOffset[p] / (2.0f * trackHalfHeight)) - 0.5f, 0.0f) : 0.0f;
  // The share of the pointer's movement that the knob takes. With a half height of 1 and the
  // pointer 5 from the centre line, b = 5 / 2 - 0.5 = 2 and c = 1 - 2 / 16 = 0.875. It never falls
  // below 0.1, so the knob keeps moving however far away the pointer is.
  const float c = 1.0f - std::min(b / 16.0f, 0.9f);
  const float d = c * (trackPos - prevTrackPos[p]);
  // Within the track's height the position is taken from the pointer anew. Beyond it, scaled moves
  // add up from the last knob position, so coming back into the height makes the knob jump to the
  // pointer again.
  knobPos[p] = b == 0.0f ? trackPos + d : knobPos[p] + d;
  if (knob) knob->SetLayoutConstraint(C::CONST_ASPECT, C::ABS, kKnobAspect * c);
  // The clamped position is stored, so movement past an end does not pile up and have to be undone
  // on the way back.
  knobPos[p] = ClampToTrack(knobPos[p], trackWidth, KnobHalf(knob));
  return knobPos[p];
}

float SliderScrub::Drag(int p, float trackPos, const Widget& track, Widget* knob, float min, float max) {
  const float width = 2.0f * track.GetHalfSize().x;
  return SetKnobCentre(knob, Step(p, trackPos, width, track.GetHalfSize().y, knob), min, max, width);
}

void SliderScrub::LastStep(int p, float trackPos, Widget* knob, const std::function<void()>& step) {
  // Making the previous position equal to the current one leaves Step no movement to add: the knob
  // ends at the pointer within the track's height, and where it was beyond it.
  prevTrackPos[p] = trackPos;
  step();
  // Must follow the step, which sets the aspect for the current drag speed.
  if (knob) knob->SetLayoutConstraint(C::CONST_ASPECT, C::ABS, kKnobAspect);
}

// ---- Slider

void Slider::Update(const GUIScreenInfo& screen, float dt, bool recurse) {
  // The first pass gives the sizes that the offset is computed from, the second lays the knob out
  // at that offset. With one pass the knob would lag behind a resized track.
  Widget::Update(screen, dt, recurse);
  SetValue(m_value);
  Widget::Update(screen, dt, recurse);
}

// Takes the value as given and sends no action. The offset uses the current track width, and
// Update computes it again once the layout is known.
void Slider::SetValue(float value) {
  m_value = value;
  Widget* knob = Child(*this, 0);
  SetKnobOffset(knob, OffsetForValue(value, m_min, m_max, 2.0f * m_halfSize.x, KnobHalf(knob)));
}

void Slider::SetValueFromPointer(int p) {
  // Comes first because p indexes the per-pointer arrays.
  if (!IsTrackedPointer(p)) return;
  Widget* knob = Child(*this, 0);
  const float W = 2.0f * m_halfSize.x;
  m_trackPos[p] = ClampToTrack(m_trackPos[p], W, KnobHalf(knob));
  m_value = SetKnobCentre(knob, m_trackPos[p], m_min, m_max, W);
  SendAction(m_argument, 0, m_value, 0.0f, true, 0);
}

void Slider::OnPointerMove(const QX::GUIPointerMoveEvent& event) {
  if (!m_enabled) return;
  const int p = event.pointer;
  m_trackPos[p] = TrackPosition(*this, event.x);
  m_over[p] = false;
  // The pointer that holds the knob keeps it after leaving the track. Other pointers only hover.
  const bool draggedByP = m_dragging && m_dragPointer == p;
  if (OnTrack(*this, event.x, event.y) || draggedByP) {
    m_over[p] = true;
    if (draggedByP) SetValueFromPointer(p);
  }
}

void Slider::OnPointerButton(const QX::GUIPointerButtonEvent& event) {
  const int p = event.pointer;
  // A disabled slider takes no press, even under a pointer that hovered it before.
  if (!m_over[p] || !m_enabled) {
    m_pressed = false;
    return;
  }
  if (event.pressed) {
    m_pressed = true;
    m_dragging = true;
    m_dragPointer = p;
    return;
  }
  // The dragging pointer still counts as over the slider when it is off the track, so its release
  // gets this far and sets the final value.
  if (m_pressed && p == m_dragPointer) SetValueFromPointer(p);
  m_dragging = false;
  m_pressed = false;
  SendAction(m_argument, 0, m_value, 0.0f, false, p);
}

void Slider::OnScroll(const QX::BasicEvents::OnScrollEvent& event) {
  // A scroll that does not come from a pointer is taken without a hover test.
  if (event.fromPointer && !m_over[event.pointer]) return;
  // An increment of -1 means none was set, and a step is then one percent of the range: 0.5 for 0
  // to 50.
  const float step = m_increment == -1.0f ? (m_max - m_min) * 0.01f : m_increment;
  const float value = event.delta > 0.0f ? m_value + step : m_value - step;
  // Only the value changes here; the knob follows at the next Update.
  m_value = std::max(m_min, std::min(value, m_max));
  m_dragging = false;
  m_pressed = false;
  SendAction(m_argument, 0, m_value, 0.0f, false, event.pointer);
}

// ---- ScrubbingSlider

void ScrubbingSlider::SetValueFromPointer(int p) {
  if (!IsTrackedPointer(p)) return;
  // Unlike in the plain slider, m_trackPos keeps the raw pointer position. Step needs it unclamped
  // to measure the next movement, and clamps its own knob position instead.
  m_value = m_scrub.Drag(p, m_trackPos[p], *this, Child(*this, 0), m_min, m_max);
  SendAction(m_argument, 0, m_value, 0.0f, true, 0);
}

void ScrubbingSlider::OnPointerMove(const QX::GUIPointerMoveEvent& event) {
  const int p = event.pointer;
  // Saved before the base handler overwrites m_trackPos; the difference between the two is the
  // movement that Step scales.
  m_scrub.prevTrackPos[p] = m_trackPos[p];
  Slider::OnPointerMove(event);
  m_scrub.verticalOffset[p] = event.y - m_centre.y;
}

void ScrubbingSlider::OnPointerButton(const QX::GUIPointerButtonEvent& event) {
  const int p = event.pointer;
  if (!m_over[p] || !m_enabled) {
    m_pressed = false;
    return;
  }
  if (event.pressed) {
    Slider::OnPointerButton(event);
    // A slowed drag adds its moves to this position, so each press has to start it at the pointer.
    m_scrub.knobPos[p] = m_trackPos[p];
    return;
  }
  if (m_pressed && p == m_dragPointer) {
    m_scrub.LastStep(p, m_trackPos[p], Child(*this, 0), [&] { SetValueFromPointer(p); });
  }
  m_dragging = false;
  m_pressed = false;
  SendAction(m_argument, 0, m_value, 0.0f, false, p);
}

// ---- DoubleSlider

void DoubleSlider::Update(const GUIScreenInfo& screen, float dt, bool recurse) {
  // Two passes for the same reason as in Slider::Update: the offsets need the sizes from the
  // first.
  Widget::Update(screen, dt, recurse);
  UpdateKnobs(m_low, m_high);
  Widget::Update(screen, dt, recurse);
}

// Child 0 is the low knob and child 1 the high one. Both are placed over the full range, so equal
// values put knobs of equal width on top of each other.
void DoubleSlider::UpdateKnobs(float low, float high) {
  const float W = 2.0f * m_halfSize.x;
  Widget* lowKnob = Child(*this, 0);
  Widget* highKnob = Child(*this, 1);
  SetKnobOffset(lowKnob, OffsetForValue(low, m_min, m_max, W, KnobHalf(lowKnob)));
  SetKnobOffset(highKnob, OffsetForValue(high, m_min, m_max, W, KnobHalf(highKnob)));
}

void DoubleSlider::SetLowValue(float value) {
  m_low = value;
  UpdateKnobs(m_low, m_high);
}

void DoubleSlider::SetHighValue(float value) {
  m_high = value;
  UpdateKnobs(m_low, m_high);
}

void DoubleSlider::SetLowFromPointer(int p) {
  if (!IsTrackedPointer(p)) return;
  Widget* knob = Child(*this, 0);
  const float W = 2.0f * m_halfSize.x;
  m_trackPos[p] = ClampToTrack(m_trackPos[p], W, KnobHalf(knob));
  m_low = SetKnobCentre(knob, m_trackPos[p], m_min, m_max, W);
  SendKnobEvent(true, 0);
}

void DoubleSlider::SetHighFromPointer(int p) {
  if (!IsTrackedPointer(p)) return;
  Widget* knob = Child(*this, 1);
  const float W = 2.0f * m_halfSize.x;
  m_trackPos[p] = ClampToTrack(m_trackPos[p], W, KnobHalf(knob));
  m_high = SetKnobCentre(knob, m_trackPos[p], m_min, m_max, W);
  SendKnobEvent(true, 0);
}

void DoubleSlider::OnPointerMove(const QX::GUIPointerMoveEvent& event) {
  if (!m_enabled) return;
  const int p = event.pointer;
  const float t = TrackPosition(*this, event.x);
  m_trackPos[p] = t;
  // Cleared for this pointer only. Exactly one of the two near flags is set again below, so a
  // press takes one knob.
  m_over[p] = m_nearLow[p] = m_nearHigh[p] = false;
  const Widget* lowKnob = Child(*this, 0);
  const Widget* highKnob = Child(*this, 1);
  // Taken from the offset constraint and not from the laid-out position, so a knob moved since the
  // last layout is already measured at its new place.
  const float lowCentre = KnobOffset(lowKnob) + KnobHalf(lowKnob);
  const float highCentre = KnobOffset(highKnob) + KnobHalf(highKnob);
  // Ties go to the high knob, so two knobs at the start can still be pulled apart.
  if (std::fabs(lowCentre - t) >= std::fabs(highCentre - t)) {
    m_nearHigh[p] = true;
  } else {
    m_nearLow[p] = true;
  }
  const bool onTrack = OnTrack(*this, event.x, event.y);
  // Each knob has its own flag and pointer, so two pointers can drag both at once. The dragging
  // flags decide which knob moves, because the nearest knob can change during a drag.
  if (onTrack || (m_draggingLow && m_lowPointer == p)) {
    m_over[p] = true;
    if (m_draggingLow && m_lowPointer == p) SetLowFromPointer(p);
  }
  if (onTrack || (m_draggingHigh && m_highPointer == p)) {
    m_over[p] = true;
    if (m_draggingHigh && m_highPointer == p) SetHighFromPointer(p);
  }
}

void DoubleSlider::OnPointerButton(const QX::GUIPointerButtonEvent& event) {
  const int p = event.pointer;
  if (!m_over[p] || !m_enabled) {
    m_pressed = false;
    return;
  }
  if (event.pressed) {
    m_pressed = true;
    if (m_nearLow[p]) {
      m_draggingLow = true;
      m_lowPointer = p;
    }
    if (m_nearHigh[p]) {
      m_draggingHigh = true;
      m_highPointer = p;
    }
    return;
  }
  if (m_pressed) {
    // The knob pointers outlive a drag: without the dragging flags a release
    // would pull the knob that was not dragged to the pointer.
    if (m_draggingLow && m_nearLow[p] && m_lowPointer == p) SetLowFromPointer(p);
    if (m_draggingHigh && m_nearHigh[p] && m_highPointer == p) SetHighFromPointer(p);
  }
  // A release over the slider ends both drags, whichever pointer made it.
  m_draggingLow = m_draggingHigh = false;
  m_pressed = false;
  SendKnobEvent(false, 0);
}

void DoubleSlider::OnScroll(const QX::BasicEvents::OnScrollEvent& event) {
  if (event.fromPointer && !m_over[event.pointer]) return;
  // -1 marks an unset step. A direction without its own step uses the low knob's increment, and
  // one percent of the range if that is unset too. This holds for the high knob as well: with only
  // m_minIncrement = 2, all four cases step by 2.
  const float fallback = m_minIncrement != -1.0f ? m_minIncrement : (m_max - m_min) * 0.01f;
  auto step = [&](float up, float down) {
    const float chosen = event.delta > 0.0f ? up : event.delta < 0.0f ? down : -1.0f;
    return chosen != -1.0f ? chosen : fallback;
  };
  const float t = m_trackPos[event.pointer];
  const float h = m_halfSize.x;
  // The pointer's half of the track picks the knob, not the distance to it. For a half width of
  // 100, below 95 the low value steps and above 105 the high one. In the band between neither
  // changes, though the event is still sent.
  if (t < 0.95f * h) {
    const float s = step(m_minIncrement, m_minDecrement);
    m_low = event.delta > 0.0f ? m_low + s : m_low - s;
    // The low value is kept between m_min and the high value, and the high one below between the
    // low value and m_max, so a step cannot make them cross.
    if (m_low > m_high) {
      m_low = m_high;
    } else if (m_low < m_min) {
      m_low = m_min;
    }
    m_draggingLow = false;
  } else if (t > 1.05f * h) {
    const float s = step(m_maxIncrement, m_maxDecrement);
    m_high = event.delta > 0.0f ? m_high + s : m_high - s;
    if (m_high > m_max) {
      m_high = m_max;
    } else if (m_high < m_low) {
      m_high = m_low;
    }
    m_draggingHigh = false;
  }
  m_pressed = false;
  SendKnobEvent(false, event.pointer);
}

// ---- DoubleScrubbingSlider

void DoubleScrubbingSlider::SetLowFromPointer(int p) {
  if (!IsTrackedPointer(p)) return;
  m_low = m_scrub.Drag(p, m_trackPos[p], *this, Child(*this, 0), m_min, m_max);
  SendKnobEvent(true, 0);
}

void DoubleScrubbingSlider::SetHighFromPointer(int p) {
  if (!IsTrackedPointer(p)) return;
  m_high = m_scrub.Drag(p, m_trackPos[p], *this, Child(*this, 1), m_min, m_max);
  SendKnobEvent(true, 0);
}

void DoubleScrubbingSlider::OnPointerMove(const QX::GUIPointerMoveEvent& event) {
  const int p = event.pointer;
  // Must precede the base handler, which replaces m_trackPos.
  m_scrub.prevTrackPos[p] = m_trackPos[p];
  DoubleSlider::OnPointerMove(event);
  m_scrub.verticalOffset[p] = event.y - m_centre.y;
}

void DoubleScrubbingSlider::OnPointerButton(const QX::GUIPointerButtonEvent& event) {
  const int p = event.pointer;
  if (!m_over[p] || !m_enabled) {
    m_pressed = false;
    return;
  }
  if (event.pressed) {
    m_pressed = true;
    if (m_nearLow[p]) {
      m_draggingLow = true;
      m_lowPointer = p;
      // This pointer now holds the low knob, so its claim on the high one from an earlier drag is
      // dropped. The release code below takes -1 as no pointer.
      if (m_highPointer == p) m_highPointer = -1;
    }
    if (m_nearHigh[p]) {
      m_draggingHigh = true;
      m_highPointer = p;
      if (m_lowPointer == p) m_lowPointer = -1;
    }
    m_scrub.knobPos[p] = m_trackPos[p];
    return;
  }
  if (m_pressed) {
    // Only a knob under a pointer takes the last step: a knob pointer kept
    // from an earlier drag would otherwise pull that knob to a stale place.
    if (m_draggingLow && m_lowPointer != -1) {
      // The knob's own pointer, which need not be the one released: with two pointers dragging,
      // the first release finishes both knobs, each at its own pointer.
      const int q = m_lowPointer;
      m_scrub.LastStep(q, m_trackPos[q], Child(*this, 0), [&] { SetLowFromPointer(q); });
    }
    if (m_draggingHigh && m_highPointer != -1) {
      const int q = m_highPointer;
      m_scrub.LastStep(q, m_trackPos[q], Child(*this, 1), [&] { SetHighFromPointer(q); });
    }
  }
  m_draggingLow = m_draggingHigh = false;
  m_pressed = false;
  SendKnobEvent(false, 0);
}

// ---- MultiSlider

void MultiSlider::Update(const GUIScreenInfo& screen, float dt, bool recurse) {
  Widget::Update(screen, dt, recurse);
  UpdateKnobs();
  Widget::Update(screen, dt, recurse);
}

void MultiSlider::UpdateKnobs() {
  const float W = 2.0f * m_halfSize.x;
  // Anchor i belongs to child i; the pairing is by index alone.
  for (int i = 0; i < GetAnchorCount(); ++i) {
    Widget* knob = Knob(i);
    SetKnobOffset(knob, OffsetForValue(m_anchors[static_cast<size_t>(i)].value, m_min, m_max, W, KnobHalf(knob)));
  }
}

Widget* MultiSlider::Knob(int anchor) const { return anchor < 0 ? nullptr : Child(*this, static_cast<size_t>(anchor)); }

void MultiSlider::AddAnchor(Widget* knob, float value) {
  // The new knob has to land at the child index its anchor gets in m_anchors, since Knob finds it
  // by that index.
  AddChild(knob);
  Anchor anchor;
  anchor.value = value;
  m_anchors.push_back(anchor);
}

void MultiSlider::RemoveAnchor(int index) {
  if (index < 0 || index >= GetAnchorCount()) return;
  m_anchors.erase(m_anchors.begin() + index);
}

// An index without an anchor reads as 0, which lets the senders ask for anchors 0 and 1 without
// checking the count.
float MultiSlider::GetAnchorValue(int index) const {
  return index >= 0 && index < GetAnchorCount() ? m_anchors[static_cast<size_t>(index)].value : 0.0f;
}

bool MultiSlider::IsAnchorDragging(int index) const {
  return index >= 0 && index < GetAnchorCount() && m_anchors[static_cast<size_t>(index)].dragging;
}

void MultiSlider::SetAnchorFromPointer(int i, int p) {
  if (!IsTrackedPointer(p) || i < 0 || i >= GetAnchorCount()) return;
  Widget* knob = Knob(i);
  const float W = 2.0f * m_halfSize.x;
  m_trackPos[p] = ClampToTrack(m_trackPos[p], W, KnobHalf(knob));
  m_anchors[static_cast<size_t>(i)].value = SetKnobCentre(knob, m_trackPos[p], m_min, m_max, W);
  // With fewer than two anchors the missing values are sent as 0.
  SendAction(m_argument, 0, GetAnchorValue(0), GetAnchorValue(1), true, 0);
}

void MultiSlider::OnPointerMove(const QX::GUIPointerMoveEvent& event) {
  if (!m_enabled) return;
  const int p = event.pointer;
  const float t = TrackPosition(*this, event.x);
  m_trackPos[p] = t;
  m_over[p] = false;
  int nearest = -1;
  float nearestDistance = 0.0f;
  for (int i = 0; i < GetAnchorCount(); ++i) {
    m_anchors[static_cast<size_t>(i)].near[p] = false;
    const Widget* knob = Knob(i);
    const float distance = std::fabs(KnobOffset(knob) + KnobHalf(knob) - t);
    // The first anchor is taken unconditionally. The strict comparison then gives ties to the
    // lower index: with knob centres at 10 and 20, t = 15 picks anchor 0.
    if (nearest < 0 || distance < nearestDistance) {
      nearest = i;
      nearestDistance = distance;
    }
  }
  if (nearest >= 0) m_anchors[static_cast<size_t>(nearest)].near[p] = true;
  const bool onTrack = OnTrack(*this, event.x, event.y);
  for (int i = 0; i < GetAnchorCount(); ++i) {
    const Anchor& anchor = m_anchors[static_cast<size_t>(i)];
    const bool draggedByP = anchor.dragging && anchor.dragPointer == p;
    if (onTrack || draggedByP) {
      m_over[p] = true;
      if (draggedByP) SetAnchorFromPointer(i, p);
    }
  }
}

void MultiSlider::OnPointerButton(const QX::GUIPointerButtonEvent& event) {
  const int p = event.pointer;
  if (!m_over[p] || !m_enabled) {
    m_pressed = false;
    return;
  }
  if (event.pressed) {
    m_pressed = true;
    // The nearest anchor is taken. Any other one still naming this pointer from an earlier drag
    // lets go of it, or the release would move that anchor too.
    for (Anchor& anchor : m_anchors) {
      if (anchor.near[p]) {
        anchor.dragging = true;
        anchor.dragPointer = p;
      } else if (anchor.dragPointer == p) {
        anchor.dragPointer = -1;
      }
    }
    return;
  }
  if (m_pressed) {
    for (int i = 0; i < GetAnchorCount(); ++i) {
      const Anchor& anchor = m_anchors[static_cast<size_t>(i)];
      if (anchor.near[p] && anchor.dragPointer == p) SetAnchorFromPointer(i, p);
    }
  }
  for (Anchor& anchor : m_anchors) anchor.dragging = false;
  m_pressed = false;
  SendAction(m_argument, 0, GetAnchorValue(0), GetAnchorValue(1), false, p);
}

// ---- MultiScrubbingSlider

void MultiScrubbingSlider::SetAnchorFromPointer(int i, int p) {
  if (!IsTrackedPointer(p) || i < 0 || i >= GetAnchorCount()) return;
  const float value = m_scrub.Drag(p, m_trackPos[p], *this, Knob(i), m_min, m_max);
  m_anchors[static_cast<size_t>(i)].value = value;
  // The argument is the anchor's index instead of m_argument, and only that anchor's value is
  // sent, so the receiver can tell which of many knobs moved.
  SendAction(std::to_string(i), 0, value, 0.0f, true, 0);
}

void MultiScrubbingSlider::OnPointerMove(const QX::GUIPointerMoveEvent& event) {
  if (m_anchors.empty()) return;
  const int p = event.pointer;
  m_scrub.prevTrackPos[p] = m_trackPos[p];
  MultiSlider::OnPointerMove(event);
  m_scrub.verticalOffset[p] = event.y - m_centre.y;
}

void MultiScrubbingSlider::OnPointerButton(const QX::GUIPointerButtonEvent& event) {
  const int p = event.pointer;
  if (event.pressed) {
    if (m_anchors.empty()) return;
    MultiSlider::OnPointerButton(event);
    // The base handler refuses a press off the track or on a disabled slider and clears m_pressed;
    // the scrub position is then left alone.
    if (m_pressed) m_scrub.knobPos[p] = m_trackPos[p];
    return;
  }
  if (!m_over[p] || !m_enabled) {
    m_pressed = false;
    return;
  }
  int last = -1;
  if (m_pressed) {
    for (int i = 0; i < GetAnchorCount(); ++i) {
      Anchor& anchor = m_anchors[static_cast<size_t>(i)];
      // Only anchors under a pointer take the last step (see DoubleScrubbingSlider).
      if (!anchor.dragging || anchor.dragPointer == -1) continue;
      // Each dragged anchor finishes at its own pointer, so one release settles them all.
      const int q = anchor.dragPointer;
      m_scrub.LastStep(q, m_trackPos[q], Knob(i), [&] { SetAnchorFromPointer(i, q); });
      last = i;
    }
  }
  for (Anchor& anchor : m_anchors) anchor.dragging = false;
  m_pressed = false;
  // The closing action names one anchor: the highest index that took a last step, or 0 when none
  // did.
  const int named = last < 0 ? 0 : last;
  SendAction(std::to_string(named), 0, GetAnchorValue(named), 0.0f, false, 0);
}
