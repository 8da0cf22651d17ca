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
// Per frame, after polling the window's events: Update (the application
// logic: every session manager advanced in one fixed order, the shared scene
// followed, the room's status lines, the headset back end fed), then
// SetScreenViewportSize and DrawAll (every eye of the live back end through
// the scene pass NonGUIDraw, the head sent to the session, the frame handed
// to the back end, the per-frame geometry cleared, the monitor overlay).
// Both are ordered step lists in vxapplicationupdate.cpp and
// vxapplicationdraw.cpp; a manager's step goes in at its place there.
//
// States: constructed (no Core), initialised (Init ran), freed (Free ran; no
// Core again). Free on an application without a Core only warns, and the
// destructor always calls Free. Update and DrawAll need an initialised
// application with a window (SetHasGlfw(true)).
//
// Threads: every operation on the thread that owns the GL context; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "foundation/voxels/raster.h"
#include "multiplayer/serverinfo.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxscreenbuffersizes.h"

class AboutJSONParser;
class BitmapTextConsole;
class Core;
class MouseManipulator;
class PostProcessFilters;
class Toolchain;
class UsageReporter;
class VersionChecker;
namespace QX {
class Camera;
class CameraFreeFlightController;
class RenderQueue;
class VRWorldTransform;
}

class vxApplication {
 public:
  // Where the monitor view looks and stands after a reset.
  static const glm::vec3 s_defaultCameraDirection;
  static const glm::vec3 s_defaultWorldPosition;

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
  MouseManipulator* GetMouseManipulator() const { return m_mouseManipulator; }
  // The hand controllers' tools; the live headset back end reports to it.
  const std::shared_ptr<Toolchain>& GetToolchain() const { return m_toolchain; }
  UsageReporter* GetUsageReporter() const { return m_usageReporter.get(); }
  VersionChecker* GetVersionChecker() const { return m_versionChecker.get(); }
  // The queue of scene nodes drawn with the camera; it also draws the skybox.
  QX::RenderQueue* GetRenderQueue() const { return m_renderQueue; }
  AboutJSONParser* GetAboutJSONParser() const { return m_aboutJsonParser; }
  BitmapTextConsole* GetTextConsole() const { return m_textConsole; }
  std::string GetBuildNumber() const { return m_buildNumber; }
  std::string GetGitDescribe() const { return m_gitDescribe; }
  int GetSwapInterval() const { return 1; }

  // Renders the scene into an image that never reaches the window: RGB8, or
  // RGBA8 with alpha; rows bottom first, each padded to 4 bytes. A size
  // with a zero side, or larger than the GL can draw, gives an empty image
  // (reported). The GL context must be current (frame thread).
  virtual Raster OffScreenRender(glm::ivec2 size, bool alpha = false, float fov = 60.0f);
  // A stereo pair of equirectangular panoramas, eye 0 below eye 1: 4f x 4f
  // of 360 degrees with f = size.x / 4, or, with "videoCaptureMode" "Stereo
  // for Phone", 2f x 2f of 180 degrees with f = size.x / 2; always RGB8.
  virtual Raster OffScreenRenderStereoVR(glm::ivec2 size, bool alpha = false);
  // Reads the bound 2D texture, which must have the given size (otherwise
  // an empty image, reported) into a new image.
  virtual Raster GrabScreen(glm::ivec2 size, bool alpha = false);
  // Six 512 x 512 views from (0, 0, 1.5) written into the working folder as
  // "xp.tga", "xn.tga", "yp.tga", "yn.tga", "zp.tga" and "zn.tga"
  // (uncompressed 24-bit, bottom row first). Without a room to show, the
  // scene pass draws what the scene holds. A file that cannot be written is
  // reported and left as it was; the camera is not restored.
  void GenerateCubeMap();

  // The off-screen framebuffers (captures) and the post-processing one.
  const QX::FBO& GetCaptureFBO() const { return m_captureFBO; }
  const QX::FBO& GetCaptureFBOMultisample() const { return m_captureFBOMultisample; }
  const QX::FBO& GetPostProcessFBO() const { return m_postProcessFBO; }

  // The application logic of one frame; dt in seconds since the last frame.
  void Update(float dt);
  // Draws one frame into the window (framebuffer 0) and the live back end.
  void DrawAll();
  // The scene pass of one view into the bound framebuffer: the name handed
  // on to the volume drawing, multisampling, a flag without effect,
  // off-screen render, capture render, vertical field of view in degrees.
  void NonGUIDraw(int framebuffer, bool multisampled, bool unused, bool offscreen, bool captureRender, float fov);
  // The full-screen passes (FXAA) over the bound framebuffer's image, when
  // the settings switch one on. The argument has no effect.
  void DrawPostProcessing(bool unused);
  // The overlay drawn over the monitor view only.
  void DrawMonitorOnly();
  // Renders the 2D panels into their own framebuffers, before the eyes.
  void PreDrawGUI();
  void DrawGUI(bool handleMenus, bool displays);
  void DrawDebugGUI();

  // The monitor view of this frame (framebuffer and window size).
  void SetScreenViewportSize(const QX::ScreenBufferSizes& sizes);
  const QX::ScreenBufferSizes& GetScreenViewportSize() const { return m_screenSizes; }
  // The view being drawn: an eye of this frame or an off-screen render.
  void SetVRViewportSize(const QX::ScreenBufferSizes& sizes);
  const QX::ScreenBufferSizes& GetVRViewportSize() const { return m_vrSizes; }
  // The camera's asymmetric frustum from four tangents, and its pixels per
  // radian from the view's framebuffer height.
  void SetFOV(float left, float right, float up, float down);
  // Looks along the direction (or the rotation applied to -Z) from the
  // position: the camera takes the direction, the world placement the
  // heading and the position. A vertical direction keeps the heading.
  void SetCameraTransformation(const glm::vec3& position, const glm::vec3& direction);
  void SetCameraTransformation(const glm::vec3& position, const glm::quat& rotation);
  // Back to the default view, unless a headset shows the scene.
  void ResetCameraTransformation();
  bool GetIsCameraTransformationSet() const { return m_cameraTransformationSet; }

  // Opens a project file, and one attached beside it when attachedPath is
  // not empty, through the volume library and the card manager: a path not
  // yet listed gets an entry named after its file stem (made unique when a
  // different file holds that name). False, with nothing changed, when a
  // path is not a project file; true once the card manager has the card
  // (the projects open in a later frame). fromSession: the session asked
  // for it, so nothing is announced.
  bool OpenProjectByPath(std::string path, std::string attachedPath = "", bool fromSession = false);
  // Closes the main and attached projects and, unless a narration or a
  // presentation plays, resets the view. Nothing without an open project.
  void CloseOpenedProject();
  // Closes an open project (menus back to idle) and shows the project list
  // (the main menu) over the idle state.
  void OpenProjectList();
  // Closes every open menu and opens the help menu.
  void OpenHelpMenu();
  // The session servers of the local network: starts the multiplayer client,
  // asks the network (setting "multiplayerDiscoveryAddress"), waits 300 ms on
  // the caller's thread for the replies and takes them in. Empty when none
  // answered.
  std::vector<ServerInfo> DiscoverLocalServers();

  // Shows the meeting room when hidden and hides it when shown, for
  // everybody in the session.
  void ToggleVisibleRoom();

  // Desktop input, from the window's callbacks or from a host that owns the
  // window, on the frame thread. Keys: the built-in bindings, then the record
  // goes to every receiver of the session's event manager (unless a binding
  // ends it); the other records go there too. Nothing before Init.
  void OnKeyPressed(const QX::BasicEvents::OnKeyEvent& event);
  void OnCharEvent(const QX::BasicEvents::OnCharEvent& event);
  void OnScrollEvent(const QX::BasicEvents::OnScrollEvent& event);
  void OnJoystickMove(const QX::BasicEvents::OnJoystickMoveEvent& event);
  void OnMouseMove(const QX::BasicEvents::OnMouseMoveEvent& event);
  void OnMousePressed(const QX::BasicEvents::OnMouseButtonEvent& event);
  // A system hot key: 100 (Alt+P) opens the profiler window afresh.
  void OnHotKey(int id);
  void OnIconifyEvent(bool iconified) { m_iconified = iconified; }
  // The window came to the foreground.
  void OnShow();
  // The cursor as the GUI sees it: x from -W/H to W/H, y from 1 (top) to -1,
  // both in units of half the window's height.
  glm::vec2 GetNormalizedCursor() const { return m_normalizedCursor; }

  // The window is minimised: frames clear and prepare, then draw no eye.
  void SetIconified(bool iconified) { m_iconified = iconified; }
  bool GetIconified() const { return m_iconified; }

  // Eight lower-case hexadecimal digits of an ARGB colour, in the order red,
  // green, blue, alpha (the text engine's colour mark-up).
  static std::string ColorToHexString(uint32_t argb);
  // How far the narrator capture camera moves towards the narrator's head
  // per captured frame: 1 without smoothing; a frame rate that would divide
  // by zero (0 or less) or a smoothing that is not a number gives 1.
  static float CaptureSmoothingFactor(float cameraSmoothing, int captureFrameRate);
  // Turns the viewer to look along the drone camera's direction and puts
  // the tracked head at its position. A drone or a viewer looking straight
  // up or down keeps the heading; a matrix that is not finite changes
  // nothing (false).
  static bool GuideToDrone(const glm::mat4& drone, QX::VRWorldTransform& world);

  // The pixel density a view of that many rows and vertical field of view
  // gives the level-of-detail choice (a field outside 0..180 degrees counts
  // as 60).
  static float PixelsPerRadian(int rows, float fovDegrees);

  // The build number for Core: 0 for "local", else the leading decimal
  // integer of the text (0 when it has none or it does not fit an int).
  static int ParseBuildNumber(const std::string& buildNumber);

 private:
  // Reads "buildInfo.txt" from the resources into the two build strings.
  void ReadBuildInfo();
  // The start-up intro's camera flight, from the room's camera nodes.
  void AddIntroKeyFrames();
  // Whether key frames are being captured, a narration plays back, or a
  // narration restores its recorded state.
  bool IsCapturing() const;
  bool IsNarrationPlaying() const;
  bool IsNarrationRestoringState() const;
  // A headset shows the scene (the virtual display is used).
  bool UsesVirtualDisplay() const;
  // The room's status lines of the frame before the projects' own.
  void PushStatusLines(int state);
  // The running local server's name and its users, for the monitor overlay.
  void PushLocalServerLines();
  // The main project's update, then the attached project's.
  void UpdateProjects(float dt);
  // Opens or closes projects to match the ones the session shows.
  void FollowSharedProjects();
  // The projects' placements sent to the session or taken from it.
  void ExchangePlacements();
  // The user list of the session: one line per occupied slot.
  void PushUserList();
  // The viewer follows the shared drone camera (demo mode).
  void FollowDroneCamera();
  // The headset back end's tracking mode changed.
  void FollowTrackingMode(int mode);
  // The scene pass's volumes, back to front; skip: first-person capture.
  void DrawVolumes(int framebuffer, bool multisampled, QX::Camera* camera, bool skip);
  // The end-of-frame clears of the per-frame geometry.
  void ClearFrameGeometry();
  // Asks the octree tab of the menus to refresh.
  void SendOctreeTabRefresh();

  QX::FBO m_captureFBOMultisample;
  QX::FBO m_captureFBO;
  // The four-byte pixels a grab reads, kept for the next grab.
  std::vector<unsigned char> m_grabPixels;
  QX::FBO m_postProcessFBO;
  std::unique_ptr<PostProcessFilters> m_postProcessFilters;
  void* m_hwnd = nullptr;
  QX::CameraFreeFlightController* m_cameraController = nullptr;
  MouseManipulator* m_mouseManipulator = nullptr;
  std::shared_ptr<Toolchain> m_toolchain;
  std::unique_ptr<UsageReporter> m_usageReporter;
  std::unique_ptr<VersionChecker> m_versionChecker;
  QX::RenderQueue* m_renderQueue = nullptr;
  BitmapTextConsole* m_textConsole = nullptr;
  glm::ivec2 m_dpi{0, 0};
  Core* m_core = nullptr;
  bool m_hasGlfw = false;
  // Whether Init found a GL context (and so made GL objects Free must release).
  bool m_hasGL = false;
  AboutJSONParser* m_aboutJsonParser = nullptr;
  std::string m_buildNumber;
  std::string m_gitDescribe;

  QX::ScreenBufferSizes m_screenSizes;
  QX::ScreenBufferSizes m_vrSizes;
  bool m_guiCapturedInput = false;
  glm::vec2 m_normalizedCursor{0.0f, 0.0f};
  bool m_iconified = false;
  bool m_cameraTransformationSet = false;
  // DrawAll drew (and cleared) the frame since the last Update.
  bool m_frameDrawn = true;
  int m_lastMultiplayerState = 1;
  int m_lastUserId = -1;
  glm::mat4 m_lastDroneCameraTransform{1.0f};
  // No skybox drawn yet: the first frame refreshes what follows the skybox.
  int m_lastSkyboxId = INT32_MIN;
  glm::vec3 m_smoothedHeadPosition{0.0f};
  glm::mat4 m_smoothedHeadTransform{1.0f};
  // The headset back end's tracking mode seen last, for the whole process.
  static int s_lastTrackingMode;
};

// The library's own build number, for hosts that ask before any application
// exists: always -1.
int GetBuildNumber();
