/*
 * Averages the frame rate over more than a second and keeps each finished frame's counts.
 */
#include "qxframework/qxframestatistics.h"

namespace QX {

FrameStatistics& FrameStatistics::Get() {
  static FrameStatistics instance;
  return instance;
}

void FrameStatistics::EndFrame(float seconds) {
  ++m_frames;
  m_seconds += seconds;
  if (m_seconds > 1.0f) {
    // Frames of 0.4 seconds: three make 1.2, giving 2.5.
    m_framesPerSecond.store(static_cast<float>(m_frames) / m_seconds, std::memory_order_relaxed);
    m_frames = 0;
    m_seconds = 0.0f;
  }
  m_lastDrawCalls = m_drawCalls;
  m_lastTriangles = m_triangles;
  m_drawCalls = 0;
  m_triangles = 0;
}

}  // namespace QX
