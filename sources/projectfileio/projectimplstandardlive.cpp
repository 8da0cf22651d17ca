// The standard back end's accessors for live building: the main header and
// dummy frames. Kept apart from the block write path.
#include <exception>

#include "projectfileio/projectimplstandard.h"
#include "qxframework/qxassert.h"

namespace ProjectIO {

MainHeader ProjectImplStandard::GetMainHeader() {
  std::lock_guard<std::mutex> lock(m_fileMutex);
  MainHeader header = m_mainHeader;
  header.frameCount = m_frameCount.load();
  return header;
}

bool ProjectImplStandard::SetMainHeader(const MainHeader& header) {
  const bool describesTree = header.blockSize != glm::ivec3(0);
  if (describesTree) {
    MainHeader check = header;
    check.frameCount = std::max(1, check.frameCount);  // a live project starts with none
    if (!check.IsSane() || header.frameCount < 0) {
      LOG_WITH_POSITION(LOG_ERROR, "Main header of %s not set: its values are outside what a block file holds.",
                        m_vxgPath.string().c_str());
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> cacheLock(m_cacheMutex);
    std::lock_guard<std::mutex> fileLock(m_fileMutex);
    // Changing the tree under written blocks would make them unreadable.
    if (m_status.load() != PS_INVALID || m_appendPosition > IO_FIRST_RECORD_POSITION || !m_file.Valid()) {
      LOG_WITH_POSITION(LOG_ERROR, "Main header of %s not set: the project already holds blocks.",
                        m_vxgPath.string().c_str());
      return false;
    }
    m_mainHeader = header;
    m_frameCount = header.frameCount;
    m_headerFrameCount = -1;  // not in the file yet
    m_firstHeader = {m_isMaskMode ? IO_MAGIC_INT_MASK : IO_MAGIC_INT, static_cast<int>(IO_VERSION)};
    if (!describesTree) return true;
    m_appendPosition = IO_FIRST_RECORD_POSITION;
    m_index.Reserve(8, header.frameCount, header.pyramidHeight);
    m_index.ResizeCache();
    m_cacheHeap.SetKeys(&m_index.GetStamps());
    m_indexDirty = false;
    m_status = PS_VALID;
  }
  InitMemoryReservation();
  return true;
}

bool ProjectImplStandard::OverwriteProjectHeader() {
  std::lock_guard<std::mutex> lock(m_fileMutex);
  if (!m_file.Valid()) return false;
  bool written = false;
  uint64_t position = 0;
  try {
    position = m_file.Tell();
    MainHeader header = m_mainHeader;
    header.frameCount = m_frameCount.load();
    // The first header too: a created file may still be empty.
    WriteBlockFileHeaders(m_file, header, m_isMaskMode);
    m_file.Flush();
    written = m_file.GetSize() >= IO_FIRST_RECORD_POSITION;
    m_file.Seek(position);
  } catch (const std::exception& error) {
    LogMessage(LOG_ERROR, "%s", error.what());
    written = false;
  }
  if (!written)
    LOG_WITH_POSITION(LOG_ERROR, "Headers of %s could not be rewritten.", m_vxgPath.string().c_str());
  return written;
}

bool ProjectImplStandard::AddDummyTimepoint(int frame) {
  {
    std::lock_guard<std::mutex> cacheLock(m_cacheMutex);
    std::lock_guard<std::mutex> fileLock(m_fileMutex);
    // Only the next frame: a gap would hold frames with no blocks at all.
    if (m_status.load() != PS_VALID || frame < 1 || frame != m_frameCount.load()) {
      LOG_WITH_POSITION(LOG_ERROR, "Dummy time point %d not added to %s (frame count %d).", frame,
                        m_vxgPath.string().c_str(), m_frameCount.load());
      return false;
    }
    m_index.Reserve(8, frame + 1, m_mainHeader.pyramidHeight);
    const int perFrame = m_index.GetNodesPerFrame();
    if (int64_t(frame + 1) * perFrame > m_index.GetSlotCount()) return false;  // growth refused (reported)
    for (int id = 0; id < perFrame; ++id) {
      // A zero offset is reported by the index and copied all the same.
      m_index.SetOffset(frame, id, m_index.GetOffset(frame - 1, id));
    }
    m_frameCount = frame + 1;
    m_mainHeader.frameCount = frame + 1;
    m_indexDirty = true;
  }
  // Index and header together: the frame is on disk whole or not at all.
  return CommitBlocks();
}

}  // namespace ProjectIO
