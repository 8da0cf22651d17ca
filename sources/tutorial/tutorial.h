// Tutorial: the guided sequence a new user walks through. Each step ends on
// a named event that the rest of the system reports while the sequence runs
// (a teleport press, a menu move, ...).
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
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

 private:
  std::vector<std::string> m_endEvents;
  size_t m_step = 0;
};
