/*
 * Passes memory, folder, dialog and console requests to the platform layer, and asks OpenGL for
 * its extensions and pending errors. A project file request runs from OpenProjectFileDialog
 * through FileDialog::Show, which splits the filter text before the platform dialog opens and
 * keeps the outcome for the getters. The extension checks share one set of names that the first of
 * them fills.
 */
#include "qxframework/qxcommon/platformutils.h"

#include <epoxy/gl.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/console.h"
#include "platform/filedialog.h"
#include "qxframework/qxassert.h"

SystemMemoryStatus GetSystemMemoryStatus() {
  SystemMemoryStatus status;
  Platform::QueryMemoryStatus(&status);
  return status;
}

uint64_t GetProcessMemoryUsage() {
  return Platform::QueryProcessPrivateBytes();
}

std::string GetCurrentWorkingDirectory() {
  std::error_code error;
  // The error_code overload reports failure instead of throwing, for example when the folder has
  // been deleted.
  const std::filesystem::path folder = std::filesystem::current_path(error);
  return error ? std::string() : folder.string();
}

namespace {

// "Description|pattern|..." into pairs. Like the double-NUL list it stands
// for, the list ends at the first empty entry; a description without a
// pattern is dropped.
std::vector<std::pair<std::string, std::string>> ParseFilter(std::string_view filter) {
  // "Project file (*.json)|*.json|" gives two entries and so one pair; the closing bar leaves
  // start at the end of the text, which stops the loop.
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < filter.size()) {
    size_t end = filter.find('|', start);
    if (end == std::string_view::npos) end = filter.size();
    if (end == start) break;
    entries.emplace_back(filter.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i + 1 < entries.size(); i += 2) pairs.emplace_back(entries[i], entries[i + 1]);
  return pairs;
}

}  // namespace

void FileDialog::Show(const char* filter, bool save) {
  Platform::FileDialogRequest request;
  request.save = save;
  request.title = save ? "Save dialog" : "Open dialog";
  request.filters = ParseFilter(filter ? filter : "");
  request.filterIndex = 1;
  // A save dialog names a new file: only its folder has to exist.
  request.flags = save ? (Platform::FD_PATH_MUST_EXIST | Platform::FD_OVERWRITE_PROMPT)
                       : (Platform::FD_PATH_MUST_EXIST | Platform::FD_FILE_MUST_EXIST);
  std::string path;
  m_chosen = Platform::ShowFileDialog(request, &path);
  // Cancelling also clears the path that an earlier Show left behind.
  m_path = m_chosen ? path : std::string();
}

bool OpenProjectFileDialog(std::string& path) {
  FileDialog dialog;
  dialog.Show("Project file (*.json)|*.json|", false);
  // On cancel the caller's path keeps its old value.
  if (!dialog.IsChosen()) return false;
  path = dialog.GetPath();
  std::printf("Opening file: %s\n", path.c_str());
  return true;
}

namespace {

const std::unordered_set<std::string>& Extensions() {
  static std::unordered_set<std::string> names;
  static std::once_flag once;
  // Concurrent first callers wait here until the set is filled. Nothing changes it afterwards, so
  // lookups need no lock.
  std::call_once(once, [] {
    // Stays 0 if the query fails, which leaves the set empty.
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    LogMessage(LOG_INFO, "Available OpenGL extensions:");
    for (GLint i = 0; i < count; ++i) {
      const GLubyte* name = glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i));
      // glGetStringi returns null on an error, and a std::string must not be built from null.
      if (!name) continue;
      const char* text = reinterpret_cast<const char*>(name);
      names.insert(text);
      LogMessage(LOG_INFO, "\t- %s", text);
    }
  });
  return names;
}

}  // namespace

bool CheckExtension(const char* name) {
  const auto& names = Extensions();
  return name && names.count(name) != 0;
}

bool HasGeometryShaders() {
  return CheckExtension("GL_ARB_geometry_shader4");
}

bool HasSPIRV() {
  return CheckExtension("GL_ARB_gl_spirv") && CheckExtension("GL_ARB_spirv_extensions");
}

bool HasShader4() {
  return CheckExtension("GL_EXT_gpu_shader4");
}

void SetConsoleColor(int first, int second) {
  // For example, first 0x1F and second 1 give 0x011F. Bits above the sixteenth are cut off below.
  const unsigned attribute = (static_cast<unsigned>(second) << 8) | static_cast<unsigned>(first);
  Platform::SetConsoleTextAttribute(static_cast<uint16_t>(attribute & 0xFFFF));
}

namespace QX {

namespace {

const char* GLErrorName(GLenum error) {
  switch (error) {
    case 0x0500: return "GL_INVALID_ENUM";
    case 0x0501: return "GL_INVALID_VALUE";
    case 0x0502: return "GL_INVALID_OPERATION";
    case 0x0503: return "GL_STACK_OVERFLOW";
    case 0x0504: return "GL_STACK_UNDERFLOW";
    case 0x0505: return "GL_OUT_OF_MEMORY";
    case 0x0506: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case 0x0507: return "GL_CONTEXT_LOST";
    default: return "Unknown error";
  }
}

}  // namespace

bool CheckGLError(bool log) {
  // OpenGL can hold several error flags at once and glGetError clears one per call, so the loop
  // runs until none is left, even when nothing is logged.
  bool any = false;
  // A lost context reports GL_CONTEXT_LOST once and then no error, so this ends.
  for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError()) {
    any = true;
    if (log) LogMessage(LOG_GL, "%s", GLErrorName(error));
  }
  return any;
}

}  // namespace QX
