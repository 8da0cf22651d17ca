// RoomManager: the meeting room of the VR scene: the room model with its TV,
// the tables and the instanced chairs, the automatic dimming while a project
// is open, the chair places, the TV's text and pictures and the progress bar
// shown by the host and the HUD.
//
// Room settings come from the shared world state while the session is
// connected or a narration plays or is paused, else from the local members
// and settings. The shared skybox packs the skybox number (remainder modulo
// 8) and the keep-floor-and-TV flag (quotient by 8 non-zero).
//
// Text: every frame the application pushes the status lines it wants shown,
// and Update puts them onto the TV and starts a new collection, so a line
// shows exactly as long as it is pushed anew in every frame. The line storage
// is kept between frames: once the lines of a frame have been seen, later
// frames with the same lines allocate nothing.
//
// Values from peers (chair count, skybox, brightness) are checked: a chair
// count is clamped to kMaxChairs, an unknown skybox counts as skybox 0, a
// brightness outside 0..1 is clamped (NaN ignored), each logged once.
//
// Threads: the frame thread (GL and the host callbacks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <memory>
#include <string>
#include <vector>

#include "foundation/voxels/raster.h"

class Core;
class CSharpCallback;
class ITransformation;
namespace QX {
class FBO;
class RenderQueue;
class SceneNode;
class Shader;
class Texture;
}  // namespace QX

class RoomManager {
 public:
  // A line longer than this many bytes is cut (at a character boundary).
  static constexpr size_t kMaxLineBytes = 1023;
  // Chairs at most (a session has 32 user slots); larger counts are clamped.
  static constexpr int kMaxChairs = 32;
  // Instances every chair part can draw from the start.
  static constexpr int kInitialChairInstances = 12;
  static constexpr int kTVWidth = 640;
  static constexpr int kTVHeight = 420;

  enum TableMode : uint8_t { NoTable = 0, ConferenceTable = 1, RoundTable = 2, TwoChairs = 3 };
  enum RoomLightState : int32_t { Bright = 0, Dimming = 1, Dim = 2, Brightening = 3, Manual = 4 };
  enum DisplayState : int32_t { TextDisplay = 0, PictureDisplay = 1 };

  RoomManager();
  ~RoomManager();
  RoomManager(const RoomManager&) = delete;
  RoomManager& operator=(const RoomManager&) = delete;

  // Loads the room, the tables and the chair (needs a current GL context for
  // the models and the TV; without one the room keeps only its state).
  void Init(Core* core);
  // Lighting, the TV text and the chair layout of this frame.
  void Update(float dt);

  // The room node to draw this frame, or null.
  QX::SceneNode* GetNode();
  // Draws the tables' chairs (highlighted ones first).
  void RenderNodes(QX::RenderQueue& queue);

  // 1: the room is shown, 0: hidden.
  void SetRoomVisibleState(int state);
  int GetRoomVisibleState() const { return m_visible ? 1 : 0; }
  void KeepFloorAndTV(bool keep);
  bool GetKeepTVandFloor() const { return m_keepTVandFloor; }
  void HideWindows(bool hide);

  glm::vec3 GetMinWalkingArea() const { return m_minWalkingArea; }
  glm::vec3 GetMaxWalkingArea() const { return m_maxWalkingArea; }
  // The room model sets the area on loading; a room without one keeps this.
  void SetWalkingArea(const glm::vec3& lo, const glm::vec3& hi) {
    m_minWalkingArea = lo;
    m_maxWalkingArea = hi;
  }

  // Colours the room's surfaces (the TV screens stay white).
  void SetBrightness(float brightness);
  float GetBrightness() const { return m_brightness; }
  int GetLightState() const { return m_lightState; }
  // One step of the lighting: the automatic fades or the manual value.
  // Returns whether the brightness changed (the room is then recoloured by
  // Update).
  bool StepLighting(float dt, bool automatic, bool projectOpen, float manualTarget);

  void SetChairCount(int count);
  int GetChairCount() const { return m_chairCount; }
  void SetTableSeating(uint8_t mode) { m_tableMode = mode; }
  uint8_t GetTableMode() const { return m_tableMode; }
  std::vector<glm::mat4> GetChairTransforms() const { return m_chairTransforms; }
  // The chair matrices of a table mode and count; false for modes that keep
  // the layout unchanged.
  static bool ChairLayout(int mode, int count, std::vector<glm::mat4>& chairs);
  void SetHighlightedChair(bool on, const glm::mat4& chair);
  void SetSelectedChairTransform(const glm::mat4& chair);
  const glm::mat4& GetSelectedChairTransform() const { return m_selectedChair; }
  const std::vector<glm::mat4>& GetHighlightedChairs() const { return m_highlightedChairs; }
  // Seats a project in front of the selected chair, facing it.
  void MoveTransformToFrontOfChair(ITransformation* transformation) const;

  QX::SceneNode* GetTable() const { return m_conferenceTable.get(); }
  QX::SceneNode* GetRoundTable() const { return m_roundTable.get(); }
  QX::SceneNode* GetChair() const { return m_chair.get(); }
  QX::SceneNode* GetRoomNode() const { return m_roomNode.get(); }
  const std::vector<QX::SceneNode*>& GetTVNodes() const { return m_tvNodes; }

  // Appends one printf-style line to the TV's text of this frame (the
  // format is the caller's own; outside text goes in as a "%s" argument).
  void PushTextline(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The lines shown by the last update, in push order, and the TV text made
  // of them: a line break before every line.
  std::vector<std::string> GetDisplayedLines() const;
  size_t GetDisplayedLineCount() const { return m_displayedCount; }
  const std::string& GetDisplayedLine(size_t i) const { return m_displayed[i]; }
  size_t GetPendingLineCount() const { return m_pendingCount; }
  const std::string& GetDisplayedText() const { return m_textLines; }

  // Draws the text into the TV framebuffer and shows it on the TV nodes.
  void UpdateDisplayContent();
  void ClearFrameBuffer();
  // Shows a picture on the TV: R8 as grey, RGB8 and RGBA8 as they are, any
  // other type converted to 8-bit RGB first. keep stores it for
  // DisplaySlideRaster. An empty raster is refused (logged).
  void DisplayRaster(Raster raster, bool keep);
  void DisplaySlideRaster();
  // Shows a texture on the TV as it stands, without copying it (a picture
  // that changes every frame, such as the tablet's whiteboard); topRowFirst:
  // its row 0 is the picture's top. Picture mode, fully lit, as DisplayRaster.
  void DisplayTexture(const std::shared_ptr<QX::Texture>& texture, bool topRowFirst);
  // One frame of a video being rendered, with the progress so far.
  void DisplayOffscreenCapture(Raster raster, float progress);
  void SetDisplayState(int state);
  int GetDisplayState() const { return m_displayState; }
  QX::FBO* GetTVFramebuffer() const { return m_tvFramebuffer.get(); }
  const Raster& GetSlideRaster() const { return m_slideRaster; }

  // The host's progress bar; each does nothing without its callback.
  void OpenProgressBar(const std::string& title);
  void UpdateProgressBar(float fraction);
  void CloseProgressBar();
  bool HasProgressBar() const { return m_progressOpen; }
  void SetProgressBarCallback(CSharpCallback* callback) { m_openCallback = callback; }
  void SetUpdateProgressBarCallback(CSharpCallback* callback) { m_updateCallback = callback; }
  void SetCloseProgressBarCallback(CSharpCallback* callback) { m_closeCallback = callback; }

 private:
  // Whether the room settings come from the world state.
  bool UsesSharedSource() const;
  // The skybox number of the active source (checked), and the shared keep flag.
  int CurrentSkybox() const;
  bool SharedKeepFlag() const;
  // The lighting step from the active source; recolours the room.
  void UpdateLighting(float dt);
  void LayoutChairs();
  void DrawInstanced(const std::vector<glm::mat4>& transforms, bool highlight);
  // Puts the texture (the TV framebuffer's when null) on every screen.
  void ShowOnTV(bool fullyLit, bool setLit, const std::shared_ptr<QX::Texture>& texture = nullptr,
                bool topRowFirst = false);
  void LogOnce(bool& logged, const char* what) const;

  QX::Shader* m_highlightShader = nullptr;
  std::unique_ptr<QX::SceneNode> m_roomNode;
  std::unique_ptr<QX::SceneNode> m_conferenceTable;
  std::unique_ptr<QX::SceneNode> m_roundTable;
  std::unique_ptr<QX::SceneNode> m_chair;
  Core* m_core = nullptr;
  std::vector<QX::SceneNode*> m_tvNodes;
  std::vector<glm::mat4> m_chairTransforms;
  std::vector<glm::mat4> m_highlightedChairs;
  glm::mat4 m_selectedChair{1.0f};
  glm::vec4 m_clearColour{0.0f, 0.0f, 0.0f, 1.0f};
  glm::vec3 m_minWalkingArea{0.0f};
  glm::vec3 m_maxWalkingArea{0.0f};
  bool m_visible = true;
  bool m_keepTVandFloor = false;
  bool m_manualLighting = false;
  bool m_highlightOn = false;
  bool m_selectedChairSet = false;
  uint8_t m_tableMode = NoTable;
  int32_t m_chairCount = 0;

  int m_textStyle = 0;
  glm::ivec2 m_tvSize{kTVWidth, kTVHeight};
  Raster m_slideRaster;
  std::string m_textLines;
  std::unique_ptr<QX::FBO> m_tvFramebuffer;
  int32_t m_displayState = TextDisplay;
  CSharpCallback* m_openCallback = nullptr;
  CSharpCallback* m_updateCallback = nullptr;
  CSharpCallback* m_closeCallback = nullptr;
  bool m_progressOpen = false;

  float m_lightTimer = 0.0f;
  float m_brightness = 1.0f;
  int32_t m_lightState = Bright;

  // Slots [0, count) are in use; the rest keep their capacity for later frames.
  std::vector<std::string> m_pending;
  size_t m_pendingCount = 0;
  std::vector<std::string> m_displayed;
  size_t m_displayedCount = 0;

  mutable bool m_loggedChairs = false;
  mutable bool m_loggedSkybox = false;
  mutable bool m_loggedBrightness = false;
};
