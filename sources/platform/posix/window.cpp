/*
 * Handles full screen and hot keys for windows on X11. GetNativeWindowHandle records which GLFW
 * window belongs to an X11 window, and the full-screen functions, which get only the native
 * handle, look it up there. An embedded window is instead moved from its host to the root window
 * and back, with the host remembered in between. RegisterHotKey fills a table per GLFW window, and
 * TranslateHotKey matches key events against it. One mutex guards the hot keys and another the
 * window tables; neither is held during GLFW or X calls.
 */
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
  // Allocated and not freed, so no static destructor takes the table away from a late call at
  // exit.
  static auto* table = new std::map<void*, std::map<int, HotKey>>();
  return *table;
}

// Other bits, such as Super or Caps Lock, are dropped and so do not affect a match.
unsigned ModifiersFromGlfw(int mods) {
  unsigned modifiers = 0;
  if (mods & GLFW_MOD_ALT) modifiers |= HOTKEY_ALT;
  if (mods & GLFW_MOD_CONTROL) modifiers |= HOTKEY_CONTROL;
  if (mods & GLFW_MOD_SHIFT) modifiers |= HOTKEY_SHIFT;
  return modifiers;
}

std::mutex& WindowMutex() {
  static std::mutex mutex;
  return mutex;
}

// Native window -> the GLFW window made for it; guarded by WindowMutex.
std::map<Window, GLFWwindow*>& GlfwWindows() {
  static auto* table = new std::map<Window, GLFWwindow*>();
  return *table;
}

// Embedded window -> the host window it was detached from for full screen;
// guarded by WindowMutex.
std::map<Window, Window>& HostParents() {
  static auto* table = new std::map<Window, Window>();
  return *table;
}

}  // namespace

void* GetNativeWindowHandle(void* glfwWindow) {
  if (!glfwWindow) return nullptr;
  const Window window = glfwGetX11Window(static_cast<GLFWwindow*>(glfwWindow));
  std::lock_guard<std::mutex> lock(WindowMutex());
  GlfwWindows()[window] = static_cast<GLFWwindow*>(glfwWindow);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(window));
}

namespace {

Window ParentOf(Display* display, Window window, Window* root) {
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, root, &parent, &children, &count)) return 0;
  // XQueryTree allocates the list of children even though only the parent is wanted, so it must be
  // freed here.
  if (children) XFree(children);
  return parent;
}

GLFWwindow* GlfwWindowOf(Window window) {
  std::lock_guard<std::mutex> lock(WindowMutex());
  const auto found = GlfwWindows().find(window);
  return found == GlfwWindows().end() ? nullptr : found->second;
}

}  // namespace

bool GetWindowFullscreen(void* nativeWindow, bool childWindow) {
  const Window window = static_cast<Window>(reinterpret_cast<uintptr_t>(nativeWindow));
  Display* display = glfwGetX11Display();
  if (!window || !display) return false;
  if (childWindow) {
    Window root = 0;
    const Window parent = ParentOf(display, window, &root);
    // An embedded window counts as full screen when it sits directly on the root window, which is
    // where SetWindowFullscreen puts it.
    return parent != 0 && parent == root;
  }
  GLFWwindow* glfw = GlfwWindowOf(window);
  return glfw && glfwGetWindowMonitor(glfw) != nullptr;
}

void SetWindowFullscreen(void* nativeWindow, bool full, bool childWindow) {
  const Window window = static_cast<Window>(reinterpret_cast<uintptr_t>(nativeWindow));
  Display* display = glfwGetX11Display();
  if (!window || !display) return;
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  if (!childWindow) {
    GLFWwindow* glfw = GlfwWindowOf(window);
    if (glfw) {
      GLFWmonitor* monitor = glfwGetPrimaryMonitor();
      const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
      glfwSetWindowMonitor(glfw, full ? monitor : nullptr, 0, 0, mode ? mode->width : width,
                           mode ? mode->height : height, GLFW_DONT_CARE);
    } else {
      // Reached when the handle did not come from GetNativeWindowHandle; the window is then
      // stretched over the screen whether full is true or false.
      XMoveResizeWindow(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    }
    XSync(display, False);
    return;
  }
  Window root = 0;
  const Window parent = ParentOf(display, window, &root);
  if (full) {
    // This also keeps a repeated request from recording the root window as the host, which would
    // lose the way back.
    if (parent == 0 || parent == root) return;  // already on the desktop
    {
      std::lock_guard<std::mutex> lock(WindowMutex());
      HostParents()[window] = parent;
    }
    XReparentWindow(display, window, root, 0, 0);
    XMoveResizeWindow(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  } else {
    Window host = 0;
    {
      std::lock_guard<std::mutex> lock(WindowMutex());
      const auto found = HostParents().find(window);
      if (found == HostParents().end()) return;  // never detached here
      host = found->second;
      // The record is used up before the host is checked, so if the host is gone a further call to
      // leave full screen does nothing.
      HostParents().erase(found);
    }
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, host, &attributes)) return;  // the host window is gone
    XReparentWindow(display, window, host, 0, 0);
    XMoveResizeWindow(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                      static_cast<unsigned>(attributes.height));
  }
  // Waits until the X server has processed the requests, so a query made right afterwards sees the
  // new parent and size.
  XSync(display, False);
}

bool SetProcessDpiAware() { return false; }

bool SetWindowIconFromResource(void*, int) { return false; }

bool RegisterHotKey(void* glfwWindow, int id, unsigned modifiers, int key) {
  if (!glfwWindow) return false;
  std::lock_guard<std::mutex> lock(HotKeyMutex());
  // Registering an id again replaces its combination. Nothing is grabbed from the X server, so a
  // hot key works only for key events passed to TranslateHotKey.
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
  // Ids are visited in ascending order, so the lowest wins when two share a combination. Modifiers
  // must match exactly: a key registered with Control does not fire on Control+Shift.
  for (const auto& [id, hotKey] : window->second) {
    if (hotKey.key == key && hotKey.modifiers == modifiers) {
      // A match is handed back through the event's own arguments: key -1 marks a hot key and
      // scancode carries its id. Without a match both stay unchanged.
      key = -1;
      scancode = id;
      return true;
    }
  }
  return false;
}

}  // namespace Platform
