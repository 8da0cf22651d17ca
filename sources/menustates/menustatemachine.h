// MenuStateMachine: the session's stack of menu states (bottom to top; only
// the top is live). It owns every state on the stack and every popped state,
// which waits for deletion until the machine's next Update. So far the stack
// operations; the panels and the session's menu sharing come later.
// Core creates the one machine of a session.
//
// Threads: the frame thread.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "menustates/menustate.h"

class Core;

class MenuStateMachine {
 public:
  MenuStateMachine() = default;
  ~MenuStateMachine();
  MenuStateMachine(const MenuStateMachine&) = delete;
  MenuStateMachine& operator=(const MenuStateMachine&) = delete;

  void Init(Core* core) { m_core = core; }
  Core* GetCore() const { return m_core; }

  // A new state of type T on top; the old top is paused.
  template <typename T, typename... Args>
  T* PushState(Args&&... args) {
    auto state = std::make_unique<T>(this, std::forward<Args>(args)...);
    T* raw = state.get();
    if (!m_stack.empty()) m_stack.back()->Pause();
    m_stack.push_back(std::move(state));
    raw->Build();
    return raw;
  }
  // Takes the top state off (nothing on an empty stack): it exits and is
  // deleted at the next Update; the state below resumes.
  void PopState();
  // Every state off, top first, each deleted at once.
  void ClearStates();
  // Null on an empty stack.
  MenuState* GetTopState() const { return m_stack.empty() ? nullptr : m_stack.back().get(); }
  bool IsTopState(uint8_t id) const { return !m_stack.empty() && m_stack.back()->GetId() == id; }
  bool IsTopMenuOpen() const { return !m_stack.empty() && m_stack.back()->IsMenuOpen(); }
  bool IsAtRoot() const { return m_stack.size() == 1; }
  size_t GetStateCount() const { return m_stack.size(); }

  // Once per frame: deletes the states popped since the last update.
  void Update(float dt);

 private:
  Core* m_core = nullptr;
  std::vector<std::unique_ptr<MenuState>> m_stack;
  std::vector<std::unique_ptr<MenuState>> m_popped;
};
