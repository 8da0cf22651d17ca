/*
 * Sets up one OpenGL 4.5 compatibility context on a surfaceless EGL display and makes it current,
 * or releases it, without a window. Both public functions go through Shared(), whose first call
 * runs the whole EGL setup. If a step fails, the context stays empty and the stored error text is
 * what later callers get. EGL lets a context be current on only one thread at a time, so one
 * thread has to release it before another can take it.
 */
#include "platform/headlessgl.h"

#include <epoxy/egl.h>

#include <mutex>

namespace Platform {

namespace {

struct HeadlessContext {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  std::string error;
};

// The setup is tried only once: a failed step returns normally from the lambda, so call_once
// counts it as done and never retries.
HeadlessContext& Shared() {
  static HeadlessContext shared;
  static std::once_flag once;
  std::call_once(once, [] {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) {
      shared.error = "eglGetPlatformDisplayEXT is missing";
      return;
    }
    EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
      shared.error = "no surfaceless EGL display";
      return;
    }
    // eglCreateContext makes a context for the API bound at that moment, which is OpenGL ES by
    // default.
    if (!eglBindAPI(EGL_OPENGL_API)) {
      shared.error = "eglBindAPI(EGL_OPENGL_API) failed";
      return;
    }
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4,
                                 EGL_CONTEXT_MINOR_VERSION, 5,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                 EGL_NONE};
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) {
      shared.error = "eglCreateContext for OpenGL 4.5 compatibility failed";
      return;
    }
    // Stored only after every step has succeeded, so a context other than EGL_NO_CONTEXT implies a
    // usable display.
    shared.display = display;
    shared.context = context;
  });
  return shared;
}

}  // namespace

bool MakeHeadlessGLContextCurrent(std::string* why) {
  HeadlessContext& shared = Shared();
  if (shared.context == EGL_NO_CONTEXT) {
    if (why) *why = shared.error;
    return false;
  }
  if (eglGetCurrentContext() == shared.context) return true;
  if (!eglMakeCurrent(shared.display, EGL_NO_SURFACE, EGL_NO_SURFACE, shared.context)) {
    if (why) *why = "eglMakeCurrent failed";
    return false;
  }
  return true;
}

void ReleaseHeadlessGLContext() {
  HeadlessContext& shared = Shared();
  if (shared.context != EGL_NO_CONTEXT && eglGetCurrentContext() == shared.context) {
    eglMakeCurrent(shared.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
}

}  // namespace Platform
