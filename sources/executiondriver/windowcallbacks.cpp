/*
 * Translates GLFW's input callbacks into the application's own event structures and forwards them.
 * Install registers the handlers on a window; when GLFW reports an event, the handler finds the
 * application through the window's user pointer, converts codes and units, and calls the matching
 * method directly. An event for a window without a user pointer is dropped. The handlers keep no
 * state of their own, and errors take a separate path to the log and, in one case, to a
 * notification.
 */
#include "executiondriver/windowcallbacks.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "executiondriver/executiondriver.h"
#include "platform/window.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxbasicevents.h"

namespace WindowCallbacks {

namespace {

// The user pointer must have been stored as an ExecutionDriver pointer, because the cast from
// void* cannot check it.
vxApplication* AppOf(GLFWwindow* window) {
  if (!window) return nullptr;
  auto* driver = static_cast<ExecutionDriver*>(glfwGetWindowUserPointer(window));
  return driver ? driver->GetApp() : nullptr;
}

void OnKey(GLFWwindow* window, int key, int scancode, int action, int mods) {
  vxApplication* app = AppOf(window);
  if (!app) return;
  // X11 has no system hot keys: a registered combination arrives as key -1
  // with its id in the scan code, as on systems that have them.
  Platform::TranslateHotKey(window, key, scancode, action, mods);
  // Hot keys have to leave before the mapping below: KeyCode(-1) is -1, so the event would be
  // discarded there.
  if (key == -1) {
    app->OnHotKey(scancode);
    return;
  }
  const int code = KeyCode(key);
  const int keyAction = KeyAction(action);
  // Keys without a code, such as the digits of the main row, and unknown actions produce no key
  // event.
  if (code < 0 || keyAction == 0) return;
  QX::BasicEvents::OnKeyEvent event;
  event.key = code;
  event.systemKey = key;
  event.action = keyAction;
  app->OnKeyPressed(event);
}

void OnChar(GLFWwindow* window, unsigned int codePoint) {
  if (vxApplication* app = AppOf(window)) app->OnCharEvent(QX::BasicEvents::OnCharEvent{codePoint});
}

// Buttons other than left, right and middle are still delivered, with button -1, unlike unmapped
// keys in OnKey. Press and release use the same numbers as KeyAction.
void OnMouseButton(GLFWwindow* window, int button, int action, int /*mods*/) {
  vxApplication* app = AppOf(window);
  if (!app) return;
  QX::BasicEvents::OnMouseButtonEvent event;
  event.button = button == GLFW_MOUSE_BUTTON_LEFT     ? 0
                 : button == GLFW_MOUSE_BUTTON_RIGHT  ? 1
                 : button == GLFW_MOUSE_BUTTON_MIDDLE ? 2
                                                      : -1;
  event.action = action == GLFW_PRESS ? 1 : action == GLFW_RELEASE ? 2 : -1;
  app->OnMousePressed(event);
}

void OnCursor(GLFWwindow* window, double x, double y) {
  vxApplication* app = AppOf(window);
  if (!app) return;
  QX::BasicEvents::OnMouseMoveEvent event;
  event.x = static_cast<float>(x);
  event.y = static_cast<float>(y);
  // GLFW gives the cursor and the window size in the same screen coordinates, so the receiver can
  // relate one to the other even where the framebuffer has a different pixel size.
  glfwGetWindowSize(window, &event.width, &event.height);
  app->OnMouseMove(event);
}

// Horizontal movement is ignored; a purely sideways scroll still sends an event, with delta 0.
void OnScroll(GLFWwindow* window, double /*xOffset*/, double yOffset) {
  vxApplication* app = AppOf(window);
  if (!app) return;
  QX::BasicEvents::OnScrollEvent event;
  event.delta = static_cast<float>(yOffset);
  event.fromPointer = true;
  app->OnScrollEvent(event);
}

void OnIconify(GLFWwindow* window, int iconified) {
  if (vxApplication* app = AppOf(window)) app->OnIconifyEvent(iconified == GLFW_TRUE);
}

// Dropped files are not opened.
void OnDrop(GLFWwindow*, int, const char**) {}

}  // namespace

// The two ranges rely on GLFW numbering these keys consecutively: F1 to F12 give 44 to 55 and
// keypad 1 to 9 give 56 to 64, so F5 is 44 + 4 = 48. The switch uses 3 to 43, so no two keys share
// a code. A new code must stay clear of all three ranges; -1 makes OnKey drop the key.
int KeyCode(int key) {
  if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F12) return 44 + (key - GLFW_KEY_F1);
  if (key >= GLFW_KEY_KP_1 && key <= GLFW_KEY_KP_9) return 56 + (key - GLFW_KEY_KP_1);
  switch (key) {
    case GLFW_KEY_W: return 3;
    case GLFW_KEY_A: return 4;
    case GLFW_KEY_S: return 5;
    case GLFW_KEY_D: return 6;
    case GLFW_KEY_Q: return 7;
    case GLFW_KEY_E: return 8;
    case GLFW_KEY_R: return 9;
    case GLFW_KEY_T: return 10;
    case GLFW_KEY_Y: return 11;
    case GLFW_KEY_U: return 12;
    case GLFW_KEY_I: return 13;
    case GLFW_KEY_O: return 14;
    case GLFW_KEY_P: return 15;
    case GLFW_KEY_F: return 16;
    case GLFW_KEY_G: return 17;
    case GLFW_KEY_H: return 18;
    case GLFW_KEY_J: return 19;
    case GLFW_KEY_K: return 20;
    case GLFW_KEY_L: return 21;
    case GLFW_KEY_Z: return 22;
    case GLFW_KEY_X: return 23;
    case GLFW_KEY_C: return 24;
    case GLFW_KEY_V: return 25;
    case GLFW_KEY_B: return 26;
    case GLFW_KEY_N: return 27;
    case GLFW_KEY_M: return 28;
    case GLFW_KEY_BACKSPACE: return 29;
    case GLFW_KEY_LEFT_SHIFT: return 30;
    case GLFW_KEY_SPACE: return 31;
    case GLFW_KEY_LEFT: return 32;
    case GLFW_KEY_RIGHT: return 33;
    case GLFW_KEY_UP: return 34;
    case GLFW_KEY_DOWN: return 35;
    case GLFW_KEY_LEFT_CONTROL: return 36;
    case GLFW_KEY_RIGHT_CONTROL: return 37;
    case GLFW_KEY_ESCAPE: return 38;
    case GLFW_KEY_COMMA: return 39;
    case GLFW_KEY_PERIOD: return 40;
    case GLFW_KEY_GRAVE_ACCENT: return 41;
    case GLFW_KEY_PAGE_UP: return 42;
    case GLFW_KEY_PAGE_DOWN: return 43;
    default: return -1;
  }
}

// 0 is reserved for an unknown action, which OnKey discards.
int KeyAction(int action) {
  switch (action) {
    case GLFW_RELEASE: return 2;
    case GLFW_PRESS: return 1;
    case GLFW_REPEAT: return 4;
    default: return 0;
  }
}

// GLFW's text is passed as an argument and not as the format, so a percent sign in it is printed
// as it stands.
void OnError(int code, const char* text) {
  LogMessage(LOG_ERROR, "GLFW Error: %d, %s", code, text ? text : "");
  // No OpenGL at all (the client API is unavailable).
  if (code == GLFW_API_UNAVAILABLE) {
    NotificationMessage("%s%s",
                        "Voxenta rendering is not supported by your graphics drivers. Make sure your drivers are "
                        "up-to-date and that you are using a compatible GPU.",
                        "\n\nYou may still create and manage projects, but rendering and VR will be disabled.");
  }
}

// The error callback is global to GLFW and is set even for a null window, so a failed window
// creation can still be reported through it. The others belong to the given window and replace any
// set before.
void Install(GLFWwindow* window) {
  glfwSetErrorCallback(&OnError);
  if (!window) return;
  glfwSetKeyCallback(window, &OnKey);
  glfwSetCharCallback(window, &OnChar);
  glfwSetMouseButtonCallback(window, &OnMouseButton);
  glfwSetCursorPosCallback(window, &OnCursor);
  glfwSetScrollCallback(window, &OnScroll);
  glfwSetWindowIconifyCallback(window, &OnIconify);
  glfwSetDropCallback(window, &OnDrop);
}

}  // namespace WindowCallbacks
