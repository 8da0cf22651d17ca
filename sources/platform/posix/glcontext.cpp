#include "platform/glcontext.h"

#include <dlfcn.h>

namespace Platform {

namespace {

// Asks a GL library that is loaded already (GLFW and the GL loader open them
// privately); a library that is not loaded has no current context either.
bool AskLoadedLibrary(const char* library, const char* query) {
  void* handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) return false;
  using GetContext = void* (*)();
  const auto getContext = reinterpret_cast<GetContext>(dlsym(handle, query));
  const bool current = getContext && getContext();
  dlclose(handle);
  return current;
}

}  // namespace

bool HasCurrentGLContext() {
  return AskLoadedLibrary("libEGL.so.1", "eglGetCurrentContext") ||
         AskLoadedLibrary("libGLX.so.0", "glXGetCurrentContext") ||
         AskLoadedLibrary("libGL.so.1", "glXGetCurrentContext");
}

}  // namespace Platform
