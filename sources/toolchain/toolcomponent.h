// ToolComponent: one piece of behaviour inside a tool (a scene drawn on the
// controller, a menu handler, a radial menu, a tool's own logic). Components
// are created by class name through ToolchainClassRegistry into their tool's
// component table and configured from their "component" element; controller
// events reach them through Tool::Dispatch.
//
// Component families: every component class belongs to one family, and a
// family owns one slot of every tool's component table, so a tool holds at
// most one component per family. A family class declares
//   static std::size_t GetFamilyId();
// and defines it with a function-local static drawn once from the
// process-wide counter:
//   static const std::size_t id = ToolComponent::DrawFamilyId(); return id; Classes derived from a
// family class without their own GetFamilyId share its family (every scene
// shares ToolScene's, every menu handler ToolMenuHandler's). Ids follow the
// order of first use and are never stored.
//
// Ownership: the tool's table holds the component through a shared pointer;
// the component keeps a plain pointer to its tool.
// Threads: the frame thread; only drawing a family id is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <glm/vec3.hpp>

#include "qxframework/qxvr/qxvr.h"

namespace pugi {
class xml_node;
}

class Tool;
class ToolMenuHandler;

class ToolComponent : public QX::VR::IControllerListener {
 public:
  // The "inputmode" attribute: how controller events reach the component.
  enum InputMode : int32_t { Queue = 0, Always = 1 };

  // Every component class takes its tool as its only constructor argument.
  explicit ToolComponent(Tool* tool) : m_tool(tool) {}
  ToolComponent(const ToolComponent&) = delete;
  ToolComponent& operator=(const ToolComponent&) = delete;

  // Controller events; true when the component handled the event.
  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void OnControllersChanged(QX::VR::DeviceList& devices, QX::VR::IControllerPtr left,
                            QX::VR::IControllerPtr right) override;
  ~ToolComponent() override;
  // Receives the component's "component" element of "Toolchain.xml".
  virtual void Initialise(const pugi::xml_node& element);
  // Once per frame while the tool is a hand's active tool; dt in seconds.
  virtual void Update(float dt);
  // Consulted on a tool's scene only: a hidden scene gets no controller
  // model and is not drawn. True here; every scene answers false.
  virtual bool IsHidden();
  // True while the component's tool cannot be used (listed as unavailable).
  virtual bool IsUnavailable();

  int32_t GetInputMode() const { return m_inputMode; }
  void SetInputMode(int32_t mode) { m_inputMode = mode; }
  // Orders "queue" components, higher first.
  int32_t GetPriority() const { return m_priority; }
  void SetPriority(int32_t priority) { m_priority = priority; }
  Tool* GetTool() const { return m_tool; }

  // The owning tool's menu handler, or null.
  template <class Handler = ToolMenuHandler>
  Handler* GetMenuHandler() const;

  // The controller's tip (0.07 along its negative z axis) in world
  // coordinates; (0, 0, 0) for an empty controller.
  glm::vec3 GetControllerTipPosition(const QX::VR::IControllerPtr& controller) const;
  // The same point in the current project's own coordinates; (0, 0, 0)
  // without a current project.
  glm::vec3 GetControllerTipPositionInProject(const QX::VR::IControllerPtr& controller) const;

  // The next family id from the process-wide counter; only for the
  // one-time initialisation of a family's id.
  static std::size_t DrawFamilyId();

 private:
  int32_t m_inputMode = Queue;
  int32_t m_priority = 0;
  Tool* m_tool;
};

