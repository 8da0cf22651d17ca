// CaptureManager: every captured picture passes through it and the one
// installed capture receiver. A receiver says whether it wants a frame and of
// what size; the frame draw renders it off-screen and hands the picture over.
// Core creates the one manager of a session.
//
// Threads: the frame thread; a receiver's callback runs there too.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <glm/vec2.hpp>

#include <string>
#include <utility>

#include "foundation/voxels/raster.h"
#include "qxframework/qxfilesystem/location.h"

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
  virtual float GetFOV() { return 60.0f; }
  // Around the off-screen render of this receiver's frame.
  virtual void PreRender(Core* core) {}
  virtual void PostRender(Core* core) {}
};

// One still picture handed to a function, then done. With the setting
// "highResCameraCapture" on and no thumbnail capture running, the open volume
// projects load full-resolution blocks for the render and drop them after.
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
  // Renders the picture an off-screen receiver wants and hands it over.
  void DoOffScreenRender(vxApplication* application);
  // Removes a receiver that is done.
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

// The PNG bytes of a captured picture (rows bottom-up in memory, as the
// capture hands them over; the PNG's first row is the raster's last). Empty,
// with a log line, for a raster that is not a 2-D R8, RG8, RGB8 or RGBA8 image.
std::string Raster2PNG(const Raster& raster);

// Told where a picture went: the absolute path written, or empty when
// nothing could be written.
using PictureWrittenCallback = std::function<void(const std::string& path)>;

// Writes a captured picture (rows bottom-up, see Raster2PNG) as a PNG file in
// the location's folder, created (0700, with its parents) when missing. The
// file is new: it is created exclusively, and when the name is taken the
// first free "<stem>_<n><extension>" is used instead, so nothing already
// there is overwritten and no partial file is left. In the background on the
// thread pool, or at once; done, when given, runs on the thread that runs
// the pool's Update (or here, when written at once). A raster with more than
// one slice is refused with "This function is only for images". False when
// refused or, written at once, when the write failed.
bool WritePngFile(const Raster& raster, const std::string& fileName, QX::Location::Type location, bool background,
                  PictureWrittenCallback done = nullptr);

// Writes a 2-D raster with `channels` samples per pixel as an uncompressed
// TIFF at path (used as given; float types as IEEE samples); in the
// background on the thread pool, or at once. A raster with more than one
// slice is refused with "This function is only for images", an empty one
// writes nothing. False when refused or empty or, written at once, when the
// write failed.
bool WriteTiffFile(Raster raster, int channels, const std::string& path, bool async = true);
