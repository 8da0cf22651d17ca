// CaptureManager: every captured picture passes through it and the one
// installed capture receiver. A receiver says whether it wants a frame, of
// what size, and whether off-screen or from the finished on-screen image;
// the frame draw renders or grabs it and hands the picture over. Core
// creates the one manager of a session.
//
// Threads: the frame thread; a receiver's callback runs there too.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <glm/vec2.hpp>

#include <string>
#include <utility>

#include "capture/saveimage.h"
#include "foundation/voxels/raster.h"

class Core;
class vxApplication;

class CaptureReciever {
 public:
  virtual ~CaptureReciever() = default;
  virtual void Update(float dt) = 0;
  virtual void PushFrame(Raster frame) = 0;
  // Voice for a film: signed 16-bit mono samples at 12000 Hz.
  virtual void PushAudioBuffer(const void* data, size_t bytes) {}
  virtual bool IsFrameNeeded() = 0;
  virtual bool IsDone() = 0;
  virtual bool IsOffscreen() = 0;
  virtual glm::ivec2 GetSize() = 0;
  virtual bool IsAlphaNeeded() = 0;
  // The film time (seconds) of the frame wanted next; negative for none.
  virtual float GetNextFrameTime() = 0;
  // The film's end in milliseconds.
  virtual void SetEndTime(int) {}
  virtual float GetFOV() { return 60.0f; }
  // Around the off-screen render of this receiver's frame.
  virtual void PreRender(Core* core) {}
  virtual void PostRender(Core* core) {}
};

// One still picture handed to a function, then done. With the setting
// "highResCameraCapture" on and no thumbnail capture running, the open volume
// projects render at full resolution and lowest "Performance" for the
// picture and get their settings back after it.
class CallbackCaptureReceiver : public CaptureReciever {
 public:
  CallbackCaptureReceiver(glm::ivec2 size, bool alphaNeeded, std::function<void(Raster)> callback)
      : m_size(size), m_alphaNeeded(alphaNeeded), m_callback(std::move(callback)) {}
  void Update(float) override {}
  void PushFrame(Raster frame) override;
  bool IsFrameNeeded() override { return true; }
  bool IsDone() override { return m_done; }
  bool IsOffscreen() override { return true; }
  glm::ivec2 GetSize() override { return m_size; }
  bool IsAlphaNeeded() override { return m_alphaNeeded; }
  float GetNextFrameTime() override { return -1.0f; }
  void PreRender(Core* core) override { ForceHighRes(core, true); }
  void PostRender(Core* core) override { ForceHighRes(core, false); }

 private:
  static void ForceHighRes(Core* core, bool force);

  bool m_done = false;
  glm::ivec2 m_size;
  bool m_alphaNeeded;
  std::function<void(Raster)> m_callback;
};

class CaptureManager {
 public:
  explicit CaptureManager(Core* core) : m_core(core) {}

  // Installs the receiver in place of any earlier one; empty detaches.
  void SetReciever(std::shared_ptr<CaptureReciever> receiver) { m_receiver = std::move(receiver); }
  std::shared_ptr<CaptureReciever> GetCaptureReceiver() const { return m_receiver; }
  // Before the frame's views: starts a key-frame capture that was asked
  // for, else renders the picture an off-screen receiver wants (in stereo
  // for the stereo video modes while key frames are captured) and hands it
  // over. While a narration or presentation is filmed, frames before the
  // viewer is placed go over empty and the last raster stays.
  void DoOffScreenRender(vxApplication* application);
  // After the on-screen image: grabs it for a receiver that wants it.
  void OnScreenRenderDone(vxApplication* application);
  // A receiver that is done is removed (the studio camera's comes back when
  // the camera is on) and ends a running key-frame capture; otherwise a
  // capture moves the timeline, or the narration, to the receiver's next
  // frame time, and the receiver is updated.
  void Update(float dt);
  // Hands voice to the installed receiver, if any.
  void PushAudioBuffer(const void* data, size_t bytes) {
    if (m_receiver) m_receiver->PushAudioBuffer(data, bytes);
  }
  Raster GetLastRaster() const { return m_lastRaster; }
  void SetIsThumbnailCapture(bool thumbnail) { m_isThumbnailCapture = thumbnail; }
  bool GetIsThumbnailCapture() const { return m_isThumbnailCapture; }
  // The camera tool's menus-dirty pair: element 0 the right hand's menu,
  // element 1 the left hand's.
  std::pair<bool, bool> GetAreMenusDirty() const { return m_areMenusDirty; }
  void SetAreMenusDirty(std::pair<bool, bool> dirty) { m_areMenusDirty = dirty; }

 private:
  std::shared_ptr<CaptureReciever> m_receiver;
  Core* m_core;
  Raster m_lastRaster;
  bool m_isThumbnailCapture = false;
  std::pair<bool, bool> m_areMenusDirty{false, false};
};
