// InputManager: the session's table of desktop input bindings. A binding is a
// callback under an input code (0-2 mouse buttons, 3-64 keys, 79 the wheel)
// with a trigger mask: action bits 1 press, 2 release, 4 repeat, or exactly
// 8 (wheel up) or 16 (wheel down) under the wheel code.
//
// The manager owns the callbacks. A binding remembers its owner: the owner
// removes its bindings before it ends (RemoveCallbacks), and an owner that
// registers the same code and mask again replaces its earlier binding, so a
// key never fires one owner's action twice.
//
// Core makes one and subscribes its key, mouse-button and scroll receivers.
// Threads: the thread that drives the application; no lock.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"

class InputManager : public QX::EventReceiver<QX::BasicEvents::OnKeyEvent>,
                     public QX::EventReceiver<QX::BasicEvents::OnMouseButtonEvent>,
                     public QX::EventReceiver<QX::BasicEvents::OnScrollEvent> {
 public:
  static constexpr int kWheelCode = 79;
  enum Trigger : int { Press = 1, Release = 2, Repeat = 4, WheelUp = 8, WheelDown = 16 };

  class InputCallback {
   public:
    virtual ~InputCallback() = default;
    virtual void Invoke() = 0;
    // The object the binding acts on; null for none.
    virtual const void* GetOwner() const { return nullptr; }

    int m_mask = 0;
    bool m_enabled = false;
  };

  // Calls a member function of its owner, or else a function object;
  // neither throws std::bad_function_call.
  class BoundInputCallback : public InputCallback {
   public:
    BoundInputCallback() = default;
    BoundInputCallback(int mask, std::function<void()> function, const void* owner = nullptr);
    template <typename T>
    static BoundInputCallback* Make(int mask, T* owner, void (T::*member)()) {
      auto* callback = new BoundInputCallback();
      callback->m_mask = mask;
      callback->m_enabled = true;
      callback->m_owner = owner;
      callback->m_member = [owner, member] { (owner->*member)(); };
      return callback;
    }

    void Invoke() override;
    const void* GetOwner() const override { return m_owner; }

    const void* m_owner = nullptr;
    std::function<void()> m_member;
    std::function<void()> m_function;
  };

  InputManager() = default;
  ~InputManager();
  InputManager(const InputManager&) = delete;
  InputManager& operator=(const InputManager&) = delete;

  // Takes ownership. The callback's own mask decides; the argument is kept
  // for callers that state it. A callback of an owner that already has one
  // under this code with the same mask replaces it in its place.
  void RegisterCallback(int code, int mask, InputCallback* callback);
  // Destroys every binding of the owner (safe from inside a callback).
  void RemoveCallbacks(const void* owner);
  // Disables or re-enables every binding of the owner.
  void SetCallbacksPaused(const void* owner, bool paused);
  // How many bindings the code has (for menus listing keys, and tests).
  size_t GetCallbackCount(int code) const;

  void EventReceiver_OnEvent(const QX::BasicEvents::OnKeyEvent& event) override;
  void EventReceiver_OnEvent(const QX::BasicEvents::OnMouseButtonEvent& event) override;
  void EventReceiver_OnEvent(const QX::BasicEvents::OnScrollEvent& event) override;

  float GetWheelAccumulator() const { return m_wheelAccumulator; }

 private:
  void Dispatch(int code, int action);
  void Fire(std::vector<InputCallback*>& firing);
  // Destroys the callbacks removed during a dispatch, once none runs.
  void DropRemoved();

  std::map<int, std::vector<InputCallback*>> m_bindings;
  // Removed while callbacks were running; destroyed afterwards.
  std::vector<InputCallback*> m_removed;
  int m_dispatchDepth = 0;
  float m_wheelAccumulator = 0.0f;
};
