/*
 * Checks the platform's window layer: hot keys, calls without a window, the login name, whether a
 * thread has a GL context, and fullscreen for X11 windows. The hot key test needs no display,
 * because addresses of local variables serve as windows. The fullscreen tests share a fixture that
 * makes a GLFW window and remembers its X id and the screen's size. They compare the layer's own
 * answer with what xwininfo, a separate program, sees on the server.
 */
#include "platform/window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include "platform/glcontext.h"
#include "platform/user.h"
#include "support/glcontext.h"
#include "support/display.h"
#include "support/python.h"

namespace {

// GLFW's codes, as the key callback receives them.
constexpr int kPress = 1, kRelease = 0, kRepeat = 2;
// Single bits, joined with | when several modifiers are held: control with shift is 0x3.
constexpr int kShift = 0x1, kControl = 0x2, kAlt = 0x4, kCapsLock = 0x10;
// GLFW numbers its letter keys like the ASCII capitals, so P is 80.
constexpr int kKeyP = 80, kKeyQ = 81;

TEST(PlatformHotKey, ARegisteredCombinationBecomesKeyMinusOneWithItsId) {
  // Only the addresses matter: they are two distinct window handles.
  int windowA = 0, windowB = 0;
  ASSERT_TRUE(Platform::RegisterHotKey(&windowA, 100, Platform::HOTKEY_ALT, kKeyP));
  ASSERT_TRUE(Platform::RegisterHotKey(&windowA, 7, Platform::HOTKEY_CONTROL | Platform::HOTKEY_SHIFT, kKeyQ));
  struct Case {
    void* window;
    int key, action, mods;
    int id;  // -1: not a hot key
  };
  const Case cases[] = {
      {&windowA, kKeyP, kPress, kAlt, 100},
      {&windowA, kKeyP, kPress, kAlt | kCapsLock, 100},  // lock keys do not matter
      {&windowA, kKeyP, kRepeat, kAlt, -1},              // no auto-repeat
      {&windowA, kKeyP, kRelease, kAlt, -1},
      {&windowA, kKeyP, kPress, 0, -1},
      {&windowA, kKeyP, kPress, kAlt | kShift, -1},  // exactly these modifiers
      {&windowA, kKeyQ, kPress, kAlt, -1},
      {&windowA, kKeyQ, kPress, kControl | kShift, 7},
      {&windowB, kKeyP, kPress, kAlt, -1},  // another window's keys
  };
  for (const Case& c : cases) {
    // Both are passed by reference and may be rewritten, so each case starts from fresh copies.
    // The 38 is there to show whether the scancode was touched.
    int key = c.key, scancode = 38;
    const bool translated = Platform::TranslateHotKey(c.window, key, scancode, c.action, c.mods);
    EXPECT_EQ(translated, c.id >= 0) << c.key << " " << c.action << " " << c.mods;
    // A hit rewrites both values: Alt+P arrives as 80 and 38 and leaves as -1 and 100. A miss
    // leaves 80 and 38 as they were.
    EXPECT_EQ(key, translated ? -1 : c.key);
    EXPECT_EQ(scancode, translated ? c.id : 38);
  }
  // Registering an id again replaces its combination.
  Platform::RegisterHotKey(&windowA, 100, Platform::HOTKEY_ALT, kKeyQ);
  int key = kKeyQ, scancode = 0;
  EXPECT_TRUE(Platform::TranslateHotKey(&windowA, key, scancode, kPress, kAlt));
  EXPECT_EQ(scancode, 100);
  Platform::UnregisterHotKeys(&windowA);
  // The successful translation above set key to -1, so it has to be put back before asking again.
  key = kKeyQ;
  EXPECT_FALSE(Platform::TranslateHotKey(&windowA, key, scancode, kPress, kAlt));
  EXPECT_FALSE(Platform::RegisterHotKey(nullptr, 1, 0, kKeyP));
}

TEST(PlatformWindow, NoWindowNoIconsNoDpiCall) {
  EXPECT_EQ(Platform::GetNativeWindowHandle(nullptr), nullptr);
  EXPECT_FALSE(Platform::SetWindowIconFromResource(nullptr, 101));
  EXPECT_FALSE(Platform::SetProcessDpiAware());
}

TEST(PlatformUser, TheLoginNameIsThePasswordDatabasesName) {
  // Python looks the name up by the effective user id, which gives an answer independent of the
  // code under test.
  const vxtest::ProcessResult expected = vxtest::RunPython("import os, pwd\nprint(pwd.getpwuid(os.geteuid()).pw_name)");
  ASSERT_ORACLE_OK(expected);
  // Python's print ends the line, hence the added newline.
  EXPECT_EQ(Platform::GetUserLoginName() + "\n", expected.output);
}

TEST(PlatformGLContext, OnlyAThreadWithAContextHasOne) {
  // Asked before any GL library is loaded: that answer must not stick.
  EXPECT_FALSE(Platform::HasCurrentGLContext());
  std::string why;
  if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
  EXPECT_TRUE(Platform::HasCurrentGLContext());
  // Starts as true so that the check fails if the thread does not store its answer.
  bool other = true;
  // A GL context is current per thread, so the one made current here must not show on a new
  // thread.
  std::thread([&] { other = Platform::HasCurrentGLContext(); }).join();
  EXPECT_FALSE(other);
}

// xwininfo's view of a window: position on the screen and size.
struct Geometry {
  // Left at -1 when xwininfo prints no such line, for instance for a window that does not exist.
  // No expected size matches that.
  int x = -1, y = -1, width = -1, height = -1;
};

Geometry XWinInfo(unsigned long window) {
  const vxtest::ProcessResult info = vxtest::RunProcess({"xwininfo", "-id", std::to_string(window)});
  Geometry g;
  std::istringstream lines(info.output);
  std::string line;
  // Looks in the current line, which it captures by reference, and leaves the field alone when the
  // key is absent. stoi skips the blanks before the number, so "  Width: 640" gives 640. Case
  // counts in the search, so "Border width:" is not taken for "Width:".
  auto value = [&](const char* key, int& out) {
    const size_t at = line.find(key);
    if (at != std::string::npos) out = std::stoi(line.substr(at + std::string(key).size()));
  };
  while (std::getline(lines, line)) {
    value("Absolute upper-left X:", g.x);
    value("Absolute upper-left Y:", g.y);
    value("Width:", g.width);
    value("Height:", g.height);
  }
  return g;
}

// The windows xwininfo lists as the children of a window.
std::string Children(unsigned long window) {
  return vxtest::RunProcess({"xwininfo", "-children", "-id", std::to_string(window)}).output;
}

// Writes an id the way xwininfo lists it, in lower-case hexadecimal without padding: 10485762
// becomes 0xa00002.
std::string Hex(unsigned long window) {
  std::ostringstream text;
  text << "0x" << std::hex << window;
  return text.str();
}

// Gives each test a 320 by 200 window without a GL context, and skips when there is no display or
// GLFW does not start. A test that needs a host window stores it in m_parent, and TearDown
// destroys it.
class WindowFullscreen : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_DISPLAY();
    if (!glfwInit()) GTEST_SKIP() << "GLFW does not start";
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    m_window = glfwCreateWindow(320, 200, "fullscreen test", nullptr, nullptr);
    ASSERT_NE(m_window, nullptr);
    m_native = Platform::GetNativeWindowHandle(m_window);
    // On X11 the handle is the window's id carried in a pointer, so it is turned back into a
    // number for Xlib and xwininfo.
    m_id = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m_native));
    m_display = glfwGetX11Display();
    const int screen = DefaultScreen(m_display);
    m_screen = {0, 0, DisplayWidth(m_display, screen), DisplayHeight(m_display, screen)};
  }
  // Also runs after a skipped SetUp, hence the checks for null and 0. The embedded window goes
  // before its host, because X destroys children along with their parent. The host must go while
  // GLFW's display connection is still open.
  void TearDown() override {
    if (m_window) glfwDestroyWindow(m_window);
    if (m_parent) XDestroyWindow(m_display, m_parent);
    // The connection goes before the virtual server does.
    glfwTerminate();
  }

  GLFWwindow* m_window = nullptr;
  void* m_native = nullptr;
  unsigned long m_id = 0;
  // GLFW's own connection, valid until glfwTerminate.
  Display* m_display = nullptr;
  Window m_parent = 0;
  Geometry m_screen;
};

TEST_F(WindowFullscreen, PlainWindowCoversTheScreenAndLeavesIt) {
  // The second argument is false for a window of its own and true for one embedded in a host.
  EXPECT_FALSE(Platform::GetWindowFullscreen(m_native, false));
  Platform::SetWindowFullscreen(m_native, true, false);
  glfwPollEvents();
  EXPECT_TRUE(Platform::GetWindowFullscreen(m_native, false));
  const Geometry full = XWinInfo(m_id);
  EXPECT_EQ(full.x, 0);
  EXPECT_EQ(full.y, 0);
  EXPECT_EQ(full.width, m_screen.width);
  EXPECT_EQ(full.height, m_screen.height);

  Platform::SetWindowFullscreen(m_native, false, false);
  glfwPollEvents();
  EXPECT_FALSE(Platform::GetWindowFullscreen(m_native, false));
}

// An embedded window leaves its host for the desktop and comes back into it.
TEST_F(WindowFullscreen, ChildWindowLeavesAndRejoinsItsHost) {
  const Window root = DefaultRootWindow(m_display);
  // The host's place and size differ from both the screen's and the test window's, so the checks
  // can tell the three apart.
  m_parent = XCreateSimpleWindow(m_display, root, 50, 40, 640, 360, 0, 0, 0);
  XMapWindow(m_display, m_parent);
  XReparentWindow(m_display, static_cast<Window>(m_id), m_parent, 0, 0);
  XMapWindow(m_display, static_cast<Window>(m_id));
  // Xlib buffers requests, and xwininfo asks over a connection of its own. The server must have
  // carried out the reparenting before it is asked.
  XSync(m_display, False);
  EXPECT_NE(Children(m_parent).find(Hex(m_id)), std::string::npos);
  EXPECT_FALSE(Platform::GetWindowFullscreen(m_native, true));

  Platform::SetWindowFullscreen(m_native, true, true);
  EXPECT_TRUE(Platform::GetWindowFullscreen(m_native, true));
  // Fullscreen takes the window out of its host, so the host no longer lists it.
  EXPECT_EQ(Children(m_parent).find(Hex(m_id)), std::string::npos);
  const Geometry full = XWinInfo(m_id);
  EXPECT_EQ(full.x, 0);
  EXPECT_EQ(full.width, m_screen.width);
  EXPECT_EQ(full.height, m_screen.height);

  Platform::SetWindowFullscreen(m_native, false, true);
  EXPECT_FALSE(Platform::GetWindowFullscreen(m_native, true));
  EXPECT_NE(Children(m_parent).find(Hex(m_id)), std::string::npos);
  const Geometry back = XWinInfo(m_id);
  // Back at the host's corner, 50 across. The size is now the host's 640 by 360 and not the 320 by
  // 200 the window was created with.
  EXPECT_EQ(back.x, 50);
  EXPECT_EQ(back.width, 640);
  EXPECT_EQ(back.height, 360);
  // Leaving again, or leaving a window never detached, changes nothing.
  Platform::SetWindowFullscreen(m_native, false, true);
  EXPECT_NE(Children(m_parent).find(Hex(m_id)), std::string::npos);
}

}  // namespace
