// KeyFrameCaptureReceiver: the capture receiver that writes a film, H.264
// video from the off-screen frames and AAC sound from the voice pushed to
// the capture manager, into "<path>.mp4" beside the Videos folder.
//
// The film runs on its own clock: frame n belongs to n / "captureFrameRate"
// seconds, counting empty frames, so it plays at the right speed however
// slowly the frames render. The file is a valid MP4 only once the receiver
// is destroyed (the encoders are drained and the trailer written there).
// A receiver whose set-up failed writes nothing and reports done at once.
//
// Threads: the frame thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/capturemanager.h"

class KeyFrameCaptureReceiver : public CaptureReciever {
 public:
  // path: the film's path without extension. A relative path lies in the
  // Videos folder; its folder (one component) is made there when missing.
  KeyFrameCaptureReceiver(const std::string& path, glm::ivec2 size, int endTimeMs, Core* core);
  ~KeyFrameCaptureReceiver() override;
  KeyFrameCaptureReceiver(const KeyFrameCaptureReceiver&) = delete;
  KeyFrameCaptureReceiver& operator=(const KeyFrameCaptureReceiver&) = delete;

  void Update(float) override {}
  void PushFrame(Raster frame) override;
  void PushAudioBuffer(const void* data, size_t bytes) override;
  bool IsFrameNeeded() override;
  bool IsDone() override;
  bool IsOffscreen() override { return true; }
  glm::ivec2 GetSize() override { return m_size; }
  bool IsAlphaNeeded() override { return false; }
  float GetNextFrameTime() override;
  void SetEndTime(int t) override { m_endTime = float(t); }
  float GetFOV() override { return 75.0f; }

  bool IsValid() const { return m_encoder != nullptr; }
  // The file written ("<path>.mp4"); empty when set-up failed early.
  const std::string& GetFilePath() const { return m_filePath; }
  int64_t GetVideoBitRate() const;
  int GetAudioFrameSize() const;
  size_t GetCarryCount() const { return m_carryCount; }
  uint64_t GetAudioSamples() const { return m_audioSamples; }
  int GetEncodedFrames() const { return m_encodedFrames; }
  int GetSkippedFrames() const { return m_skippedFrames; }

  // Makes the named FFmpeg step of the next receivers fail as if FFmpeg had
  // refused it ("open video codec", "open audio codec", "write header");
  // empty: none. For tests of the failure paths.
  static void SetFailingStep(std::string step);

 private:
  struct Encoder;
  bool Setup(const std::string& path);
  void EncodeAudioFrame(const uint8_t* samples, int count);
  // Encodes a frame (null drains) and writes the packets it gives.
  bool SendAndWrite(bool video, const void* frame);

  Core* m_core;
  std::unique_ptr<Encoder> m_encoder;
  std::string m_filePath;
  glm::ivec2 m_size;
  int m_frameRate = 30;
  int m_encodedFrames = 0;
  int m_skippedFrames = 0;
  uint64_t m_audioSamples = 0;
  float m_endTime;
  std::vector<uint8_t> m_carry;
  size_t m_carryCount = 0;
};
