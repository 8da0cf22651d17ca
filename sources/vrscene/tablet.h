// Tablet: the hand-held tablet of the VR scene ("models/Tablet/Tablet.bdae")
// whose screen shows the panel "TabletMenu.xml" with three tabs: the
// histogram of the current volume with per-channel average intensities and
// porosity, the colocalisation of two chosen channels, and a whiteboard the
// controller ray draws on. Controllers grab it through an InteractiveBox of
// 0.46 x 0.03 x 0.32 m, which carries its transform; the screen lies on the
// box's -y face.
//
// The whiteboard is an RGBA8 texture of kBoardWidth x kBoardHeight written by the compute
// program "Whiteboard.cs" (row 0 at the top). While the session is connected
// a stroke is only sent and is drawn when the world state returns it; in
// every other state it is drawn at once. While the whiteboard tab is active
// the meeting room's screen shows the board, and the board's pixels are read
// back whenever it changed.
// Strokes from the world state are checked: coordinates and radius are
// clamped to the board, a stroke whose radius is not a number is dropped.
//
// Core creates the one tablet of a session. Threads: the frame thread, with
// the GL context current (4.5 for the whiteboard's compute program).
#pragma once

#include <array>
#include <cstdint>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>
#include <memory>
#include <string>
#include <vector>

#include "foundation/voxels/raster.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxvr/qxvr.h"
#include "statesync/largerecordstore.h"
#include "virtualdisplay/virtualdisplay.h"

class Core;
class InteractiveBox;
class Widget;
namespace QX {
class FBO;
class QuadMesh;
class RenderQueue;
class SceneNode;
class Shader;
class Texture;
}  // namespace QX

class Tablet : public QX::EventReceiver<QX::BasicEvents::GUIAction> {
 public:
  static constexpr const char* kModelPath = "models/Tablet/Tablet.bdae";
  static constexpr const char* kLayout = "TabletMenu.xml";
  // The view index of the tablet's hits and its GUI event mask.
  static constexpr int kView = 9;
  static constexpr uint8_t kInputMask = 64;
  static constexpr int kBoardWidth = 1024;
  static constexpr int kBoardHeight = 683;
  // Peers' strokes drawn in one frame at most; the rest are dropped (logged).
  static constexpr size_t kMaxStrokesPerFrame = 16384;
  static constexpr float kMaxStrokeRadius = 64.0f;
  enum Tab : int { HistogramTab = 0, ColocalizationTab = 1, WhiteboardTab = 2 };

  explicit Tablet(Core* core);
  ~Tablet() override;
  Tablet(const Tablet&) = delete;
  Tablet& operator=(const Tablet&) = delete;

  // Loads the model and the panel, builds the surface (size, dpi) and the
  // whiteboard and puts the grab box into the object scene.
  void Init(glm::ivec2 size, glm::ivec2 dpi);
  // Layout, grabbing and, on the whiteboard tab, the shared strokes and the
  // room screen.
  void Update(float dt);
  // Renders the panel into the screen surface (only while shown).
  void PreDrawGUI();
  // Draws the model with the core's camera (only while shown).
  void Draw();

  bool GetIsShown() const { return m_isShown; }
  void SetIsShown(bool shown) { m_isShown = shown; }
  int GetActiveTab() const { return m_activeTab; }
  const std::string& GetActiveTabName() const { return m_activeTabName; }
  // The tab on top by number (0 histogram, 1 colocalisation, 2 whiteboard).
  int GetPage() const { return m_activeTab; }
  void SetPage(int page);
  void SetTransform(const glm::mat4& transform);
  glm::mat4 GetTransform() const;

  // A controller's ray against the screen; a miss has distance 0.
  MenuViewIntersection GetIntersection(const QX::VR::IControllerPtr& controller) const;
  MenuViewIntersection GetIntersection(const glm::vec3& origin, const glm::vec3& direction, int id) const;
  void CursorDown(const MenuViewIntersection& hit);
  void CursorMove(const MenuViewIntersection& hit);
  void CursorUp(const MenuViewIntersection& hit);

  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;

  // The readouts the volume project hands over.
  void SetHistogram(const std::vector<glm::vec4>& values, const glm::mat4& colours);
  void SetAverageIntensities(const std::array<float, 4>& values, const std::array<glm::vec4, 4>& colours);
  void SetPorosity(float fraction);
  void SetColocResult(const glm::vec2& fractions);
  // Their texts, as the panel shows them.
  static std::string AverageIntensityText(float value, const glm::vec4& colour);
  static std::string PorosityText(float fraction);

  void ClearWhiteboard();
  // Paints one segment on the board (texels, row 0 at the top); the work
  // covers only the segment's box.
  void DrawSegment(const glm::ivec2& from, const glm::ivec2& to, const glm::ivec4& colour, float radius);
  // The board's texture, and its pixels (row 0 the top), read back on the
  // GL thread when asked for after a change: the room screen samples the
  // texture itself, so frames need no read-back.
  const std::shared_ptr<QX::Texture>& GetWhiteboardTexture() const { return m_whiteboardTexture; }
  const Raster& GetWhiteboardRaster() const;
  int GetDrawingHand() const { return m_drawingHand; }
  glm::ivec2 GetLastStrokePoint() const { return m_lastStrokePoint; }

  Widget* GetWidgets() const { return m_widgets; }
  QX::FBO* GetSurface() const { return m_surface.get(); }
  QX::SceneNode* GetModel() const { return m_model.get(); }
  const std::shared_ptr<InteractiveBox>& GetBox() const { return m_box; }
  glm::vec2 GetCursorPosition(int hand) const { return m_cursorPositions[hand & 1]; }

 private:
  void ResetTabs();
  void SelectTab(const std::string& name);
  void DrawCursors();
  // A press or release of that hand's pointer to the panel.
  void SendButton(bool pressed, int hand);
  void UpdateWhiteboard();
  // A stroke from the world state made safe to draw; false when it is not.
  bool Sanitise(WhiteboardStroke& stroke);
  void SetText(const char* widget, const std::string& text);
  void LogOnce(bool& logged, const char* what);

  QX::EventManager* m_eventManager = nullptr;
  Core* m_core;
  std::unique_ptr<QX::FBO> m_surface;
  int m_savedFramebuffer = 0;
  std::unique_ptr<QX::SceneNode> m_model;
  std::unique_ptr<QX::RenderQueue> m_renderQueue;
  Widget* m_widgets = nullptr;
  glm::vec2 m_cursorPositions[2] = {glm::vec2(0.0f), glm::vec2(0.0f)};
  QX::Shader* m_cursorShader = nullptr;
  std::shared_ptr<QX::QuadMesh> m_cursorQuad;
  std::shared_ptr<QX::Texture> m_laserPointerTexture;
  std::shared_ptr<InteractiveBox> m_box;
  std::string m_activeTabName;
  glm::ivec2 m_dpi{72, 72};
  int m_activeTab = HistogramTab;
  bool m_isShown = false;
  int m_drawingHand = -1;
  glm::ivec2 m_lastStrokePoint{kNoPoint, kNoPoint};
  mutable Raster m_whiteboardRaster;
  QX::Shader* m_whiteboardShader = nullptr;
  std::shared_ptr<QX::Texture> m_whiteboardTexture;

  // The board changed since the room screen last showed it.
  mutable bool m_boardChanged = true;
  // The stroke section drawn last (a frame without a new state draws nothing).
  std::string m_drawnStrokeBytes;
  std::vector<WhiteboardStroke> m_strokes;
  bool m_loggedStrokes = false;
  bool m_loggedClamped = false;
  bool m_loggedDamaged = false;
  bool m_loggedStrokeCount = false;

  static constexpr int kNoPoint = 2147483647;
};
