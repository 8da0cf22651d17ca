#include "capture/capturemanager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/pngwriter.h"
#include "foundation/voxels/tiffwriter.h"
#include "qxframework/qxcommon/stringencoding.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "projects/voxelproject/voxelproject.h"
#include "taskmanager/taskmanager.h"
#include "vxapplication/vxapplication.h"

namespace {

// Writes bytes to a file that did not exist, created exclusively; false (and
// no file left behind) when it cannot. errno tells why an open failed.
bool WriteExclusive(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());  // ours: made just now
    errno = saved == 0 ? EIO : saved;
  }
  return ok;
}

// Writes bytes as a new file in folder under name, or under the first free
// "<stem>_<n><extension>"; the path written, or empty.
std::string WriteNewFile(const std::filesystem::path& folder, const std::string& name, const std::string& bytes) {
  const std::filesystem::path plain(name);
  const std::string stem = plain.stem().string();
  const std::string extension = plain.extension().string();
  for (int n = 0; n < 10000; ++n) {
    const std::filesystem::path path = folder / (n == 0 ? name : stem + "_" + std::to_string(n) + extension);
    if (WriteExclusive(path, bytes)) return path.string();
    if (errno != EEXIST) {
      LOG_WITH_POSITION(LOG_ERROR, "The picture %s could not be written: %s.", path.c_str(), std::strerror(errno));
      return std::string();
    }
  }
  LOG_WITH_POSITION(LOG_ERROR, "No free name for the picture %s in %s.", name.c_str(), folder.c_str());
  return std::string();
}

}  // namespace

void CallbackCaptureReceiver::PushFrame(Raster frame) {
  if (m_callback) m_callback(std::move(frame));
  m_done = true;
}

void CaptureManager::DoOffScreenRender(vxApplication* application) {
  // Keep the receiver alive through its callback, which may replace it.
  const std::shared_ptr<CaptureReciever> receiver = m_receiver;
  if (!receiver || !application || receiver->IsDone() || !receiver->IsOffscreen() || !receiver->IsFrameNeeded())
    return;
  receiver->PreRender(m_core);
  Raster frame = application->OffScreenRender(receiver->GetSize(), receiver->IsAlphaNeeded(), receiver->GetFOV());
  receiver->PostRender(m_core);
  if (frame.Valid()) m_lastRaster = frame;
  receiver->PushFrame(std::move(frame));
}

void CaptureManager::Update(float dt) {
  if (!m_receiver) return;
  if (m_receiver->IsDone()) {
    m_receiver.reset();
    return;
  }
  m_receiver->Update(dt);
}

void CallbackCaptureReceiver::ForceHighRes(Core* core, bool force) {
  if (!core || !ConfigManager::GetVariable<bool>("highResCameraCapture")) return;
  if (core->GetCaptureManager() && core->GetCaptureManager()->GetIsThumbnailCapture()) return;
  for (BaseProject* project : {core->GetProject(), core->GetAttachedProject()}) {
    if (VoxelProject* volume = BaseProject::ToVoxelProject(project)) {
      volume->GetOctree()->SetForceHighRes(force);
      volume->GetOctree()->Update();
    }
  }
}

std::string Raster2PNG(const Raster& raster) {
  if (raster.GetSize().z != 1) {
    LOG_WITH_POSITION(LOG_WARNING, "This function is only for images");
    return std::string();
  }
  std::string bytes = EncodePng(raster, true);
  if (bytes.empty()) LOG_WITH_POSITION(LOG_ERROR, "No PNG picture can be made of this raster.");
  return bytes;
}

bool WritePngFile(const Raster& raster, const std::string& fileName, QX::Location::Type location, bool background,
                  PictureWrittenCallback done) {
  if (raster.GetSize().z != 1) {
    LOG_WITH_POSITION(LOG_WARNING, "This function is only for images");
    return false;
  }
  const std::filesystem::path target = QX::FileSystem::GetAbsolutePath(fileName, location);
  const std::filesystem::path folder = target.parent_path();
  const std::string name = target.filename().string();
  auto write = [raster, folder, name]() -> std::string {
    const std::string bytes = Raster2PNG(raster);
    if (bytes.empty()) return std::string();
    if (!QX::FileSystem::MkDirs(folder)) {
      LOG_WITH_POSITION(LOG_ERROR, "The picture folder %s cannot be made.", folder.c_str());
      return std::string();
    }
    return WriteNewFile(folder, name, bytes);
  };
  if (!background) {
    const std::string path = write();
    if (done) done(path);
    return !path.empty();
  }
  auto written = std::make_shared<std::string>();
  TaskManager::GetInstance()->AddTask(new TaskManager::Task(
      [write, written](std::function<void()>&) { *written = write(); },
      [done, written]() {
        if (done) done(*written);
      }));
  return true;
}

bool WriteTiffFile(Raster raster, int channels, const std::string& path, bool async) {
  if (raster.GetSize().z != 1) {
    LOG_WITH_POSITION(LOG_WARNING, "This function is only for images");
    return false;
  }
  if (!raster.Valid()) return false;
  const Raster::DataType type = raster.GetDataType();
  const bool floats = type >= Raster::RF && type <= Raster::RGBAHF;
  auto write = [raster, channels, path, floats]() {
    const glm::ivec3 size = raster.GetSize();
    const int result = WriteTIFFImage(raster.GetScanLinePtr(0, 0), size.x, size.y,
                                      int(Raster::GetBytesPerVoxel(raster.GetDataType())), channels,
                                      StringToWString(path), floats);
    return result == TIFFWriterResult::kWritten;
  };
  if (!async) return write();
  TaskManager::GetInstance()->AddTask(new TaskManager::Task([write](std::function<void()>&) { write(); }));
  return true;
}
