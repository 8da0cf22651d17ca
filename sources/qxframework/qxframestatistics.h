// Per-frame counters of frames, draw calls and triangles. The renderers count
// into the process-wide instance while they draw, the application closes each
// frame with its duration, and the profiler window shows the rate and the last
// frame's counts.
//
// Threads: written by the drawing thread only. The frames-per-second value is
// atomic because the profiler window reads it from its own thread; the
// counters are plain integers.
#pragma once

#include <atomic>
#include <cstdint>

namespace QX {

class FrameStatistics {
 public:
  static FrameStatistics& Get();

  FrameStatistics() = default;
  FrameStatistics(const FrameStatistics&) = delete;
  FrameStatistics& operator=(const FrameStatistics&) = delete;

  void AddDrawCall() { ++m_drawCalls; }
  void AddTriangles(int count) { m_triangles += count; }
  // Closes a frame: the rate is recomputed once more than a second has gathered,
  // and the frame's counts become the last counts.
  void EndFrame(float seconds);

  float GetFPS() const { return m_framesPerSecond.load(std::memory_order_relaxed); }
  int32_t GetLastDrawCalls() const { return m_lastDrawCalls; }
  int32_t GetLastTriangles() const { return m_lastTriangles; }

 private:
  int32_t m_frames = 0;
  float m_seconds = 0.0f;
  std::atomic<float> m_framesPerSecond{0.0f};
  int32_t m_drawCalls = 0;
  int32_t m_triangles = 0;
  int32_t m_lastDrawCalls = 0;
  int32_t m_lastTriangles = 0;
};

}  // namespace QX
