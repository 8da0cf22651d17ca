#include "menustates/menustatemachine.h"

#include "qxframework/qxassert.h"

Core* MenuState::GetCore() const { return m_machine->GetCore(); }

MenuStateMachine::~MenuStateMachine() { ClearStates(); }

void MenuStateMachine::PopState() {
  if (m_stack.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "No menu state to pop.");
    return;
  }
  std::unique_ptr<MenuState> top = std::move(m_stack.back());
  m_stack.pop_back();
  top->Exit();
  m_popped.push_back(std::move(top));
  if (!m_stack.empty()) m_stack.back()->Resume();
}

void MenuStateMachine::ClearStates() {
  while (!m_stack.empty()) {
    std::unique_ptr<MenuState> top = std::move(m_stack.back());
    m_stack.pop_back();
    top->Exit();
  }
}

void MenuStateMachine::Update(float /*dt*/) { m_popped.clear(); }
