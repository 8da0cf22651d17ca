// The operating-system side of the application window, for windows made by
// GLFW (passed as void* so that callers need no GLFW header).
//
// On X11: the native handle is the window id; executables carry no icon
// resources, so the window keeps the desktop's default icon; there are no
// per-window system hot keys, so a registered combination is recognised in the
// window's key callback (TranslateHotKey) and delivered to the application as
// key -1 with the hot-key id in the scan-code field; DPI awareness needs no
// call (the monitor's physical size gives the density).
//
// Threads: the window's functions on the thread that owns the window; the
// hot-key table takes a lock and may be used from any thread.
#pragma once

namespace Platform {

// The native handle of a GLFW window (the X11 window id as a pointer value);
// null for no window.
void* GetNativeWindowHandle(void* glfwWindow);

// Makes the process aware of the system's dots per inch before any window
// exists. False when the platform has nothing to do.
bool SetProcessDpiAware();

// Gives the window the icon resource of the host executable, as its large
// and small icon. False when there is none (always, here).
bool SetWindowIconFromResource(void* glfwWindow, int resourceId);

// Modifier bits of a hot key.
enum HotKeyModifier : unsigned {
  HOTKEY_ALT = 0x1,
  HOTKEY_CONTROL = 0x2,
  HOTKEY_SHIFT = 0x4,
};

// Registers (or replaces) the hot key `id` of the window: the GLFW key code
// with exactly these modifiers, pressed (key repeats do not count).
bool RegisterHotKey(void* glfwWindow, int id, unsigned modifiers, int key);
// Forgets every hot key of the window (before it is destroyed).
void UnregisterHotKeys(void* glfwWindow);
// For the window's key callback, with GLFW's key, scan code, action and
// modifier bits: when they press a registered hot key, rewrites key to -1 and
// scancode to the hot key's id and returns true; otherwise changes nothing.
bool TranslateHotKey(void* glfwWindow, int& key, int& scancode, int action, int mods);

// Full screen of the application window, given by its native handle (a
// window this process made through GLFW, or any X11 window of this display).
// Plain mode: the window covers the primary monitor (GLFW's monitor switch)
// and leaves it again at (0, 0) with the screen's size. Child mode, for a
// window embedded in a host's window: full screen detaches it to the
// desktop at (0, 0) with the screen's size, remembering its parent; leaving
// puts it back into that parent, at (0, 0) with the parent's size.
bool GetWindowFullscreen(void* nativeWindow, bool childWindow);
void SetWindowFullscreen(void* nativeWindow, bool full, bool childWindow);

}  // namespace Platform
