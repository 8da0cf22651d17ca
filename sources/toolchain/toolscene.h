// ToolScene: the scene component of a tool (the scene family): the model of
// the hand controller that holds the tool, placed at the controller's pose
// every frame, with its moving parts (trigger, grip, stick) following the
// controller's buttons and axes, a touchpad pip while the touchpad is
// touched, an optional indicator model, an orange highlight of the body
// while the object mover points at something it can grab, and a flat, fully
// lit look while the tool's background work runs (SetBusy). The registered
// names "DefaultToolScene" and "DroneDirectorToolScene" build a plain
// ToolScene; tools' own scenes derive from it.
//
// The model description comes from the component's "handlePrimary" element
// in "Toolchain.xml": seven model paths by device family and hand (string
// parameters "viveModel", "oculusModelLeft", ... "reverbModelRight"), an
// optional "indicator" model, "MovingParts" with one "part" per animated
// node (parameters "node", "scale", "transformType", "input", "axis" or
// "axis_x", "axis_y") and "node_to_hide" elements. The model itself is
// loaded when the tool asks (Tool::LoadControllerModelIfNeeded), for the
// device family of the live back end: kind 1 Oculus, 2 Windows Mixed
// Reality, 3 Reverb by hand; 0, 4 and no back end the Vive model.
//
// A model that is missing or that the loader rejects leaves the scene
// without a model (logged); it then draws nothing.
//
// Ownership: the tool owns the scene; the scene owns its model tree (the
// root may be shared through GetModelRoot); the highlight program belongs
// to the shader cache and the material factory to the session.
// Threads: the frame thread, with the GL context current for drawing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "qxframework/qxscene/qxrenderqueue.h"
#include "toolchain/toolcomponent.h"

namespace QX {
class Camera;
class IMaterialFactory;
class SceneNode;
class Shader;
}  // namespace QX

// One animated node of a controller model.
struct MovingPart {
  enum InputKind : int32_t { NoInput = 0, AxisInput = 1, ButtonInput = 2 };

  std::string nodeName;
  QX::SceneNode* node = nullptr;  // found at load; owned by the model
  // Input to radians (rotation) or to distance (translation).
  float scale = 0.0f;
  glm::vec3 axis{0.0f};
  glm::vec3 secondAxis{0.0f};  // translation only
  int32_t translates = 0;      // 0 rotates about axis, 1 translates
  int32_t inputKind = NoInput;
  int32_t button = 0;  // a QX::VR::IController::Button
  glm::mat4 restMatrix{1.0f};
  int32_t axisIndex = 0;

  // Reads an "input" text: "axis<n>" (n as atoi reads it, none is 0) or
  // "button" with "Menu", "Grip", "Touchpad" or "Trigger"; anything else
  // leaves the part without input.
  void SetInput(const std::string& input);
};

// A controller model and what the scene keeps of its description.
struct ControllerModel {
  // The model paths by device family and hand, in this order.
  enum PathIndex : int { Vive, OculusLeft, OculusRight, WindowsLeft, WindowsRight, ReverbLeft, ReverbRight, PathCount };

  std::shared_ptr<QX::SceneNode> root;  // emptied and deleted by its last owner
  QX::SceneNode* trackPipNode = nullptr;
  QX::SceneNode* bodyHighlightNode = nullptr;
  QX::SceneNode* indicatorNode = nullptr;
  std::vector<MovingPart> movingParts;
  std::string modelPaths[PathCount];
  std::string indicatorModelPath;
  std::vector<std::string> hiddenNodes;
  bool touchpadTouched = false;
  bool highlighted = false;
};

class ToolScene : public ToolComponent {
 public:
  // The overlay colour of the highlighted body.
  static const glm::vec4 kHighlightColor;

  explicit ToolScene(Tool* tool);
  ~ToolScene() override;

  static std::size_t GetFamilyId();

  // Button 3 (touchpad) touched or untouched sets the pip; never handled.
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Reads the model description and fetches the highlight program.
  void Initialise(const pugi::xml_node& element) override;
  bool IsHidden() override { return false; }

  // Loads the model of the live device family for that hand, replacing the
  // one held; clears the pip and the highlight (the indicator flag stays).
  virtual void LoadControllerModel(bool isRight);
  // One frame: Draw, DrawHighlight, then the queue drawn with the camera.
  virtual void Render(QX::RenderQueue& queue, const QX::Camera& camera);
  // A new reference to the model root; empty without a model.
  std::shared_ptr<QX::SceneNode> GetModelRoot() const { return m_model.root; }
  void SetHighlighted(bool highlighted) { m_model.highlighted = highlighted; }
  bool IsHighlighted() const { return m_model.highlighted; }
  // Set every frame by a tool whose work runs in the background; while it
  // is set the model is drawn fully lit, without shading.
  void SetBusy(bool busy) { m_busy = busy; }
  bool IsBusy() const { return m_busy; }
  void SetIndicatorVisible(bool visible) { m_indicatorVisible = visible; }
  bool IsIndicatorVisible() const { return m_indicatorVisible; }
  // Set by a grabbing tool: whether its hand holds something, and whether
  // it moves surfaces rather than volumes.
  void SetHeld(bool held) { m_held = held; }
  bool IsHeld() const { return m_held; }
  void SetMode(bool surfaces) { m_surfacesMode = surfaces; }
  bool GetMode() const { return m_surfacesMode; }
  // Poses and queues the model; queues the body highlight when set.
  virtual void Draw(ControllerModel& model, QX::VR::IControllerPtr controller, QX::RenderQueue& queue,
                    const QX::Camera& camera);
  // Places the root at the controller, moves the parts, shows the pip and
  // queues the root; nothing without controller or model.
  virtual void UpdateModel(ControllerModel& model, QX::RenderQueue& queue, QX::VR::IControllerPtr controller);
  virtual void SetTouchpadTouched(QX::VR::IControllerPtr controller, bool touched);
  // Draws the queued highlight over everything, outline then surface;
  // leaves depth function, depth writes and culling as they were.
  virtual void DrawHighlight(const QX::Camera& camera);

  // Given before every load by the tool; not owned.
  void SetMaterialFactory(QX::IMaterialFactory* factory) { m_materialFactory = factory; }
  const ControllerModel& GetModel() const { return m_model; }
  ControllerModel& GetModel() { return m_model; }
  bool IsHighlightQueued() const { return m_highlightQueued; }
  const QX::RenderQueue& GetHighlightQueue() const { return m_highlightQueue; }
  QX::Shader* GetHighlightShader() const { return m_highlightShader; }

  // The controller kind of the session's live back end (4 without one).
  int GetControllerKind() const;

 private:
  QX::IMaterialFactory* m_materialFactory = nullptr;
  bool m_indicatorVisible = false;
  bool m_held = false;
  bool m_surfacesMode = false;
  bool m_busy = false;
  ControllerModel m_model;
  QX::Shader* m_highlightShader = nullptr;
  QX::RenderQueue m_highlightQueue;
  bool m_highlightQueued = false;
};
