#include "platform/window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace Platform {

namespace {

struct HotKey {
  unsigned modifiers = 0;
  int key = 0;
};

std::mutex& HotKeyMutex() {
  static std::mutex mutex;
  return mutex;
}

// Window -> (id -> hot key); guarded by HotKeyMutex.
std::map<void*, std::map<int, HotKey>>& HotKeys() {
  static auto* table = new std::map<void*, std::map<int, HotKey>>();
  return *table;
}

unsigned ModifiersFromGlfw(int mods) {
  unsigned modifiers = 0;
  if (mods & GLFW_MOD_ALT) modifiers |= HOTKEY_ALT;
  if (mods & GLFW_MOD_CONTROL) modifiers |= HOTKEY_CONTROL;
  if (mods & GLFW_MOD_SHIFT) modifiers |= HOTKEY_SHIFT;
  return modifiers;
}

}  // namespace

void* GetNativeWindowHandle(void* glfwWindow) {
  if (!glfwWindow) return nullptr;
  const Window window = glfwGetX11Window(static_cast<GLFWwindow*>(glfwWindow));
  return reinterpret_cast<void*>(static_cast<uintptr_t>(window));
}

bool SetProcessDpiAware() { return false; }

bool SetWindowIconFromResource(void*, int) { return false; }

bool RegisterHotKey(void* glfwWindow, int id, unsigned modifiers, int key) {
  if (!glfwWindow) return false;
  std::lock_guard<std::mutex> lock(HotKeyMutex());
  HotKeys()[glfwWindow][id] = HotKey{modifiers, key};
  return true;
}

void UnregisterHotKeys(void* glfwWindow) {
  std::lock_guard<std::mutex> lock(HotKeyMutex());
  HotKeys().erase(glfwWindow);
}

bool TranslateHotKey(void* glfwWindow, int& key, int& scancode, int action, int mods) {
  if (action != GLFW_PRESS) return false;
  std::lock_guard<std::mutex> lock(HotKeyMutex());
  const auto window = HotKeys().find(glfwWindow);
  if (window == HotKeys().end()) return false;
  const unsigned modifiers = ModifiersFromGlfw(mods);
  for (const auto& [id, hotKey] : window->second) {
    if (hotKey.key == key && hotKey.modifiers == modifiers) {
      key = -1;
      scancode = id;
      return true;
    }
  }
  return false;
}

}  // namespace Platform
