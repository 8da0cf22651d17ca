// LiveProjectBuilder: grows a project while an acquisition still runs.
//
// The acquisition writes TIFF files into the project's live folder, a fixed
// number per time point (one per channel), or the host pushes frames of
// voxels from memory. Update (once per displayed frame, main thread) appends
// the newest complete time point with a ConversionDriver on the global
// TaskManager; when the acquisition runs ahead, the time points in between
// become dummies that share every block of the one before them, so the time
// axis keeps pace.
//
// Failure: a time point whose files cannot be read, or whose conversion fails
// or is cancelled, is logged as an error and not added (the frame count only
// rises when a time point's root block is written); the same unchanged files
// are not tried again. The builder is never left busy.
//
// Lifetime: jobs share the builder's state, so destroying the builder while a
// job runs is safe; a running conversion is then cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "projectfileio/projectio.h"

class LiveProjectBuilder {
 public:
  struct DataFrame {
    const uint8_t* data = nullptr;  // voxels, channels interleaved, rows not padded
    glm::ivec3 dataSize{0};
    int32_t timepointIndex = 0;
    std::vector<int> channels;  // per channel in data: the project channel it fills
    glm::mat4 transformation{1.0f};
  };

  // clearCache runs on the main thread (TaskManager::Update) after a pushed
  // frame was written: the drawn blocks of that time point are stale.
  LiveProjectBuilder(ProjectIO::Project project, std::function<void()> clearCache);
  LiveProjectBuilder(const LiveProjectBuilder& other);
  LiveProjectBuilder(LiveProjectBuilder&& other) noexcept;
  LiveProjectBuilder& operator=(const LiveProjectBuilder& other);
  LiveProjectBuilder& operator=(LiveProjectBuilder&& other) noexcept;
  ~LiveProjectBuilder();

  // One polling step of the live folder; queues at most one time point.
  void Update();
  // Queues the writing of one pushed frame; *done becomes true once the
  // frame's bytes have been copied.
  void AddDataFrame(const DataFrame& frame, bool* done);

  float GetLastFrameSeconds() const;
  int32_t GetDroppedFramesCount() const;

  // Block size and pyramid height for a first time point of the given size.
  static glm::ivec3 FirstBlockSize(glm::ivec3 size, int& pyramidHeight);

  struct State;

 private:
  void AddTimepoint(const std::vector<std::string>& files, const std::string& signature);
  void AddDummyTimepoint(int32_t timepoint);
  bool OverwriteProjectHeader();

  std::shared_ptr<State> m_state;
};
