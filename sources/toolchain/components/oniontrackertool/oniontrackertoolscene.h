// OnionTrackerToolScene: the onion tracker's controller model. It holds the
// tool's colour (0-6 the onion palette, 7 the eraser, with the last colour
// that was not the eraser to return to), steps frames with an eight-detent
// touchpad dial that wraps (a detent down advances by the frame skip, up
// goes back; frames past either end are not loaded), shows the frame and
// the frame skip on the controller's screen and marks the controller tip:
// a red cross for the eraser, else a point (a sphere in colour-series mode)
// of the current colour.
//
// Threads: the frame thread, with the GL context current for drawing.
#pragma once

#include <cstdint>

#include "toolchain/displaydialtoolscene.h"

class VoxelProject;

class OnionTrackerToolScene : public DisplayDialToolScene {
 public:
  static constexpr int kEraser = 7;
  static constexpr int kDetents = 8;
  static constexpr float kCrossHalfLength = 0.01f;
  static constexpr float kCrossSize = 0.001f;
  static constexpr float kPointSize = 0.001f;
  static constexpr float kSeriesPointSize = 0.003f;

  explicit OnionTrackerToolScene(Tool* tool) : DisplayDialToolScene(tool, kDetents) {}
  ~OnionTrackerToolScene() override;

  void Initialise(const pugi::xml_node& element) override;
  // With a current volume project: the dial, a frame step, the readout.
  void Update(float dt) override;
  // The model with its readout screen, then the tip marker.
  void Render(QX::RenderQueue& queue, const QX::Camera& camera) override;

  int GetColour() const { return m_colour; }
  int GetPreviousColour() const { return m_previousColour; }
  // Returns the colour replaced. A colour the eraser replaces is kept to
  // return to; an index outside 0-7 is refused (logged) and changes nothing.
  int SetColour(int index);
  int GetFrameSkip() const { return m_frameSkip; }
  void SetFrameSkip(int skip) { m_frameSkip = skip; }

  // "Frame" (counted from 1) and "Frame Skip" on the controller's screen.
  void DrawReadout();
  // The tip marker into the session's geometry (also shared).
  void DrawTipMarker();

  // The frame a dial step from current lands on (down: forward), or -1
  // when it lies outside the count frames.
  static int SteppedFrame(int current, int skip, bool down, int count);

 private:
  VoxelProject* Project() const;

  int m_frameSkip = 1;
  int m_colour = 0;
  int m_previousColour = 0;
  bool m_badDtLogged = false;
};
