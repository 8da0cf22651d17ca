// vxApplication: the application of one window. It mounts the data archive
// and reads the build information and the settings (SetupFileSystem), starts
// the session (Init: the HTTP service, the one Core and the objects between
// the window and the session) and releases all of it again (Free).
//
// The execution driver holds one by value and calls, on the thread that owns
// the window's GL context: SetupFileSystem, SetDPI, SetHasGlfw, Init,
// InjectHWND, and at the end the destructor. A host that owns its window
// makes the same calls in the same order with its own GL context current.
// Without a window of its own (SetHasGlfw(false)) Init builds only the
// configuration, the HTTP service, a partial Core and the About-box list, and
// does no GL work.
//
// States: constructed (no Core), initialised (Init ran), freed (Free ran; no
// Core again). Free on an application without a Core only warns, and the
// destructor always calls Free.
//
// Threads: every operation on the thread that owns the GL context; no lock.
#pragma once

#include <string>

#include <glm/vec2.hpp>

#include "qxframework/qxfbo.h"

class AboutJSONParser;
class BitmapTextConsole;
class Core;
namespace QX {
class CameraFreeFlightController;
}

class vxApplication {
 public:
  vxApplication();
  ~vxApplication();
  vxApplication(const vxApplication&) = delete;
  vxApplication& operator=(const vxApplication&) = delete;

  void SetupFileSystem();
  // The monitor's dots per inch; before Init, which hands them to Core.
  void SetDPI(int x, int y) { m_dpi = glm::ivec2(x, y); }
  glm::ivec2 GetDPI() const { return m_dpi; }
  // Whether the application draws into a GLFW window of its own; before Init.
  void SetHasGlfw(bool hasGlfw) { m_hasGlfw = hasGlfw; }
  bool GetHasGlfw() const { return m_hasGlfw; }
  // The start-up sequence; 0.
  int Init();
  // The native window handle, also given to Core; after Init.
  void InjectHWND(void* hwnd);
  void Free();
  // Init has run and Free has not.
  bool IsInitialised() const { return m_core != nullptr; }

  // Valid between Init and Free.
  Core& GetCore() { return *m_core; }
  QX::CameraFreeFlightController* GetCameraController() const { return m_cameraController; }
  AboutJSONParser* GetAboutJSONParser() const { return m_aboutJsonParser; }
  BitmapTextConsole* GetTextConsole() const { return m_textConsole; }
  std::string GetBuildNumber() const { return m_buildNumber; }
  std::string GetGitDescribe() const { return m_gitDescribe; }
  int GetSwapInterval() const { return 1; }

  // The off-screen framebuffers (captures) and the post-processing one.
  const QX::FBO& GetCaptureFBO() const { return m_captureFBO; }
  const QX::FBO& GetCaptureFBOMultisample() const { return m_captureFBOMultisample; }
  const QX::FBO& GetPostProcessFBO() const { return m_postProcessFBO; }

  // The build number for Core: 0 for "local", else the leading decimal
  // integer of the text (0 when it has none or it does not fit an int).
  static int ParseBuildNumber(const std::string& buildNumber);

 private:
  // Reads "buildInfo.txt" from the resources into the two build strings.
  void ReadBuildInfo();

  QX::FBO m_captureFBOMultisample;
  QX::FBO m_captureFBO;
  QX::FBO m_postProcessFBO;
  void* m_hwnd = nullptr;
  QX::CameraFreeFlightController* m_cameraController = nullptr;
  BitmapTextConsole* m_textConsole = nullptr;
  glm::ivec2 m_dpi{0, 0};
  Core* m_core = nullptr;
  bool m_hasGlfw = false;
  // Whether Init found a GL context (and so made GL objects Free must release).
  bool m_hasGL = false;
  AboutJSONParser* m_aboutJsonParser = nullptr;
  std::string m_buildNumber;
  std::string m_gitDescribe;
};

// The library's own build number, for hosts that ask before any application
// exists: always -1.
int GetBuildNumber();
