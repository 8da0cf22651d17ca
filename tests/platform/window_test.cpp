#include "platform/window.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/glcontext.h"
#include "platform/user.h"
#include "support/glcontext.h"
#include "support/python.h"

namespace {

// GLFW's codes, as the key callback receives them.
constexpr int kPress = 1, kRelease = 0, kRepeat = 2;
constexpr int kShift = 0x1, kControl = 0x2, kAlt = 0x4, kCapsLock = 0x10;
constexpr int kKeyP = 80, kKeyQ = 81;

TEST(PlatformHotKey, ARegisteredCombinationBecomesKeyMinusOneWithItsId) {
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
    int key = c.key, scancode = 38;
    const bool translated = Platform::TranslateHotKey(c.window, key, scancode, c.action, c.mods);
    EXPECT_EQ(translated, c.id >= 0) << c.key << " " << c.action << " " << c.mods;
    EXPECT_EQ(key, translated ? -1 : c.key);
    EXPECT_EQ(scancode, translated ? c.id : 38);
  }
  // Registering an id again replaces its combination.
  Platform::RegisterHotKey(&windowA, 100, Platform::HOTKEY_ALT, kKeyQ);
  int key = kKeyQ, scancode = 0;
  EXPECT_TRUE(Platform::TranslateHotKey(&windowA, key, scancode, kPress, kAlt));
  EXPECT_EQ(scancode, 100);
  Platform::UnregisterHotKeys(&windowA);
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
  const vxtest::ProcessResult expected = vxtest::RunPython("import os, pwd\nprint(pwd.getpwuid(os.geteuid()).pw_name)");
  ASSERT_ORACLE_OK(expected);
  EXPECT_EQ(Platform::GetUserLoginName() + "\n", expected.output);
}

TEST(PlatformGLContext, OnlyAThreadWithAContextHasOne) {
  std::string why;
  if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
  EXPECT_TRUE(Platform::HasCurrentGLContext());
  bool other = true;
  std::thread([&] { other = Platform::HasCurrentGLContext(); }).join();
  EXPECT_FALSE(other);
}

}  // namespace
