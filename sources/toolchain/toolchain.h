// Toolchain: the one object through which the hand controllers act on the
// scene; the live headset back end reports its controller events to it.
// It keeps the two hands' controllers and the back end's devices, and the
// tool factory with every tool of "Toolchain.xml"; each controller holds one
// active tool (and remembers the one it held before), which the menus switch
// (MenuStateMachine::UpdateToolLabels). A short press of the face button (or
// of the grip) switches a hand back to its previous tool. Once per frame it
// updates both active tools, places the wristwatch, reports tool usage,
// publishes the hands to a shared session, and draws both hands' tools and
// the tools that other users of a session (or a played narration) hold.
// The application creates one per window as a shared pointer (Init needs it).
//
// Threads: the frame thread. Switching tools is re-entrant: nothing is held
// or iterated across the calls into the menus.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "qxframework/qxvr/qxvr.h"

class ControllerLabels;
class Core;
class Tool;
class ToolComponent;
class ToolFactory;
class UsageReporter;
namespace QX {
class Camera;
class RenderQueue;
}  // namespace QX

class Toolchain : public QX::VR::IControllerListener, public std::enable_shared_from_this<Toolchain> {
 public:
  // Presses of the face button or the grip no longer than this switch back.
  static constexpr float kQuickPressSeconds = 0.25f;
  // Tool names from other users longer than this are not looked up.
  static constexpr size_t kMaxRemoteToolName = 256;

  explicit Toolchain(Core* core);
  ~Toolchain() override;
  Toolchain(const Toolchain&) = delete;
  Toolchain& operator=(const Toolchain&) = delete;

  // Loads the tools of "Toolchain.xml" and creates the controller that poses
  // other users' hands. The tool chain must be owned by a shared pointer
  // (std::bad_weak_ptr otherwise, before anything loads).
  void Init();
  // Not owned; may be null.
  void SetUsageReporter(UsageReporter* reporter) { m_usageReporter = reporter; }

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Keeps both hands' controllers (either may be empty) and marks them left
  // and right; a present hand without a tool takes "transformTool" (with
  // "CutplaneTool" before it) through the menus; tools of controllers that
  // are gone are dropped.
  void OnControllersChanged(QX::VR::DeviceList& devices, QX::VR::IControllerPtr left,
                            QX::VR::IControllerPtr right) override;

  // Every tool reloads the controller model of the live device family at
  // its next lookup.
  void ReloadControllerModels();
  // How often the models were marked for reloading.
  int GetModelReloadCount() const { return m_modelReloads; }

  QX::VR::IControllerPtr GetLeftController() const { return m_left; }
  QX::VR::IControllerPtr GetRightController() const { return m_right; }
  // Poses the remote hands while they are drawn.
  const std::shared_ptr<QX::VR::FakeController>& GetMultiplayerController() const { return m_multiplayerController; }

  // The button labels drawn beside both hands' controllers.
  ControllerLabels& GetButtonLabels() { return *m_buttonLabels; }

  ToolFactory& GetToolFactory() { return *m_factory; }
  const ToolFactory& GetToolFactory() const { return *m_factory; }

  // Makes the tool the hand's active tool; nothing without that hand's
  // controller, for an empty tool or for the tool the hand holds already.
  void SetRightTool(const std::shared_ptr<Tool>& tool);
  void SetLeftTool(const std::shared_ptr<Tool>& tool);
  // Each present hand, left first, takes "CutplaneTool" and then
  // "transformTool" (the screen saver's exhibit mode).
  void ResetToDefaultTools();
  // The active tool of a controller, or empty.
  std::shared_ptr<Tool> GetActiveTool(const QX::VR::IControllerPtr& controller) const;
  // The hand's active tool, or empty.
  std::shared_ptr<Tool> GetRightTool() const { return GetActiveTool(m_right); }
  std::shared_ptr<Tool> GetLeftTool() const { return GetActiveTool(m_left); }
  // The name of the hand's active tool; empty without controller or tool.
  const std::string& GetRightToolName() const;
  const std::string& GetLeftToolName() const;
  // The tool the hand held before its active one, or empty.
  std::shared_ptr<Tool> GetPreviousTool(bool right) const;

  // Places the wristwatch (and the flip menu with it) on the wrist hand.
  void UpdateWristwatch();
  // Updates both active tools, reports usage, publishes the hands.
  void Update(float dt);
  // Draws both hands' tools and the other users' tools.
  void Draw(const QX::Camera& camera);

  // The display names of the tools that a component reports unavailable
  // now, in tool order.
  void RebuildUnavailableToolList();
  std::vector<std::string> GetUnavailableToolNames() const { return m_unavailableTools; }

 private:
  using ToolMap = std::map<QX::VR::IControllerPtr, std::shared_ptr<Tool>>;
  using ControllerEvent = bool (ToolComponent::*)(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int);

  // Hands a controller event to the components of the controller's active tool.
  void DispatchToActiveTool(ControllerEvent event, const QX::VR::IControllerPtr& controller,
                            const QX::VR::IControllerPtr& other, int button);

  void SetTool(bool right, const std::shared_ptr<Tool>& tool);
  // Switches a hand through the menus, as the user's choice would.
  void SwitchTool(bool right, const std::string& name);
  // Drops the entries of controllers that are no longer a hand.
  void PruneControllers();
  // Button 1, or the grip outside selector state 2 and on controllers not of kind 3.
  bool IsQuickSwitchButton(int button) const;
  void ClearIntroIfKeyFrameTool(const std::shared_ptr<Tool>& tool) const;
  glm::mat4 HandTransform(const QX::VR::IControllerPtr& controller) const;
  void DrawRemoteHands(const QX::Camera& camera);

  ToolMap m_activeTools;
  ToolMap m_previousTools;
  QX::VR::IControllerPtr m_left;
  QX::VR::IControllerPtr m_right;
  std::shared_ptr<QX::VR::FakeController> m_multiplayerController;
  std::vector<std::string> m_unavailableTools;
  QX::VR::DeviceList m_devices;
  std::unique_ptr<QX::RenderQueue> m_renderQueue;
  std::unique_ptr<ToolFactory> m_factory;
  std::unique_ptr<ControllerLabels> m_buttonLabels;
  Core* m_core;
  UsageReporter* m_usageReporter = nullptr;
  bool m_rightHeld = false;
  bool m_leftHeld = false;
  float m_rightHoldTime = 0.0f;
  float m_leftHoldTime = 0.0f;
  int m_modelReloads = 0;
  // Read once per draw: the other users' tool names.
  std::vector<std::string> m_remoteNames[2];
};
