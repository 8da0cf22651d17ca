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
  m_step = 0;
}

void Tutorial::OnEvent(const std::string& name) {
  if (!IsRunning() || m_endEvents[m_step] != name) return;
  if (++m_step == m_endEvents.size()) Stop();
}
