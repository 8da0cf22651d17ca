#include "platform/workerglcontext.h"

#include <dlfcn.h>
#include <epoxy/egl.h>
#include <epoxy/gl.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/glcontext.h"
#include "qxframework/qxassert.h"

namespace Platform {

struct WorkerGLContext::Handles {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  GLFWwindow* window = nullptr;
};

namespace {

// A worker's wait for its commands; llvmpipe's end at once.
constexpr GLuint64 kFinishWaitNs = 2000000000;

// Whether an EGL context is current, without loading EGL when the process
// has not (a GLX window never does).
bool EglContextCurrent() {
  void* handle = dlopen("libEGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  // Current contexts are per client API; ours are OpenGL ones.
  eglBindAPI(EGL_OPENGL_API);
  return eglGetCurrentContext() != EGL_NO_CONTEXT;
}

std::unique_ptr<WorkerGLContext::Handles> ShareEgl() {
  EGLDisplay display = eglGetCurrentDisplay();
  EGLContext main = eglGetCurrentContext();
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  if (!extensions || !std::strstr(extensions, "EGL_KHR_surfaceless_context")) {
    LOG_WITH_POSITION(LOG_INFO, "No worker GL context: the EGL display has no surfaceless contexts");
    return nullptr;
  }
  // The same configuration as the frame thread's context (none for the headless one).
  EGLint configId = 0;
  eglQueryContext(display, main, EGL_CONFIG_ID, &configId);
  EGLConfig config = EGL_NO_CONFIG_KHR;
  if (configId != 0) {
    const EGLint wanted[] = {EGL_CONFIG_ID, configId, EGL_NONE};
    EGLint found = 0;
    if (!eglChooseConfig(display, wanted, &config, 1, &found) || found != 1) config = EGL_NO_CONFIG_KHR;
  }
  GLint major = 0, minor = 0, profile = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  if (major * 10 + minor >= 32) glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  std::vector<EGLint> attributes;
  if (major > 0)
    attributes.insert(attributes.end(), {EGL_CONTEXT_MAJOR_VERSION, major, EGL_CONTEXT_MINOR_VERSION, minor});
  if (profile & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT) {
    attributes.insert(attributes.end(),
                      {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT});
  } else if (profile & GL_CONTEXT_CORE_PROFILE_BIT) {
    attributes.insert(attributes.end(),
                      {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT});
  }
  attributes.push_back(EGL_NONE);
  EGLContext context = eglCreateContext(display, config, main, attributes.data());
  if (context == EGL_NO_CONTEXT) {
    LOG_WITH_POSITION(LOG_INFO, "No worker GL context: eglCreateContext sharing the frame's context failed");
    return nullptr;
  }
  auto handles = std::make_unique<WorkerGLContext::Handles>();
  handles->display = display;
  handles->context = context;
  return handles;
}

std::unique_ptr<WorkerGLContext::Handles> ShareGlfw() {
  // Asked only with a GLX context current: GLFW made it, so it is initialised.
  GLFWwindow* main = glfwGetCurrentContext();
  if (!main) {
    LOG_WITH_POSITION(LOG_INFO, "No worker GL context: the current context is not a GLFW window's");
    return nullptr;
  }
  // The frame's window hints stand (its context's version and profile);
  // GLFW makes the frame's context current again after creating this one.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(1, 1, "", nullptr, main);
  if (!window) {
    LOG_WITH_POSITION(LOG_INFO, "No worker GL context: no hidden window sharing the frame's context");
    return nullptr;
  }
  auto handles = std::make_unique<WorkerGLContext::Handles>();
  handles->window = window;
  return handles;
}

struct Kept {
  void* main = nullptr;
  std::shared_ptr<WorkerGLContext> worker;  // null: none could be made
};

std::mutex& KeptMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Kept>& KeptContexts() {
  // Never destroyed: at exit the window system may be gone already.
  static auto* kept = new std::vector<Kept>();
  return *kept;
}

}  // namespace

std::shared_ptr<WorkerGLContext> WorkerGLContext::ForCurrentContext() {
  void* main = CurrentGLContext();
  if (!main) return nullptr;
  std::lock_guard<std::mutex> lock(KeptMutex());
  for (const Kept& kept : KeptContexts()) {
    if (kept.main == main) return kept.worker;
  }
  std::unique_ptr<Handles> handles = EglContextCurrent() ? ShareEgl() : ShareGlfw();
  std::shared_ptr<WorkerGLContext> worker;
  if (handles) worker.reset(new WorkerGLContext(std::move(handles)));
  KeptContexts().push_back({main, worker});
  return worker;
}

void WorkerGLContext::ForgetCurrentContext() {
  void* main = CurrentGLContext();
  if (!main) return;
  std::vector<Kept> dropped;
  {
    std::lock_guard<std::mutex> lock(KeptMutex());
    std::vector<Kept>& kept = KeptContexts();
    for (auto it = kept.begin(); it != kept.end();) {
      if (it->main == main) {
        dropped.push_back(std::move(*it));
        it = kept.erase(it);
      } else {
        ++it;
      }
    }
  }
}

WorkerGLContext::WorkerGLContext(std::unique_ptr<Handles> handles) : m_handles(std::move(handles)) {}

WorkerGLContext::~WorkerGLContext() {
  if (m_handles->window) glfwDestroyWindow(m_handles->window);
  if (m_handles->context != EGL_NO_CONTEXT) eglDestroyContext(m_handles->display, m_handles->context);
}

bool WorkerGLContext::MakeCurrent() {
  if (m_handles->window) {
    glfwMakeContextCurrent(m_handles->window);
    return glfwGetCurrentContext() == m_handles->window;
  }
  // The thread's client API decides which of its contexts counts as current.
  return eglBindAPI(EGL_OPENGL_API) &&
         eglMakeCurrent(m_handles->display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_handles->context);
}

void WorkerGLContext::Release() {
  if (m_handles->window) {
    glfwMakeContextCurrent(nullptr);
  } else {
    eglMakeCurrent(m_handles->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
}

WorkerGLContext::Scope::Scope(WorkerGLContext& context) : m_context(context) {
  // A thread's own context is not taken from it.
  if (HasCurrentGLContext()) return;
  m_lock = std::unique_lock<std::mutex>(context.m_mutex);
  m_current = context.MakeCurrent();
  if (!m_current) {
    LOG_WITH_POSITION(LOG_WARNING, "The worker GL context could not be made current");
    m_lock.unlock();
  }
}

WorkerGLContext::Scope::~Scope() {
  if (m_current) m_context.Release();
}

bool WorkerGLContext::Scope::Finish() {
  if (!m_current) return false;
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  if (!fence) return false;
  const GLenum state = glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, kFinishWaitNs);
  glDeleteSync(fence);
  return state == GL_ALREADY_SIGNALED || state == GL_CONDITION_SATISFIED;
}

}  // namespace Platform
