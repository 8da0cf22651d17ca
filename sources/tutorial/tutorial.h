// Tutorial: the guided sequence a new user walks through. Each step ends on
// a named event that the rest of the system reports while the sequence runs
// (a teleport press, a menu move, ...).
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class Tutorial {
 public:
  static Tutorial& GetInstance();

  // Runs a sequence whose steps end on these events, from the first step.
  void Start(std::vector<std::string> endEvents);
  void Stop();
  bool IsRunning() const { return m_step < m_endEvents.size(); }
  size_t GetCurrentStep() const { return m_step; }

  // Advances when name is the current step's end event; the sequence stops
  // after its last step.
  void OnEvent(const std::string& name);

  // The boolean variables of one step (by index from 0), such as the buttons
  // a step points out; replaces what the step had.
  void SetStepVariables(size_t step, std::map<std::string, bool> variables);
  // The current step's variable; false when no sequence runs or the step
  // lacks it.
  bool GetStepVariable(const std::string& name) const;

 private:
  std::vector<std::string> m_endEvents;
  std::map<size_t, std::map<std::string, bool>> m_stepVariables;
  size_t m_step = 0;
};
