// Thin helpers over the operating system and the OpenGL context that many
// subsystems share. They keep no state apart from the cached extension list.
// GL functions run on the thread that owns the current context.
#pragma once

#include <cstdint>
#include <string>

#include "platform/memorystatus.h"

// Figures in the order hosts know them: memory load (percent), total and
// available physical memory, total and available page file, total and
// available virtual address space, available extended virtual memory (bytes).
using SystemMemoryStatus = Platform::MemoryStatus;

SystemMemoryStatus GetSystemMemoryStatus();
// Private (committed) bytes of this process.
uint64_t GetProcessMemoryUsage();
// The process's current folder; empty when it cannot be read.
std::string GetCurrentWorkingDirectory();

// A modal open or save dialog, shown on the calling thread.
class FileDialog {
 public:
  // filter: description and pattern pairs, each ended by "|", e.g.
  // "Project file (*.json)|*.json|".
  void Show(const char* filter, bool save);

  const std::string& GetPath() const { return m_path; }
  bool IsChosen() const { return m_chosen; }

 private:
  std::string m_path;
  bool m_chosen = false;
};

// Asks for a project file; on a choice stores it in path and returns true.
bool OpenProjectFileDialog(std::string& path);

// Whether the current OpenGL context offers the extension. The list is read
// once per process, on the first call, which needs a current context.
bool CheckExtension(const char* name);
bool HasGeometryShaders();
bool HasSPIRV();
bool HasShader4();

// Text attribute of the console: first holds the foreground (bits 0-3) and
// background (bits 4-7) colours, second lands in the high byte.
void SetConsoleColor(int first, int second);

namespace QX {

// Drains the pending OpenGL errors, logging each by name when log is set;
// returns whether there was any.
bool CheckGLError(bool log);

}  // namespace QX
