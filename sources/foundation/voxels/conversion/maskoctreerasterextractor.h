// MaskOctreeRasterExtractor: exports a project as stacks of single-slice TIFF
// files (time point 0, finest level, one file per z, the source's size
// without the pyramid's padding) and, when asked, its
// painted mask labels beside them; reads any box of the mask octree back as
// one R16 raster.
//
// For a folder F (the name is appended to as it stands, so "out" gives
// "outMask" and "outImage"):
//   F + "Mask/<name>_C-0_Z-%05d.tiff"  labels of slice z, 16-bit, 1 sample
//   F + "Image/<name>_C-1_Z-%05d.tiff" voxels of slice z, every channel
// <name> is the project's name with path separators replaced by '_'. Each
// slice is written beside its name and renamed into place: a file already
// there is replaced whole, and a link there is replaced, not written through.
//
// An export runs as one job on the global TaskManager and shows its
// progress on the meeting room's bar: opening, updates and closing are
// posted as main-thread tasks (run by TaskManager::Update), so the bar is
// touched only there and is closed exactly once per export, however it
// ends. One export at a time; each job holds its own mask reader. An
// export ends Finished, Cancelled (files written so far stay) or Failed: a
// slice that cannot be written, or an image block that exists and cannot be
// read (never left as zeros). Unpainted or missing mask blocks read as 0.
//
// Threads: ExportTiffFile, GetCustomBlock and the getters on any thread;
// SetShouldCancel from any thread (the job tests it before every slice).
// The destructor cancels a running export and waits for it to stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <glm/vec3.hpp>

#include "foundation/voxels/raster.h"
#include "projectfileio/projectio.h"

class Core;
class MaskOctreeReader;

class MaskOctreeRasterExtractor {
 public:
  // How the last export ended (Exporting while one runs).
  enum ExportStatus : int32_t { NotStarted = 0, Exporting = 1, Finished = 2, Cancelled = 3, Failed = 4 };

  explicit MaskOctreeRasterExtractor(Core* core);
  ~MaskOctreeRasterExtractor();
  MaskOctreeRasterExtractor(const MaskOctreeRasterExtractor&) = delete;
  MaskOctreeRasterExtractor& operator=(const MaskOctreeRasterExtractor&) = delete;

  // Queues an export of the project into folder and returns at once. False
  // (logged, status Failed unless another export runs) when it cannot
  // start: an export is running, the project is not open, its blocks
  // cannot be read synchronously, its data type is unknown, or a folder
  // cannot be made.
  bool ExportTiffFile(ProjectIO::Project project, const std::string& folder, bool exportMask = true);
  // The mask labels of the box [offset, offset + size) of the level as an
  // R16 raster (zero where nothing is painted). Reads the mask file of the
  // given project: through the last export's reader when that export was
  // of the same project, else through a new reader kept for the next call.
  Raster GetCustomBlock(ProjectIO::Project project, int timepoint, int level, glm::vec3 offset, glm::vec3 size);
  void SetShouldCancel(bool cancel) { m_shouldCancel.store(cancel); }
  bool GetShouldCancel() const { return m_shouldCancel.load(); }

  ExportStatus GetExportStatus() const { return ExportStatus(m_status.load()); }
  bool IsExporting() const { return GetExportStatus() == Exporting; }
  // Why the last export failed; empty otherwise.
  std::string GetLastError() const;

 private:
  struct Job;
  void RunJob(const Job& job);
  // Sets the end status, posts the bar's closing and lets the next export
  // start; once per export.
  void EndJob(ExportStatus end);
  // Posts a call on the room's progress bar to the main thread.
  void PostToRoom(std::function<void(class RoomManager&)> call);
  void Fail(const std::string& message);
  std::shared_ptr<MaskOctreeReader> ReaderFor(ProjectIO::Project& project);

  Core* m_core;
  // Cleared by the destructor: posted bar calls that run later do nothing.
  std::shared_ptr<std::atomic<bool>> m_alive;
  std::atomic<bool> m_shouldCancel{false};
  std::atomic<int32_t> m_status{NotStarted};
  mutable std::mutex m_mutex;
  std::condition_variable m_jobEnded;
  std::shared_ptr<MaskOctreeReader> m_maskReader;  // guarded by m_mutex
  std::filesystem::path m_readerProject;           // guarded by m_mutex
  std::string m_lastError;                         // guarded by m_mutex
  bool m_jobRunning = false;                       // guarded by m_mutex
};
