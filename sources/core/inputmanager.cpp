/*
 * Routes key, mouse-button and scroll events to the callbacks bound under their code. The matching
 * pointers are first copied into a local list that Fire runs, so a callback may register or remove
 * bindings meanwhile. A callback taken out of the table waits in m_removed until the dispatch
 * depth is back at zero, because its own Invoke may still be on the stack.
 */
#include "core/inputmanager.h"

#include <algorithm>
#include <cmath>

InputManager::BoundInputCallback::BoundInputCallback(int mask, std::function<void()> function, const void* owner)
    : m_owner(owner), m_function(std::move(function)) {
  m_mask = mask;
  m_enabled = true;
}

void InputManager::BoundInputCallback::Invoke() {
  if (!m_enabled) return;
  if (m_member) {
    m_member();
  } else if (m_function) {
    m_function();
  } else {
    throw std::bad_function_call();
  }
}

InputManager::~InputManager() {
  for (auto& [code, list] : m_bindings)
    for (InputCallback* callback : list) delete callback;
  for (InputCallback* callback : m_removed) delete callback;
}

void InputManager::RegisterCallback(int code, int /*mask*/, InputCallback* callback) {
  if (!callback) return;
  std::vector<InputCallback*>& list = m_bindings[code];
  if (const void* owner = callback->GetOwner()) {
    for (InputCallback*& existing : list) {
      if (existing->GetOwner() == owner && existing->m_mask == callback->m_mask) {
        // The new callback takes the old one's slot, so the firing order under this code stays the
        // same.
        existing->m_enabled = false;
        m_removed.push_back(existing);
        existing = callback;
        DropRemoved();
        return;
      }
    }
  }
  list.push_back(callback);
}

void InputManager::RemoveCallbacks(const void* owner) {
  if (!owner) return;
  for (auto& [code, list] : m_bindings) {
    // The partition keeps the order of the other callbacks and leaves the removed pointers intact
    // at the tail, where the loop below needs them.
    auto kept = std::stable_partition(list.begin(), list.end(),
                                      [owner](const InputCallback* c) { return c->GetOwner() != owner; });
    for (auto it = kept; it != list.end(); ++it) {
      (*it)->m_enabled = false;
      m_removed.push_back(*it);
    }
    list.erase(kept, list.end());
  }
  DropRemoved();
}

void InputManager::SetCallbacksPaused(const void* owner, bool paused) {
  if (!owner) return;
  for (auto& [code, list] : m_bindings)
    for (InputCallback* callback : list)
      if (callback->GetOwner() == owner) callback->m_enabled = !paused;
}

size_t InputManager::GetCallbackCount(int code) const {
  const auto found = m_bindings.find(code);
  return found == m_bindings.end() ? 0 : found->second.size();
}

void InputManager::DropRemoved() {
  // The depth is a count because a callback can cause another dispatch: when an inner round ends,
  // 2 becomes 1 and nothing is deleted yet.
  if (m_dispatchDepth > 0) return;
  for (InputCallback* callback : m_removed) delete callback;
  m_removed.clear();
}

void InputManager::Fire(std::vector<InputCallback*>& firing) {
  ++m_dispatchDepth;
  // The destructor also runs when a callback throws; otherwise the depth would stay raised and
  // block later deletions.
  struct Leave {
    InputManager& manager;
    ~Leave() {
      --manager.m_dispatchDepth;
      manager.DropRemoved();
    }
  } leave{*this};
  for (InputCallback* callback : firing) {
    // A callback earlier in this round may have removed it (it is kept,
    // disabled, until the round ends).
    if (std::find(m_removed.begin(), m_removed.end(), callback) != m_removed.end()) continue;
    callback->Invoke();
  }
}

void InputManager::Dispatch(int code, int action) {
  // Only the defined actions: "anything else" (-1) would match every bit.
  if (action != Press && action != Release && action != Repeat) return;
  const auto found = m_bindings.find(code);
  if (found == m_bindings.end()) return;
  std::vector<InputCallback*> firing;
  // A mask can join action bits: 5 fires on press (1) and repeat (4), but not on release (2).
  for (InputCallback* callback : found->second)
    if (callback->m_mask & action & (Press | Release | Repeat)) firing.push_back(callback);
  Fire(firing);
}

void InputManager::EventReceiver_OnEvent(const QX::BasicEvents::OnKeyEvent& event) { Dispatch(event.key, event.action); }

void InputManager::EventReceiver_OnEvent(const QX::BasicEvents::OnMouseButtonEvent& event) {
  Dispatch(event.button, event.action);
}

void InputManager::EventReceiver_OnEvent(const QX::BasicEvents::OnScrollEvent& event) {
  // A delta that is not a number would leave the sum stuck for good.
  if (!std::isfinite(event.delta)) return;
  m_wheelAccumulator += event.delta;
  for (const int trigger : {WheelUp, WheelDown}) {
    const bool fires = trigger == WheelUp ? m_wheelAccumulator >= 1.0f : m_wheelAccumulator <= -1.0f;
    if (!fires) continue;
    // The whole sum is dropped, not just one step: deltas of 0.5, 0.25 and 0.5 reach 1.25, fire
    // WheelUp once and leave 0. This happens even with nothing bound to the wheel.
    m_wheelAccumulator = 0.0f;
    const auto found = m_bindings.find(kWheelCode);
    if (found == m_bindings.end()) continue;
    std::vector<InputCallback*> firing;
    for (InputCallback* callback : found->second)
      if (callback->m_mask == trigger) firing.push_back(callback);
    Fire(firing);
  }
}
