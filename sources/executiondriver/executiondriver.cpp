/*
 * Holds the window, the OpenGL context and the application, and drives its frames. In manual mode
 * the caller's thread runs _Initialize and _Update; in async mode a worker runs both through
 * m_task, because a context must be current on the thread that draws. Other threads reach the
 * worker through flags and two mutex-guarded conditions, and through a window state that _Update
 * applies. Stopping wakes the waiters and joins the worker before the destructor releases the
 * window and GLFW.
 */
#include "executiondriver/executiondriver.h"

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>

#include "configsettings/configmanager.h"
#include "configsettings/crashdump.h"
#include "core/core.h"
#include "executiondriver/monitordensity.h"
#include "executiondriver/splashscreen.h"
#include "executiondriver/windowcallbacks.h"
#include "menustates/menustatemachine.h"
#include "platform/console.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "profiler/profiler.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/platformutils.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

// What a frame that draws nothing waits, so that a hidden window keeps the
// application updating at a little under a hundred frames a second.
constexpr auto kIdleFrame = std::chrono::milliseconds(10);

constexpr int kIconResource = 101;

// Wakes every waiter of the condition after the state it waits for changed:
// taking the mutex first means no waiter can be between its check and its wait.
void WakeAll(std::mutex& mutex, std::condition_variable& condition) {
  { std::lock_guard<std::mutex> lock(mutex); }
  condition.notify_all();
}

}  // namespace

ExecutionDriver::ExecutionDriver() = default;

ExecutionDriver::~ExecutionDriver() {
  // Detaching also makes the worker unjoinable, so _Terminate below neither joins nor throws; an
  // exception leaving this destructor would end the program.
  if (m_worker.joinable() && std::this_thread::get_id() == m_worker.get_id()) {
    // Destroyed by its own worker: the worker cannot be joined; let it end.
    m_worker.detach();
  }
  // Must come first: a worker on another thread is joined here, before the window and the
  // application it uses are freed.
  _Terminate();
  if (m_crashDump) {
    // The post-mortem function reaches this driver, which is going away.
    CrashDump::AddPostMortem({});
    delete m_crashDump;
    m_crashDump = nullptr;
  }
  // After an async run the window can still exist and goes here. In manual mode _Terminate has
  // released it already, and this second pass finds m_window null.
  ReleaseWindow();
  glfwTerminate();
}

void ExecutionDriver::ReleaseWindow() {
  DropSplash();
  // The profiler's window is the driver's second GLFW window.
  Profiler::GetInstance()->CloseWindow();
  if (m_hasWindow && m_window) {
    // The application's GL objects go while their context still exists.
    if (m_app.IsInitialised()) {
      // The worker gave the context up when it ended, so it has to be made current on the calling
      // thread before the application frees its GL objects.
      glfwMakeContextCurrent(m_window);
      m_app.Free();
    }
    Platform::UnregisterHotKeys(m_window);
    // From here on a window callback finds null instead of a driver that is being torn down.
    glfwSetWindowUserPointer(m_window, nullptr);
    glfwDestroyWindow(m_window);
    m_window = nullptr;
  }
}

int ExecutionDriver::Initialize(bool crashDumps) {
  VXASSERT(m_mode == NotInitialized, "Execution Driver was previously initialized");
  m_mode = Manual;
  return _Initialize(true, crashDumps);
}

int ExecutionDriver::RunAsync(bool console, bool automatic, bool crashDumps) {
  VXASSERT(m_mode == NotInitialized, "Execution Driver was already initialized");
  m_mode = automatic ? AsyncAuto : Async;
  return _RunAsync(console, true, automatic, crashDumps);
}

void ExecutionDriver::Update() {
  VXASSERT(m_mode == Manual, "\"Update\" should not be called if in async mode");
  // Tested again after the assertion, so a call in the wrong mode runs no frame even where the
  // assertion lets execution go on.
  if (m_mode == Manual) _Update();
}

void ExecutionDriver::RequestUpdate() {
  VXASSERT(m_mode == Async || m_mode == AsyncAuto, "Execution Driver is not in async mode");
  _RequestUpdate();
}

void ExecutionDriver::Wait() {
  VXASSERT(m_mode == Async || m_mode == AsyncAuto, "Execution Driver is not in async mode, nothing to wait for");
  _Wait();
}

void ExecutionDriver::Terminate() {
  VXASSERT(m_mode == Async || m_mode == AsyncAuto, "Execution Driver is not in async mode, nothing to terminate");
  _Terminate();
}

// Records the wish and leaves the window alone, so that the GLFW calls stay on the thread that
// runs the frames. Of several such calls before a frame, the last one counts.
void ExecutionDriver::BringForeground() {
  std::lock_guard<std::mutex> lock(m_windowStateMutex);
  m_windowState = GoingToEnterForeground;
}

void ExecutionDriver::BringBackground() {
  std::lock_guard<std::mutex> lock(m_windowStateMutex);
  m_windowState = GoingToEnterBackground;
}

void ExecutionDriver::Close() {
  std::lock_guard<std::mutex> lock(m_windowStateMutex);
  m_windowState = GoingToExit;
}

// Takes m_windowStateMutex, which is not recursive, so it must not be called while that mutex is
// held.
bool ExecutionDriver::StateIs(WindowState state) const {
  std::lock_guard<std::mutex> lock(m_windowStateMutex);
  return m_windowState == state;
}

// Has a lasting effect after start-up, as _Initialize sets "childWindow" to false. _Update reads
// the setting when the user closes the window.
void ExecutionDriver::SetIsChildWindow(bool child) { ConfigManager::SetVariable("childWindow", child); }

void* ExecutionDriver::GetHWND() const { return m_window ? Platform::GetNativeWindowHandle(m_window) : nullptr; }

void ExecutionDriver::LogMemoryReport() {
  const SystemMemoryStatus status = GetSystemMemoryStatus();
  LogMessage(LOG_INFO, "-------------------------- RAM USAGE --------------------------");
  LogMessage(LOG_INFO, "There is\t%" PRIu64 " percent of memory in use.", status.memoryLoad);
  LogMessage(LOG_INFO, "There are %" PRIu64 " total of physical memory.", status.totalPhysical);
  LogMessage(LOG_INFO, "There are %" PRIu64 " free of physical memory.", status.availablePhysical);
  LogMessage(LOG_INFO, "There are %" PRIu64 " total of paging file.", status.totalPageFile);
  LogMessage(LOG_INFO, "There are %" PRIu64 " free of paging file.", status.availablePageFile);
  LogMessage(LOG_INFO, "There are %" PRIu64 " total of virtual memory.", status.totalVirtual);
  LogMessage(LOG_INFO, "There are %" PRIu64 " free of virtual memory.", status.availableVirtual);
  LogMessage(LOG_INFO, "There are %" PRIu64 " free of extended memory.", status.availableExtendedVirtual);
  LogMessage(LOG_INFO, "----------------8<--------------------------8<-----------------");
}

void ExecutionDriver::LogVideoMemoryReport() {
  // Drivers without the query leave the figures at 0.
  GLint dedicated = 0, total = 0, available = 0;
  // GL queries need a current context, so nothing is asked when there is no window.
  if (m_window && CheckExtension("GL_NVX_gpu_memory_info")) {
    glGetIntegerv(0x9047, &dedicated);
    glGetIntegerv(0x9048, &total);
    glGetIntegerv(0x9049, &available);
  }
  LogMessage(LOG_INFO, "-------------------------- VRAM USAGE --------------------------");
  LogMessage(LOG_INFO, "TGPU_MEMORY_INFO_DEDICATED_VIDMEM_NVX\t %d kb.", dedicated);
  LogMessage(LOG_INFO, "GPU_MEMORY_INFO_TOTAL_AVAILABLE_MEMORY_NVX %d Kb", total);
  LogMessage(LOG_INFO, "GPU_MEMORY_INFO_CURRENT_AVAILABLE_VIDMEM_NVX %d Kb", available);
  LogMessage(LOG_INFO, "----------------8<--------------------------8<-----------------");
}

void ExecutionDriver::DropSplash() {
  delete m_splash;
  m_splash = nullptr;
}

// Must run on the thread that will draw, since the context becomes current here. A missing window
// is not fatal: the application still starts, and its frames merely idle. A failure of GLFW or of
// the application returns 1 and leaves m_ready unset.
int ExecutionDriver::_Initialize(bool showSplash, bool crashDumps) {
  // A driver makes one window and one session; running start-up again would
  // leave the first ones behind.
  if (m_window || m_app.IsInitialised()) {
    LOG_WITH_POSITION(LOG_ERROR, "The execution driver was initialized before; a new driver is needed.");
    return 1;
  }
  LogMessage(LOG_INFO, "Working directory: %s", GetCurrentWorkingDirectory().c_str());
  m_app.SetupFileSystem();

  const std::string crashFolder =
      QX::FileSystem::GetAbsolutePath("CrashDumps", QX::Location::Documents).string();
  if (crashDumps && !m_crashDump) {
    m_crashDump = new CrashDump();
    CrashDump::SetPathForSavingCrashDumps(crashFolder);
    CrashDump::SetBuildNumber(m_app.GetBuildNumber(), m_app.GetGitDescribe());
    // Captures this, hence the destructor installs an empty function before the driver goes.
    // std::_Exit ends the process without running static destructors or exit handlers.
    CrashDump::AddPostMortem([this] {
      m_app.Free();
      glfwTerminate();
      std::_Exit(-1);
    });
  }

  LogMemoryReport();

  if (showSplash) {
    m_splash = new SplashScreen();
    m_splash->Show();
  }

  LogMessage(LOG_INFO, "Compiled against GLFW %d.%d.%d", GLFW_VERSION_MAJOR, GLFW_VERSION_MINOR, GLFW_VERSION_REVISION);
  // GLFW allows this before glfwInit, so errors of the initialisation itself are reported too.
  glfwSetErrorCallback(&WindowCallbacks::OnError);
  if (!glfwInit()) {
    LOG_WITH_POSITION(LOG_ERROR, "Failed to initialize GLFW");
    return 1;
  }

  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_DEPTH_BITS, 24);
  glfwWindowHint(GLFW_RED_BITS, 8);
  glfwWindowHint(GLFW_SRGB_CAPABLE, GLFW_TRUE);
  glfwWindowHint(GLFW_GREEN_BITS, 8);
  glfwWindowHint(GLFW_BLUE_BITS, 8);
  glfwWindowHint(GLFW_DOUBLEBUFFER, GLFW_TRUE);
  if (!m_decorated) glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  // The window stays hidden until a frame handles BringForeground, so start-up shows the splash
  // and not an undrawn window.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);

  glm::ivec2 pixels(0, 0), millimetres(0, 0);
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
    if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) pixels = glm::ivec2(mode->width, mode->height);
    glfwGetMonitorPhysicalSize(monitor, &millimetres.x, &millimetres.y);
  }
  const glm::ivec2 ppi = MonitorDensity::PixelsPerInch(pixels.x, pixels.y, millimetres.x, millimetres.y);
  const glm::ivec2 dpi = MonitorDensity::ApplicationDPI(ppi);
  m_app.SetDPI(dpi.x, dpi.y);

  const glm::ivec2 size = MonitorDensity::WindowSize(ppi);
  m_window = glfwCreateWindow(size.x, size.y, "Voxenta", nullptr, nullptr);
  if (!m_window) {
    DropSplash();
    glfwTerminate();
    LOG_WITH_POSITION(LOG_ERROR, "Failed to create window");
    m_hasWindow = false;
  } else {
    // The pointer is set before the callbacks are installed, so the first event already finds its
    // driver.
    glfwSetWindowUserPointer(m_window, this);
    WindowCallbacks::Install(m_window);
    glfwMakeContextCurrent(m_window);
  }

  // epoxy_gl_version needs a current context, so the null test must come first. A version of 0 is
  // logged, and start-up goes on.
  if (!m_window || epoxy_gl_version() == 0) {
    LOG_WITH_POSITION(LOG_ERROR, "failed to initialize OpenGL");
  } else {
    LogMessage(LOG_INFO, "OpenGL %s GLSL: %s", reinterpret_cast<const char*>(glGetString(GL_VERSION)),
               reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION)));
  }
  LogVideoMemoryReport();
  if (m_window) glEnable(GL_FRAMEBUFFER_SRGB);

  if (m_hasWindow) glfwSwapInterval(0);

  m_app.SetHasGlfw(m_hasWindow);
  if (m_app.Init() != 0) return 1;
  if (m_hasWindow) m_app.InjectHWND(GetHWND());
  ConfigManager::SetVariable("childWindow", false);
  // Raised last: after an early return _Update idles instead of touching a half-started
  // application.
  m_ready = true;
  return 0;
}

int ExecutionDriver::_RunAsync(bool console, bool showSplash, bool automatic, bool crashDumps) {
  if (console) CreateConsole();
  // The task is in place before the worker starts: a request left over from
  // an earlier run would otherwise let it run a task that is being replaced.
  m_initialised = false;
  // The first run initialises and later runs make frames, which keeps window, context and drawing
  // on one thread.
  m_task = [this, showSplash, automatic, crashDumps] {
    if (!m_initialised) {
      // Stays 1 if _Initialize throws, so the caller blocked in _RunAsync gets a failure and does
      // not wait on.
      int result = 1;
      try {
        result = _Initialize(showSplash, crashDumps);
      } catch (const std::exception& error) {
        LOG_WITH_POSITION(LOG_ERROR, "Initialisation failed: %s", error.what());
      }
      {
        // Result and flag change under the mutex that the caller holds while testing, so it cannot
        // slip into its wait between the change and the notification.
        std::lock_guard<std::mutex> lock(m_initMutex);
        m_initResult = result;
        m_initialised = true;
      }
      m_initCondition.notify_all();
    } else {
      // An exception that left the thread function would call std::terminate; caught here, it
      // costs one frame.
      try {
        _Update();
      } catch (const std::exception& error) {
        LOG_WITH_POSITION(LOG_ERROR, "A frame failed: %s", error.what());
      }
      if (automatic) RequestUpdate();
    }
    // Tested on the worker after its run, where the context is still current for freeing the
    // application.
    if (StateIs(GoingToExit)) StopOnWorker();
  };
  m_worker = Platform::StartThread("ExecutionDrv", [this] { Worker(); });
  if (!m_worker.joinable()) {
    // Logged; no frame can run, and a later start may try again.
    m_mode = NotInitialized;
    return 1;
  }
  RequestUpdate();

  std::unique_lock<std::mutex> lock(m_initMutex);
  while (true) {
    if (m_initialised) return m_initResult;
    if (m_stop) {
      lock.unlock();
      WakeAll(m_requestMutex, m_idleCondition);
      return 1;
    }
    m_initCondition.wait(lock);
  }
}

void ExecutionDriver::RaiseStop() {
  // Both flags go up before the wake-ups, as a waiter woken earlier would test the old values and
  // sleep again. m_initialised releases a caller still blocked in _RunAsync.
  m_stop = true;
  m_initialised = true;
  WakeAll(m_requestMutex, m_idleCondition);
  WakeAll(m_initMutex, m_initCondition);
  WakeAll(m_requestMutex, m_requestCondition);
}

void ExecutionDriver::StopOnWorker() {
  RaiseStop();
  if (m_app.IsInitialised()) m_app.Free();
  m_ready = false;
  // Puts a fresh application into the same storage; references into the old one are dead
  // afterwards. The thread cannot join itself here, so m_worker stays joinable until _Terminate.
  std::destroy_at(&m_app);
  std::construct_at(&m_app);
}

void ExecutionDriver::Worker() {
  // The loop is a function of its own so that its early return and its breaks both lead to the
  // release of the context below.
  RunWorkerLoop();
  // A context must not stay current on a thread that ends: whoever uses the
  // window next (the destructor) makes it current on its own thread.
  if (m_window && glfwGetCurrentContext() == m_window) glfwMakeContextCurrent(nullptr);
}

void ExecutionDriver::RunWorkerLoop() {
  while (true) {
    if (m_stop) break;
    {
      std::unique_lock<std::mutex> lock(m_requestMutex);
      while (!m_updateRequested) {
        m_idleCondition.notify_all();
        if (m_stop) return;
        m_requestCondition.wait(lock);
      }
      m_busy = true;
    }
    // A stop raised since the last test skips the task. m_busy is then still true, which is why it
    // is cleared once more after the loop.
    if (m_stop) break;
    // Runs without m_requestMutex: in automatic mode the task calls RequestUpdate, which locks
    // that mutex and would deadlock.
    m_task();
    {
      std::lock_guard<std::mutex> lock(m_requestMutex);
      m_busy = false;
    }
    m_idleCondition.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(m_requestMutex);
    m_busy = false;
  }
  m_idleCondition.notify_all();
}

void ExecutionDriver::_RequestUpdate() {
  {
    std::lock_guard<std::mutex> lock(m_requestMutex);
    m_updateRequested = true;
  }
  m_requestCondition.notify_all();
}

void ExecutionDriver::_Wait() {
  // Without a worker nothing would ever end the wait.
  if (!m_worker.joinable()) return;
  std::unique_lock<std::mutex> lock(m_requestMutex);
  while (m_updateRequested || m_busy) {
    if (m_stop) {
      // Unlocked first, because _Terminate takes this mutex again in RaiseStop and joins a worker
      // that may need it to finish.
      lock.unlock();
      _Terminate();
      return;
    }
    m_idleCondition.wait(lock);
  }
}

void ExecutionDriver::_Terminate() {
  const bool manual = m_mode == Manual;
  RaiseStop();
  if (m_worker.joinable()) {
    // A thread that joined itself would wait for ever, so the call is refused with an exception
    // before the join.
    if (std::this_thread::get_id() == m_worker.get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    m_worker.join();
    m_worker = std::thread();
  }
  if (manual) {
    // Nothing else would free this session: a later start would make a
    // second window and a second Core beside the first.
    ReleaseWindow();
    glfwTerminate();
    // Covers a run without a window, where ReleaseWindow does not free the application.
    if (m_app.IsInitialised()) m_app.Free();
    std::destroy_at(&m_app);
    std::construct_at(&m_app);
    m_ready = false;
    m_hasWindow = true;
    // GLFW's clock starts again at 0 with the next glfwInit. A leftover 120.0 against a new 0.5
    // would give a frame time of -119.5 seconds.
    m_lastTime = 0.0;
    std::lock_guard<std::mutex> lock(m_windowStateMutex);
    m_windowState = NotShown;
  }
  // Lowered after the join; any sooner, and the worker could miss the stop.
  m_stop = false;
  m_initialised = false;
  m_mode = NotInitialized;
}

void ExecutionDriver::CreateConsole() { Platform::OpenProcessConsole(); }

void ExecutionDriver::_Update() {
  if (m_splash) DropSplash();
  // Without a window, or after a failed start, a frame has nothing to do.
  if (!m_hasWindow || !m_ready) {
    std::this_thread::sleep_for(kIdleFrame);
    return;
  }
  const double now = glfwGetTime();
  const float dt = static_cast<float>(now - m_lastTime);
  m_lastTime = now;
  // Window callbacks run inside this call, before m_windowStateMutex is taken and in time for this
  // frame's update.
  glfwPollEvents();
  m_app.Update(dt);

  {
    std::lock_guard<std::mutex> lock(m_windowStateMutex);
    if (m_windowState == GoingToEnterForeground) {
      // Open menus are closed before the window shows again.
      if (m_app.IsInitialised()) {
        MenuStateMachine* menus = m_app.GetCore().GetMenuStateMachine();
        while (menus->IsTopMenuOpen()) menus->PopState();
      }
      m_windowState = RunningForeground;
      // The window is shown before it is focused, as GLFW wants it visible for that.
      glfwShowWindow(m_window);
      glfwFocusWindow(m_window);
      Platform::SetWindowIconFromResource(m_window, kIconResource);
      Platform::RegisterHotKey(m_window, kProfilerHotKeyId, Platform::HOTKEY_ALT, GLFW_KEY_P);
    }
    if (glfwWindowShouldClose(m_window) || m_windowState == GoingToEnterBackground) {
      // The close request is used up here; left set, it would hide the window again in the next
      // frame.
      glfwSetWindowShouldClose(m_window, GLFW_FALSE);
      glfwHideWindow(m_window);
      // A close by the user ends the run unless "childWindow" is true, while BringBackground keeps
      // it running either way. In async mode m_task acts on GoingToExit once this frame returns.
      const bool keepRunning =
          m_windowState == GoingToEnterBackground || ConfigManager::GetVariable<bool>("childWindow");
      m_windowState = keepRunning ? RunningBackground : GoingToExit;
    }
  }

  if (HasDrawCycle()) {
    // Both sizes are passed because they differ on scaled displays: a window of 800 by 600 units
    // at scale 2 has 1600 by 1200 pixels.
    QX::ScreenBufferSizes sizes;
    glfwGetFramebufferSize(m_window, &sizes.m_framebufferWidth, &sizes.m_framebufferHeight);
    glfwGetWindowSize(m_window, &sizes.m_windowWidth, &sizes.m_windowHeight);
    m_app.SetScreenViewportSize(sizes);
    m_app.DrawAll();
    glfwSwapBuffers(m_window);
  } else {
    std::this_thread::sleep_for(kIdleFrame);
  }
  // The profiler's window is drawn here, on the one thread that talks to
  // GLFW; the poll above served its events too.
  Profiler* profiler = Profiler::GetInstance();
  if (profiler->IsWindowOpen()) {
    profiler->DrawWindowFrame();
    // Drawing the profiler's window can leave another context current, while the next frame's GL
    // calls belong to the main window.
    glfwMakeContextCurrent(m_window);
  }
}
