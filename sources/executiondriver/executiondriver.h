// ExecutionDriver: how a host starts and runs the system when the system owns
// its window. It holds the application, creates the one desktop window and
// its OpenGL context through GLFW, prepares the file system, the crash
// handler and the splash screen, initialises the application, and runs frames
// on the caller's thread (Manual: the host calls Update once per frame) or on
// a worker thread of its own (Async and AsyncAuto, started by RunAsync; the
// worker runs frames back to back until the driver stops).
//
// The window is created hidden. Its visibility state (background,
// foreground, exit) is changed by the host from any thread and applied by the
// next frame: BringForeground shows the window and frames start drawing;
// BringBackground or closing the window hides it; closing it with the setting
// "childWindow" false means the host should stop (GoingToExit), and in the
// asynchronous modes the worker then frees the application and stops.
//
// Threads: the thread that initialises runs every frame and owns the window,
// its GL context and the application (the caller of Initialize and Update in
// Manual mode, the worker otherwise). Any thread may call RequestUpdate, Wait,
// Terminate (not the worker), BringForeground, BringBackground, Close and the
// state queries. Misuse of the modes is reported as an assertion and the call
// goes on as described.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "vxapplication/vxapplication.h"

class CrashDump;
class SplashScreen;
struct GLFWwindow;

// The LabVIEW entry point that stops the global driver (labviewfacade.h).
extern "C" __attribute__((visibility("default"))) void LabViewFacade_Terminate();

class ExecutionDriver {
 public:
  enum Mode : int { NotInitialized = 0, Manual = 1, Async = 2, AsyncAuto = 3 };

  enum WindowState : int {
    NotShown = 0,
    RunningBackground = 1,
    GoingToEnterForeground = 2,
    GoingToEnterBackground = 3,
    RunningForeground = 4,
    GoingToExit = 5,
  };

  // The hot key that asks for the profiler window: Alt+P.
  static constexpr int kProfilerHotKeyId = 100;

  ExecutionDriver();
  ~ExecutionDriver();
  ExecutionDriver(const ExecutionDriver&) = delete;
  ExecutionDriver& operator=(const ExecutionDriver&) = delete;

  // Initialises on the calling thread in Manual mode; 0 on success, 1 when
  // GLFW or the application could not be initialised.
  int Initialize(bool crashDumps = true);
  // Starts the worker, which initialises and then runs frames; returns when
  // initialisation has ended (0 success, 1 failure or stopped). The console
  // flag asks for a console for the standard streams (nothing here).
  int RunAsync(bool console, bool automatic, bool crashDumps = true);
  // One frame, in Manual mode only.
  void Update();
  void RequestUpdate();
  // Blocks until the driver stops, then joins the worker.
  void Wait();
  // Stops and joins the worker and returns the driver to NotInitialized.
  // Called on the worker itself it throws std::system_error
  // (resource_deadlock_would_occur) after having asked the worker to stop.
  // A driver in Manual mode also frees its application and destroys its
  // window on the calling thread (its frame thread), so that it can be
  // initialised again.
  void Terminate();

  void BringForeground();
  void BringBackground();
  void Close();
  bool IsGoingToEnterBackground() const { return StateIs(GoingToEnterBackground); }
  bool IsGoingToEnterForeground() const { return StateIs(GoingToEnterForeground); }
  bool IsGoingToExit() const { return StateIs(GoingToExit); }
  bool IsRunningBringBackground() const { return StateIs(RunningBackground); }
  bool IsRunningForeground() const { return StateIs(RunningForeground); }

  // A window with a title bar and border; before initialisation only.
  void SetDecorated() { m_decorated = true; }
  // Removes the window's close callback for a child window, and stores the
  // setting "childWindow": a closed child window keeps running hidden.
  void SetIsChildWindow(bool child);
  void SetCloseToBackground(bool toBackground);

  vxApplication* GetApp() { return &m_app; }
  // The native window handle (the X11 window id); null without a window.
  void* GetHWND() const;
  Mode GetMode() const { return m_mode.load(); }

  static void DoUpdateFinalize() {}

 private:
  friend void ::LabViewFacade_Terminate();

  bool StateIs(WindowState state) const;
  bool HasDrawCycle() const { return StateIs(RunningForeground); }
  int _Initialize(bool showSplash, bool crashDumps);
  int _RunAsync(bool console, bool showSplash, bool automatic, bool crashDumps);
  void _Update();
  void _RequestUpdate();
  void _Wait();
  void _Terminate();
  void Worker();
  void RunWorkerLoop();
  void CreateConsole();
  // Sets the stop flag (and the initialised flag, so nobody waits for an
  // initialisation) and wakes every waiter.
  void RaiseStop();
  // The worker's exit: stops the driver and frees the application on the
  // worker, with the window's GL context current.
  void StopOnWorker();
  void LogMemoryReport();
  void LogVideoMemoryReport();
  // Destroys the splash screen (before GLFW is terminated, which would take
  // its window).
  void DropSplash();
  // Frees the application (its window's context current) and destroys the
  // profiler's and the driver's windows, on the frame thread.
  void ReleaseWindow();

  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_updateRequested{false};
  std::atomic<bool> m_busy{false};
  std::mutex m_requestMutex;
  std::condition_variable m_requestCondition;
  std::condition_variable m_idleCondition;
  std::atomic<bool> m_initialised{false};
  std::condition_variable m_initCondition;
  std::mutex m_initMutex;
  int m_initResult = 0;  // guarded by m_initMutex
  std::thread m_worker;
  std::function<void()> m_task;
  vxApplication m_app;
  SplashScreen* m_splash = nullptr;
  GLFWwindow* m_window = nullptr;
  double m_lastTime = 0.0;
  WindowState m_windowState = NotShown;  // guarded by m_windowStateMutex
  mutable std::mutex m_windowStateMutex;
  CrashDump* m_crashDump = nullptr;
  bool m_decorated = false;
  bool m_hasWindow = true;
  // Initialisation succeeded; frames run only then (frame thread).
  bool m_ready = false;
  // Read by every thread that calls in.
  std::atomic<Mode> m_mode{NotInitialized};
};
