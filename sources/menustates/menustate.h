// MenuState: the base of the menu states. The owning MenuStateMachine keeps
// every state and deletes it; a state never deletes itself, so it may pop
// itself from inside its own handlers.
#pragma once

#include <cstdint>

class Core;
class MenuStateMachine;

class MenuState {
 public:
  explicit MenuState(MenuStateMachine* machine) : m_machine(machine) {}
  virtual ~MenuState() = default;
  MenuState(const MenuState&) = delete;
  MenuState& operator=(const MenuState&) = delete;

  // Builds the state's widgets; called once, right after construction.
  virtual void Build() {}
  // The state leaves the stack; it is deleted afterwards.
  virtual void Exit() {}
  virtual void Pause() { m_paused = true; }
  virtual void Resume() { m_paused = false; }
  // True for a state that shows a menu panel.
  virtual bool IsMenuOpen() const { return false; }
  // The menu id: 0 no menu, 1 main, 2 configuration, 3 volume action, ...
  virtual uint8_t GetId() const { return 0; }

  bool IsPaused() const { return m_paused; }
  MenuStateMachine* GetMachine() const { return m_machine; }
  Core* GetCore() const;

 private:
  MenuStateMachine* m_machine;
  bool m_paused = false;
};
