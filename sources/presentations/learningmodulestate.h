// LearningModuleState: runs the exercises of one learning module at a time
// and feeds them the user's controller presses. So far no module runs, so
// the presses are not taken: they go on to the other components of a tool.
// Core creates the one state of a session.
//
// Threads: the frame thread.
#pragma once

#include "qxframework/qxvr/qxvr.h"

class Core;

class LearningModuleState {
 public:
  explicit LearningModuleState(Core* core) : m_core(core) {}
  LearningModuleState(const LearningModuleState&) = delete;
  LearningModuleState& operator=(const LearningModuleState&) = delete;

  bool IsRunning() const { return false; }
  void Update(float /*dt*/) {}
  void Stop() {}
  // The running exercise's answer; false when none runs.
  bool OnPress(const QX::VR::IControllerPtr& controller, const QX::VR::IControllerPtr& other, int button);
  bool OnUnpress(const QX::VR::IControllerPtr& controller, const QX::VR::IControllerPtr& other, int button);

  Core* GetCore() const { return m_core; }

 private:
  Core* m_core;
};
