// The application window's GLFW callbacks: they turn the window layer's keys,
// buttons, cursor, wheel and iconify reports into the system's input records
// and hand them to the application of the execution driver held in the
// window's user pointer. They run on the thread that polls the window's
// events, the frame thread.
#pragma once

struct GLFWwindow;

namespace WindowCallbacks {

// The system's input code of a GLFW key, or -1 for keys that make no record.
int KeyCode(int glfwKey);
// GLFW's release 0, press 1, repeat 2 as the action bits 2, 1, 4; else 0.
int KeyAction(int glfwAction);

// Installs every callback on the window, and the process's error callback.
void Install(GLFWwindow* window);

// The error callback: logged; GLFW's "version unavailable" also tells the
// user that rendering is off.
void OnError(int code, const char* text);

}  // namespace WindowCallbacks
