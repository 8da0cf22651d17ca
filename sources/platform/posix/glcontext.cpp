#include "platform/glcontext.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace Platform {

namespace {

using GetContext = void* (*)();

// How many objects the process has loaded so far; 0 when the loader cannot
// tell.
unsigned long long LoadCount() {
  unsigned long long adds = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t size, void* data) {
        if (size >= offsetof(dl_phdr_info, dlpi_adds) + sizeof(info->dlpi_adds))
          *static_cast<unsigned long long*>(data) = info->dlpi_adds;
        return 1;
      },
      &adds);
  return adds;
}

// The "current context" entry point of a window-system library, found only
// once that library is loaded (GLFW and the GL loader open them privately;
// this never loads one). Once found, the library is held open so the entry
// point stays valid when GLFW closes its own handle. While none is loaded,
// the libraries are asked again only after the process loaded something new:
// asking the loader is slow (it searches its cache and maps files), and GL
// objects ask once each when they are freed.
class EntryPoint {
 public:
  EntryPoint(const char* const* libraries, const char* symbol) : m_libraries(libraries), m_symbol(symbol) {}

  GetContext Get() {
    if (GetContext found = m_function.load(std::memory_order_acquire)) return found;
    const unsigned long long loads = LoadCount();
    if (loads != 0 && loads == m_missedAt.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (GetContext found = m_function.load(std::memory_order_relaxed)) return found;
    for (const char* const* library = m_libraries; *library; ++library) {
      void* handle = dlopen(*library, RTLD_LAZY | RTLD_NOLOAD);
      if (!handle) continue;
      if (auto function = reinterpret_cast<GetContext>(dlsym(handle, m_symbol))) {
        m_function.store(function, std::memory_order_release);
        return function;
      }
      dlclose(handle);
    }
    m_missedAt.store(loads, std::memory_order_release);
    return nullptr;
  }

 private:
  const char* const* m_libraries;
  const char* m_symbol;
  std::mutex m_mutex;
  std::atomic<GetContext> m_function{nullptr};
  std::atomic<unsigned long long> m_missedAt{0};
};

constexpr const char* kEgl[] = {"libEGL.so.1", "libEGL.so", nullptr};
constexpr const char* kGlx[] = {"libGLX.so.0", "libGL.so.1", "libGL.so", nullptr};

}  // namespace

void* CurrentGLContext() {
  static EntryPoint egl(kEgl, "eglGetCurrentContext");
  static EntryPoint glx(kGlx, "glXGetCurrentContext");
  const GetContext eglContext = egl.Get();
  if (void* context = eglContext ? eglContext() : nullptr) return context;
  const GetContext glxContext = glx.Get();
  return glxContext ? glxContext() : nullptr;
}

bool HasCurrentGLContext() { return CurrentGLContext() != nullptr; }

}  // namespace Platform
