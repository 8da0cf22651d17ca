#include "capture/capturemanager.h"

#include "foundation/voxels/pngwriter.h"
#include "foundation/voxels/tiffwriter.h"
#include "qxframework/qxcommon/stringencoding.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "taskmanager/taskmanager.h"
#include "vxapplication/vxapplication.h"

void CallbackCaptureReceiver::PushFrame(Raster frame) {
  if (m_callback) m_callback(std::move(frame));
  m_done = true;
}

void CaptureManager::DoOffScreenRender(vxApplication* application) {
  // Keep the receiver alive through its callback, which may replace it.
  const std::shared_ptr<CaptureReciever> receiver = m_receiver;
  if (!receiver || !application || receiver->IsDone() || !receiver->IsOffscreen() || !receiver->IsFrameNeeded())
    return;
  Raster frame = application->OffScreenRender(receiver->GetSize(), receiver->IsAlphaNeeded(), receiver->GetFOV());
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

bool WritePngFile(const Raster& raster, const std::string& fileName, QX::Location::Type location, bool background) {
  if (raster.GetSize().z != 1) {
    LOG_WITH_POSITION(LOG_WARNING, "This function is only for images");
    return false;
  }
  const std::string folder = QX::FileSystem::GetAbsolutePath("", location).string();
  const std::string path = QX::FileSystem::GetAbsolutePath(fileName, location).string();
  auto write = [raster, folder, path]() {
    QX::FileSystem::MkDir(folder);
    return WritePngFile(raster, path);
  };
  if (!background) return write();
  TaskManager::GetInstance()->AddTask(new TaskManager::Task([write](std::function<void()>&) { write(); }));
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
