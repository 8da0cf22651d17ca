#include "qxframework/qxshader/resourcefiles.h"

#include <dlfcn.h>

#include "qxframework/qxfilesystem/diskfile.h"

namespace QX {

std::string JoinResourcePath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  const char last = directory.back();
  if (last == '/' || last == '\\') return directory + name;
  return directory + "/" + name;
}

FileHandle OpenResourceFile(const std::string& path) {
  // Plain files relative to the working folder until the resource file system
  // (archives, then search folders) is available.
  return FileHandle(new StdioFile(path, IFile::FILE_READ), path);
}

namespace {

using GetCurrentContext = void* (*)();

// The entry point of a window-system library that is already loaded (by the
// GL loader or the host); never loads one.
GetCurrentContext FindLoaded(const char* const* libraries, const char* symbol) {
  for (const char* const* library = libraries; *library; ++library) {
    void* handle = dlopen(*library, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) continue;
    auto function = reinterpret_cast<GetCurrentContext>(dlsym(handle, symbol));
    dlclose(handle);
    if (function) return function;
  }
  return nullptr;
}

}  // namespace

bool IsGLContextCurrent() {
  static const char* const kEgl[] = {"libEGL.so.1", "libEGL.so", nullptr};
  static const char* const kGlx[] = {"libGLX.so.0", "libGL.so.1", "libGL.so", nullptr};
  static GetCurrentContext egl = nullptr;
  static GetCurrentContext glx = nullptr;
  if (!egl) egl = FindLoaded(kEgl, "eglGetCurrentContext");
  if (!glx) glx = FindLoaded(kGlx, "glXGetCurrentContext");
  return (egl && egl()) || (glx && glx());
}

}  // namespace QX
