// A window of its own on the virtual X server (GLFW), its context current,
// for back ends that copy into the window; the settings start from the
// defaults. Pixels are read back from the back buffer.
#pragma once

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <epoxy/gl.h>

#include <array>
#include <string>

#include "configsettings/configmanager.h"
#include "support/display.h"
#include "support/glcontext.h"
#include "support/temphome.h"

namespace vxtest {

class VRWindowTest : public SettingsHomeTest {
 protected:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 240;

  void SetUp() override {
    SettingsHomeTest::SetUp();
    VX_REQUIRE_DISPLAY();
    ReleaseSharedGLContext();
    ASSERT_TRUE(glfwInit());
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_DOUBLEBUFFER, GLFW_TRUE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    m_window = glfwCreateWindow(kWidth, kHeight, "Voxenta headset mirror", nullptr, nullptr);
    ASSERT_NE(m_window, nullptr);
    glfwMakeContextCurrent(m_window);
    int w = 0, h = 0;
    glfwGetFramebufferSize(m_window, &w, &h);
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    ClearWindow(0, 0, 0);
  }
  void TearDown() override {
    if (m_window) {
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
      glfwMakeContextCurrent(nullptr);
      glfwDestroyWindow(m_window);
      glfwTerminate();
    }
    SettingsHomeTest::TearDown();
  }
  static void ClearWindow(float r, float g, float b) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(r, g, b, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  // Fills a rectangle of the bound draw framebuffer with an opaque colour.
  static void FillRect(int x, int y, int w, int h, float r, float g, float b) {
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, w, h);
    glClearColor(r, g, b, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
  }
  // RGB of one window pixel, (0, 0) at the bottom left.
  static std::array<int, 3> WindowPixel(int x, int y) {
    unsigned char rgba[4] = {};
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    return {rgba[0], rgba[1], rgba[2]};
  }
  static std::array<int, 3> Rgb(int r, int g, int b) { return {r, g, b}; }

  GLFWwindow* m_window = nullptr;
};

}  // namespace vxtest
