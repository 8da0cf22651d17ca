// LearningModuleState: runs the exercises of one learning module at a time.
// RunLearningModule initialises every exercise of the module and starts the
// first; each frame Update starts, updates and times the current exercise
// and moves on once it is completed; the tools' controller presses reach
// the current exercise through OnPress and OnUnpress. An exercise that needs
// a headset waits on the desktop (a message asks for VR) and is not timed.
// Core creates the one state of a session; the frame calls Update.
//
// The state keeps a copy of the module last run (the exercises are shared
// with the caller's module, whose results it can read afterwards).
//
// Threads: the frame thread.
#pragma once

#include <vector>

#include "presentations/learningmodule.h"
#include "qxframework/qxvr/qxvr.h"

class Core;
class IExercise;
class MultipleChoiceExercise;

class LearningModuleState {
 public:
  static constexpr const char* kEnterVRMessage =
      "Please enter VR to complete this exercise.\nTo skip the exercise, press the  <b>></b>  button.";

  explicit LearningModuleState(Core* core);
  ~LearningModuleState();
  LearningModuleState(const LearningModuleState&) = delete;
  LearningModuleState& operator=(const LearningModuleState&) = delete;

  // Resets and initialises every exercise, then starts the first. A module
  // without exercises starts nothing; entries without an exercise are left out.
  void RunLearningModule(const LearningModule& module);
  // Once per frame, dt in seconds.
  void Update(float dt);
  // Stops the current exercise only and ends the run; the module stays.
  void Stop();
  // True from RunLearningModule until the last exercise is completed.
  bool IsRunning() const;
  // The current exercise's answer; false when none is current.
  bool OnPress(const QX::VR::IControllerPtr& controller, const QX::VR::IControllerPtr& other, int button);
  bool OnUnpress(const QX::VR::IControllerPtr& controller, const QX::VR::IControllerPtr& other, int button);

  LearningModule GetCurrentLearningModule() const { return m_module; }
  // The current exercise when it is a multiple-choice one; null for any
  // other kind and when none is current.
  MultipleChoiceExercise* GetCurrentExerciseAsMultipleChoiceExercise() const;
  // The current exercise (owned by the module), or null.
  IExercise* GetCurrentExercise() const;

  Core* GetCore() const { return m_core; }

 private:
  Core* m_core;
  LearningModule m_module;
  std::vector<LearningModule::ExerciseInfo> m_running;
  size_t m_position = 0;  // in m_running
};
