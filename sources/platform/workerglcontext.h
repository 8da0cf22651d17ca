// A GL context for worker threads that shares its objects (buffers, textures,
// sync objects) with the frame thread's context, so that a worker can create
// and fill buffers that frames then draw. An EGL context (the headless one,
// or a window's made through EGL) gets an EGL context of the same display,
// current without a surface; a GLFW window's context gets a hidden 1 x 1
// window sharing with it. Where none can be made there is none, and callers
// keep their GL work on the frame thread.
//
// Threads: ForCurrentContext and ForgetCurrentContext on the frame thread,
// its context current. A Scope on any thread without a context of its own,
// one thread at a time (a scope waits for the one before it to end). The last
// reference goes on the frame thread: a GLFW window is destroyed there.
#pragma once

#include <memory>
#include <mutex>

namespace Platform {

class WorkerGLContext {
 public:
  // The worker context of the context current on the calling thread, made on
  // the first call and kept for the later ones; null when no context is
  // current or none could be made (logged once per context).
  static std::shared_ptr<WorkerGLContext> ForCurrentContext();
  // Drops the kept worker context of the current context, as a session ends
  // (a later context may get the same handle). Holders keep theirs.
  static void ForgetCurrentContext();

  ~WorkerGLContext();
  WorkerGLContext(const WorkerGLContext&) = delete;
  WorkerGLContext& operator=(const WorkerGLContext&) = delete;

  // The context current on the calling thread for the scope's life; false,
  // with nothing current, when the thread has a context already or making
  // it current failed.
  class Scope {
   public:
    explicit Scope(WorkerGLContext& context);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    explicit operator bool() const { return m_current; }
    // Waits (bounded) until every command of the scope so far is done: what
    // it wrote is then seen by the frame thread's context once that binds
    // the objects. False when they did not end in time.
    bool Finish();

   private:
    WorkerGLContext& m_context;
    std::unique_lock<std::mutex> m_lock;
    bool m_current = false;
  };

  struct Handles;

 private:
  explicit WorkerGLContext(std::unique_ptr<Handles> handles);
  bool MakeCurrent();
  void Release();

  std::unique_ptr<Handles> m_handles;
  std::mutex m_mutex;  // held by the scope that has the context current
};

}  // namespace Platform
