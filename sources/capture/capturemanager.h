// CaptureManager: every captured picture passes through it and the one
// installed capture receiver. A receiver says whether it wants a frame and of
// what size; the frame draw renders it off-screen and hands the picture over.
// Core creates the one manager of a session.
//
// Threads: the frame thread; a receiver's callback runs there too.
#pragma once

#include <functional>
#include <memory>

#include <glm/vec2.hpp>

#include <string>

#include "foundation/voxels/raster.h"
#include "qxframework/qxfilesystem/location.h"

class Core;
class vxApplication;

class CaptureReciever {
 public:
  virtual ~CaptureReciever() = default;
  virtual void Update(float dt) = 0;
  virtual void PushFrame(Raster frame) = 0;
  virtual bool IsFrameNeeded() = 0;
  virtual bool IsDone() = 0;
  virtual bool IsOffscreen() = 0;
  virtual glm::ivec2 GetSize() = 0;
  virtual bool IsAlphaNeeded() = 0;
  virtual float GetFOV() { return 60.0f; }
};

// One still picture handed to a function, then done.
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

 private:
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
  Raster GetLastRaster() const { return m_lastRaster; }
  void SetIsThumbnailCapture(bool thumbnail) { m_isThumbnailCapture = thumbnail; }
  bool GetIsThumbnailCapture() const { return m_isThumbnailCapture; }

 private:
  std::shared_ptr<CaptureReciever> m_receiver;
  Core* m_core;
  Raster m_lastRaster;
  bool m_isThumbnailCapture = false;
};

// Writes a 2-D picture as the PNG file name in the folder location (made
// when missing); in the background on the thread pool, or at once. A raster
// with more than one slice is refused with "This function is only for
// images". False when refused or, written at once, when the write failed.
bool WritePngFile(const Raster& raster, const std::string& fileName, QX::Location::Type location, bool background);

// Writes a 2-D raster with `channels` samples per pixel as an uncompressed
// TIFF at path (used as given; float types as IEEE samples); in the
// background on the thread pool, or at once. A raster with more than one
// slice is refused with "This function is only for images", an empty one
// writes nothing. False when refused or empty or, written at once, when the
// write failed.
bool WriteTiffFile(Raster raster, int channels, const std::string& path, bool async = true);
