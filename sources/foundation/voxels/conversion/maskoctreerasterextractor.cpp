/*
 * Turns a project's finest level into one TIFF per z slice, and serves boxes of mask labels from
 * the same kind of reader. ExportTiffFile checks the project and claims the single export slot on
 * the caller's thread, then hands a Job to the task pool. RunJob writes the mask slices first, if
 * asked for, then the image slices, and EndJob frees the slot again. The mutex guards the slot,
 * the cached reader and the error text, while status and cancel request are atomics. Calls on the
 * room's progress bar are never made directly but go through PostToRoom.
 */
#include "foundation/voxels/conversion/maskoctreerasterextractor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <map>
#include <system_error>
#include <utility>

#include "capture/capturemanager.h"
#include "core/core.h"
#include "foundation/voxels/projectblocks.h"
#include "projectfileio/datatypes.h"
#include "projectfileio/maskoctreereader.h"
#include "projectfileio/projectimplreadonly.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/roommanager.h"

namespace {

// The project's name as one file-name component.
std::string FileNamePart(std::string name) {
  // A separator left in the name would point the slice into a folder nobody created; "a/b" becomes
  // "a_b".
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return name;
}

// Slice 7 with tag 1 ends in "_C-1_Z-00007.tiff". The zero padding makes sorting by name the same
// as sorting by z, up to slice 99999.
std::string SliceName(const std::string& folder, const char* kind, const std::string& name, int channelTag, int z) {
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "_C-%d_Z-%05d.tiff", channelTag, z);
  return folder + kind + "/" + name + suffix;
}

// Writes the slice beside its path and renames it into place, so that an
// export over an earlier one replaces each file whole and never writes
// through a link into another file.
bool WriteSlice(const Raster& slice, int channels, const std::string& path) {
  // mkostemp replaces the six X's in place, so this string holds the real file name afterwards.
  // The file lies in the target's own folder because rename cannot cross file systems.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  // Each step runs only if the one before it succeeded. Syncing must come before the rename, or a
  // crash could leave the final name on a file whose bytes never reached the disk.
  const bool written = WriteTiffFile(slice, channels, temporary, false) &&
                       QX::SyncPathToDisk(temporary, false) &&
                       std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!written) std::remove(temporary.c_str());
  return written;
}

// Success is judged by whether the folder exists, not by the result of create_directories, which
// is also false when there was nothing left to create. The error text is set only on failure.
bool MakeFolder(const std::string& path, std::string& error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return true;
  std::filesystem::create_directories(path, ec);
  if (std::filesystem::is_directory(path)) return true;
  error = "The folder " + path + " cannot be created: " + ec.message();
  return false;
}

// The painted mask blocks of one z row of blocks, each read from the file
// once however many slices cross it.
class MaskSlab {
 public:
  MaskSlab(MaskOctreeReader& reader, glm::ivec3 blockSize) : m_reader(reader), m_blockSize(blockSize) {}

  // Slice z of the level-L mask, w x h voxels, into target (R16).
  void Read(int level, int z, glm::vec3 extent, Raster& target) {
    // With blocks 64 deep, slices 0 to 63 share row 0 and slice 64 opens row 1. Changing rows
    // drops the old blocks, so memory stays at one row and callers gain from asking in z order.
    const int row = z / m_blockSize.z;
    if (row != m_row) {
      m_blocks.clear();
      m_row = row;
    }
    const glm::ivec3 size = target.GetSize();
    for (int y0 = 0; y0 < size.y; y0 += m_blockSize.y)
      for (int x0 = 0; x0 < size.x; x0 += m_blockSize.x) {
        const glm::vec3 p{float(x0), float(y0), float(z)};
        // Points beyond the tree's extent have no block; the target keeps what it held there.
        if (glm::any(glm::greaterThanEqual(p, extent))) continue;
        auto found = m_blocks.find({x0, y0});
        // An invalid block is stored as well, so a missing one is looked up once per row and not
        // once per slice.
        if (found == m_blocks.end())
          found = m_blocks.emplace(std::make_pair(x0, y0), m_reader.GetBlockByPoint(0, level, p)).first;
        const auto& [block, origin] = found->second;
        if (!block.Valid()) continue;
        const glm::ivec3 o(origin);
        // Cuts a piece one voxel deep and trims it at the slice's far edges. For a 64-cube block
        // at (64, 0, 64), a 100 x 100 slice and z = 70, lo is (0, 0, 6) and hi is (36, 64, 7),
        // giving a 36 x 64 x 1 piece.
        const glm::ivec3 lo(0, 0, z - o.z);
        const glm::ivec3 hi = glm::min(m_blockSize, glm::ivec3(size.x, size.y, z + 1) - o);
        const glm::ivec3 extentOfPiece = hi - lo;
        if (glm::any(glm::lessThanEqual(extentOfPiece, glm::ivec3(0)))) continue;
        const Raster piece = block.Crop(lo, extentOfPiece);
        if (piece.Valid()) target.Place(piece, glm::ivec3(o.x, o.y, 0));
      }
  }

 private:
  MaskOctreeReader& m_reader;
  glm::ivec3 m_blockSize;
  // Matches no real row, so the first Read starts a new one.
  int m_row = -1;
  std::map<std::pair<int, int>, std::pair<Raster, glm::vec3>> m_blocks;
};

}  // namespace

// Everything the task needs, held by value or shared ownership, so it does not depend on the
// caller's arguments.
struct MaskOctreeRasterExtractor::Job {
  ProjectIO::Project project;
  std::shared_ptr<MaskOctreeReader> reader;  // null without masks
  std::string folder;
  std::string name;
  glm::ivec3 dims{0};
  int channels = 1;
};

MaskOctreeRasterExtractor::MaskOctreeRasterExtractor(Core* core)
    : m_core(core), m_alive(std::make_shared<std::atomic<bool>>(true)) {}

MaskOctreeRasterExtractor::~MaskOctreeRasterExtractor() {
  // The task uses this object through a raw pointer, so the members must outlast it. The request
  // is set before waiting so that a running job ends at its next slice.
  m_shouldCancel.store(true);
  std::unique_lock<std::mutex> lock(m_mutex);
  m_jobEnded.wait(lock, [this] { return !m_jobRunning; });
  m_alive->store(false);
}

std::string MaskOctreeRasterExtractor::GetLastError() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastError;
}

void MaskOctreeRasterExtractor::Fail(const std::string& message) {
  LOG_WITH_POSITION(LOG_ERROR, "Export failed: %s", message.c_str());
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastError = message;
  }
}

void MaskOctreeRasterExtractor::PostToRoom(std::function<void(RoomManager&)> call) {
  TaskManager::GetInstance()->AddMainThreadTask(
      new std::function<void()>([alive = m_alive, core = m_core, call = std::move(call)] {
        if (!alive->load() || !core) return;
        if (RoomManager* room = core->GetRoom()) call(*room);
      }));
}

std::shared_ptr<MaskOctreeReader> MaskOctreeRasterExtractor::ReaderFor(ProjectIO::Project& project) {
  auto reader = std::make_shared<MaskOctreeReader>();
  reader->Init(project, project.GetDataType(), project.GetChannelCount(), project.GetBlockSize(), 0,
               project.GetPyramidHeight());
  return reader;
}

bool MaskOctreeRasterExtractor::ExportTiffFile(ProjectIO::Project project, const std::string& folder,
                                               bool exportMask) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Test and claim happen under one lock, so two callers cannot both start an export.
    if (m_jobRunning) {
      LogMessage(LOG_WARNING, "An export is still running; the new export to %s is refused.", folder.c_str());
      return false;
    }
    m_jobRunning = true;
    m_lastError.clear();
  }
  m_status.store(Exporting);
  // Gives the claimed slot back when the export cannot start; no bar has been opened yet, so
  // EndJob is not used. Fail locks the mutex itself and must run before the lock is taken here, as
  // the mutex is not recursive.
  auto refuse = [this](const std::string& message) {
    Fail(message);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status.store(Failed);
    m_jobRunning = false;
    m_jobEnded.notify_all();
    return false;
  };
  if (!IsProjectReadable(project))
    return refuse("the project is not open");
  if (dynamic_cast<ProjectIO::ProjectImplReadOnly*>(project.GetImpl()))
    return refuse("this kind of project cannot be read block by block");
  if (ProjectIO::DataTypeAndChannelToRasterType(project.GetDataType(), project.GetChannelCount()) ==
      Raster::DataType(-1))
    return refuse("the data type of this project cannot be exported");

  Job job;
  // The source's own size: the pyramid's padding beyond it holds no data.
  job.dims = project.GetSourceDimensionsInUnitVoxels();
  job.channels = int(project.GetChannelCount());
  job.folder = folder;
  job.name = FileNamePart(project.GetProjectName());
  std::string error;
  if (exportMask) {
    job.reader = ReaderFor(project);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maskReader = job.reader;
    m_readerProject = project.GetPathToVxgFile();
  }
  if ((exportMask && !MakeFolder(folder + "Mask", error)) || !MakeFolder(folder + "Image", error))
    return refuse(error);
  // Moved last, since the checks and the job's fields above still read from it.
  job.project = std::move(project);
  m_shouldCancel.store(false);

  const std::string title = exportMask ? "Exporting Image and Mask Data" : "Exporting Image Data";
  // Posted before the task is added, so the opening is queued ahead of the job's first update.
  PostToRoom([title](RoomManager& room) { room.OpenProgressBar(title); });
  // Ends the export also when the pool drops the task unrun (it is stopping).
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // A shared pointer runs its deleter even when it holds null, here once the last copy dies with
  // the task. If the task did run, the deleter leaves the extractor alone, which may be gone by
  // then.
  auto dropped = std::shared_ptr<void>(nullptr, [this, ran](void*) {
    if (!ran->load()) EndJob(Cancelled);
  });
  TaskManager::GetInstance()->AddTask(
      new TaskManager::Task([this, job = std::move(job), ran, dropped](std::function<void()>&) {
        ran->store(true);
        RunJob(job);
      }));
  return true;
}

void MaskOctreeRasterExtractor::EndJob(ExportStatus end) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_jobRunning) return;
  // The status last: whoever sees the export end finds its last posts queued.
  PostToRoom([](RoomManager& room) { room.CloseProgressBar(); });
  m_status.store(end);
  m_jobRunning = false;
  // Notified with the mutex held: the destructor cannot return from its wait, and destroy the
  // condition variable, before this call is over.
  m_jobEnded.notify_all();
}

void MaskOctreeRasterExtractor::RunJob(const Job& job) {
  const glm::ivec3 dims = job.dims;
  const float d = float(dims.z);
  ProjectIO::Project project = job.project;
  const int level = project.GetPyramidHeight();
  ExportStatus end = Finished;
  const glm::ivec3 b = project.GetBlockSize();
  // Quadtrees divide z never: slices past the first block depth stay empty.
  glm::vec3 extent = glm::vec3(b) * float(1 << level);
  // With blocks of 64 and level 3 the extent is 512 on each axis; for a tree with K = 4 its z is
  // only 64.
  if (project.GetTreeK() == 4) extent.z = float(b.z);
  const Raster::DataType type = ProjectIO::DataTypeAndChannelToRasterType(project.GetDataType(), job.channels);
  // An exception must still reach EndJob below, or the slot would stay claimed and the destructor
  // would wait forever.
  try {
    if (job.reader) {
      MaskSlab slab(*job.reader, b);
      for (int z = 0; float(z) < d && end == Finished; ++z) {
        // Reading the request also clears it, so it ends one export and does not linger for the
        // next.
        if (m_shouldCancel.exchange(false)) {
          end = Cancelled;
          break;
        }
        Raster slice = Raster::ConstructEmpty(Raster::R16, glm::ivec3(dims.x, dims.y, 1));
        slab.Read(level, z, extent, slice);
        const std::string path = SliceName(job.folder, "Mask", job.name, 0, z);
        if (!WriteSlice(slice, 1, path)) {
          Fail("the slice " + path + " could not be written");
          end = Failed;
          break;
        }
        const float p = float(z) / d * 0.5f;
        PostToRoom([p](RoomManager& room) { room.UpdateProgressBar(p); });
      }
    }
    for (int z = 0; float(z) < d && end == Finished; ++z) {
      if (m_shouldCancel.exchange(false)) {
        end = Cancelled;
        break;
      }
      // As GetCustomBlock, but a block that exists and cannot be read fails
      // the export instead of leaving zeros.
      const glm::vec3 position(0.0f, 0.0f, float(z));
      Raster slice = Raster::ConstructEmpty(type, glm::ivec3(dims.x, dims.y, 1));
      // Counts the voxels actually delivered, to tell an incomplete slice from one that is truly
      // zero.
      uint64_t covered = 0;
      ForEachBlockInRegion(project, 0, level, position, glm::vec3(float(dims.x), float(dims.y), 1.0f), true,
                           [&](const PositionedBlock& block, const Raster& part) {
                             // A block that starts above the slice has a negative z here, such as
                             // 64 - 70 = -6, which is clamped to the single layer 0.
                             slice.Place(part, glm::ivec3(glm::max(glm::vec3(0.0f), block.offset - position)));
                             const glm::ivec3 s = part.GetSize();
                             covered += uint64_t(s.x) * uint64_t(s.y) * uint64_t(s.z);
                             return true;
                           });
      // A 100 x 80 slice must have received 8000 voxels. Past the extent no blocks exist, so
      // nothing is demanded there.
      if (float(z) < extent.z && covered != uint64_t(dims.x) * uint64_t(dims.y)) {
        Fail("slice " + std::to_string(z) + " of the project could not be read");
        end = Failed;
        break;
      }
      const std::string path = SliceName(job.folder, "Image", job.name, 1, z);
      if (!WriteSlice(slice, job.channels, path)) {
        Fail("the slice " + path + " could not be written");
        end = Failed;
        break;
      }
      // With masks the image pass fills the second half of the bar: slice 50 of 100 shows 0.75,
      // and 0.5 without masks.
      const float p = job.reader ? (float(z) / d + 1.0f) * 0.5f : float(z) / d;
      PostToRoom([p](RoomManager& room) { room.UpdateProgressBar(p); });
    }
  } catch (const std::exception& e) {
    Fail(e.what());
    end = Failed;
  }
  EndJob(end);
}

Raster MaskOctreeRasterExtractor::GetCustomBlock(ProjectIO::Project project, int timepoint, int level,
                                                 glm::vec3 offset, glm::vec3 size) {
  std::shared_ptr<MaskOctreeReader> reader;
  if (!project.IsBound()) return Raster::ConstructEmpty(Raster::R16, glm::ivec3(size));
  const std::filesystem::path vxg = project.GetPathToVxgFile();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The pointer is copied under the lock and used after it, so a long read does not hold up
    // other callers.
    if (m_maskReader && m_readerProject == vxg) reader = m_maskReader;
  }
  if (!reader) {
    reader = ReaderFor(project);
    std::lock_guard<std::mutex> lock(m_mutex);
    // A reader made here must not displace the one a running export has published.
    if (!m_jobRunning) {
      m_maskReader = reader;
      m_readerProject = vxg;
    }
  }
  Raster result = reader->GetCustomBlock(timepoint, level, offset, size);
  // An invalid result becomes zeros of the requested size, with negative sizes cut to 0.
  return result.Valid() ? result : Raster::ConstructEmpty(Raster::R16, glm::max(glm::ivec3(size), glm::ivec3(0)));
}
