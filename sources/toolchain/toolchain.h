// Toolchain: the one object through which the hand controllers act on the
// scene; the live headset back end reports its controller events to it.
// It keeps the two hands' controllers and the back end's devices, the rebuild
// mark of the tools, and the tool factory with every tool of
// "Toolchain.xml"; each hand holds one active tool (and remembers the one it
// held before), which the menus switch (MenuStateMachine::UpdateToolLabels).
// The application creates one per window as a shared pointer (Init needs it).
//
// Threads: the frame thread. Switching tools is re-entrant: nothing is held
// or iterated across the calls into the menus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qxframework/qxvr/qxvr.h"

class Core;
class Tool;
class ToolFactory;

class Toolchain : public QX::VR::IControllerListener, public std::enable_shared_from_this<Toolchain> {
 public:
  explicit Toolchain(Core* core);
  ~Toolchain() override;
  Toolchain(const Toolchain&) = delete;
  Toolchain& operator=(const Toolchain&) = delete;

  // Loads the tools of "Toolchain.xml". The tool chain must be owned by a
  // shared pointer (std::bad_weak_ptr otherwise, before anything loads).
  void Init();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Keeps both hands' controllers (either may be empty) and marks them left
  // and right; an active tool follows its hand's controller, and a hand
  // without a controller drops its tools.
  void OnControllersChanged(QX::VR::DeviceList& devices, QX::VR::IControllerPtr left,
                            QX::VR::IControllerPtr right) override;

  // Every tool is rebuilt on its next update, for the hardware now live.
  void InvalidateTools() { ++m_invalidations; }
  // How often the tools were marked for rebuilding.
  int GetInvalidationCount() const { return m_invalidations; }

  QX::VR::IControllerPtr GetLeftController() const { return m_left; }
  QX::VR::IControllerPtr GetRightController() const { return m_right; }

  ToolFactory& GetToolFactory() { return *m_factory; }
  const ToolFactory& GetToolFactory() const { return *m_factory; }

  // Makes the tool the hand's active tool; nothing without that hand's
  // controller, for an empty tool or for the tool the hand holds already.
  void SetRightTool(const std::shared_ptr<Tool>& tool);
  void SetLeftTool(const std::shared_ptr<Tool>& tool);
  // The hand's active tool, or empty.
  std::shared_ptr<Tool> GetRightTool() const;
  std::shared_ptr<Tool> GetLeftTool() const;
  // The name of the hand's active tool; empty without controller or tool.
  const std::string& GetRightToolName() const;
  const std::string& GetLeftToolName() const;
  // The tool the hand held before its active one, or empty.
  std::shared_ptr<Tool> GetPreviousTool(bool right) const { return right ? m_previousRight : m_previousLeft; }

  // The display names of the tools that a component reports unavailable
  // now, in tool order.
  void RebuildUnavailableToolList();
  std::vector<std::string> GetUnavailableToolNames() const { return m_unavailableTools; }

 private:
  void SetTool(bool right, const std::shared_ptr<Tool>& tool);

  Core* m_core;
  QX::VR::IControllerPtr m_left;
  QX::VR::IControllerPtr m_right;
  QX::VR::DeviceList m_devices;
  int m_invalidations = 0;
  std::unique_ptr<ToolFactory> m_factory;
  std::shared_ptr<Tool> m_activeLeft;
  std::shared_ptr<Tool> m_activeRight;
  std::shared_ptr<Tool> m_previousLeft;
  std::shared_ptr<Tool> m_previousRight;
  std::vector<std::string> m_unavailableTools;
};
