// Timeline: a ruler for a time span. Its width stands for the duration, and
// it carries tick marks with second labels at a spacing chosen from the
// on-screen density (GUI units per second), so zooming in gives finer ticks:
// 30 s apart at density 0, 5 % closer per unit of density, never under 1 s,
// spread so that the gaps before the first and after the last tick are equal.
//
// A negative or sub-second duration has no ticks.
//
// Ticks are ordinary children named after the timeline + "_tickMark_" +
// seconds; Rebuild replaces only those, other children stay. It takes no
// input.
//
// Main (GL) thread only: ticks build their programs and quads.
#pragma once

#include "qxframework/qxgui/widget.h"

class Timeline : public Widget {
 public:
  Timeline() = default;

  Widget* Clone() const override { return new Timeline(*this); }

  // A changed duration always rebuilds the ticks.
  void SetDuration(int ms);
  void SetWidth(float width);
  // Also sets the first width constraint to zoom x width (its unit kept).
  void SetZoom(float zoom);
  int GetDuration() const { return m_durationMs; }
  float GetWidth() const { return m_width; }
  float GetZoom() const { return m_zoom; }
  int GetTickStep() const { return m_tickStep; }
  // Set whenever the ticks are rebuilt; only the owner clears it.
  bool IsRebuilt() const { return m_rebuilt; }
  void SetRebuilt(bool rebuilt) { m_rebuilt = rebuilt; }

  // Rebuilds the ticks when the step changed, or always with force.
  void Rebuild(bool force);

 protected:
  Timeline(const Timeline& other) = default;

 private:
  Widget* CreateTick(int seconds) const;

  int m_durationMs = 0;
  int m_tickStep = 0;
  float m_width = 0.0f;
  float m_zoom = 1.0f;
  bool m_rebuilt = false;
};
