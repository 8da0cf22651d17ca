// WebUtils::ResponseBody: the growable in-memory stream a response's body is
// received into.
//
// It reads like MemoryFileAppenable, and adds what large downloads need: the
// announced body length can be reserved in one step, and large buffers ask
// the system for huge pages, so a gigabyte body does not pay a page fault for
// every 4 KiB. A large reservation is faulted in by a helper thread while the
// bytes arrive, so the kernel's zeroing of fresh pages overlaps the transfer.
// One thread at a time, like every stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

#include "qxframework/qxfilesystem/memoryfile.h"

namespace WebUtils {

class ResponseBody : public QX::MemoryStreamBase {
 public:
  ResponseBody();
  ~ResponseBody() override;

  const char* GetPointerConst() const override { return m_data; }
  char* GetPointer() override { return m_data; }
  using QX::MemoryStreamBase::Write;
  // Writes at the position, growing the buffer; bytes between an old end and a
  // position past it read as zero. False (nothing changed) when it cannot grow.
  bool Write(const char* data, size_t count) override;
  // Makes room for `size` bytes; a hint, false when the memory is not there.
  bool Reserve(size_t size);
  size_t GetCapacity() const { return m_capacity; }

 private:
  bool Grow(size_t capacity);
  void StopPrefault();

  size_t m_capacity = 0;
  std::thread m_prefault;
  std::atomic<bool> m_stopPrefault{false};
};

}  // namespace WebUtils
