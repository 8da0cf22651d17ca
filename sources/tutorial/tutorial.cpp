#include "tutorial/tutorial.h"

#include <utility>

Tutorial& Tutorial::GetInstance() {
  static Tutorial instance;
  return instance;
}

void Tutorial::Start(std::vector<std::string> endEvents) {
  m_endEvents = std::move(endEvents);
  m_step = 0;
}

void Tutorial::Stop() {
  m_endEvents.clear();
  m_stepVariables.clear();
  m_step = 0;
}

void Tutorial::SetStepVariables(size_t step, std::map<std::string, bool> variables) {
  m_stepVariables[step] = std::move(variables);
}

bool Tutorial::GetStepVariable(const std::string& name) const {
  if (!IsRunning()) return false;
  const auto step = m_stepVariables.find(m_step);
  if (step == m_stepVariables.end()) return false;
  const auto found = step->second.find(name);
  return found != step->second.end() && found->second;
}

void Tutorial::OnEvent(const std::string& name) {
  if (!IsRunning() || m_endEvents[m_step] != name) return;
  if (++m_step == m_endEvents.size()) Stop();
}
