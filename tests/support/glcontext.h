// One headless OpenGL 4.5 compatibility context (Mesa, surfaceless EGL) shared
// by all GL tests of an executable, and a fixture that makes it current,
// checks glGetError after each test and skips with a reason when there is none.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/type_precision.hpp>

namespace QX {
class FBO;
class Texture;
}

namespace vxtest {

// Creates the context on first use and makes it current on the calling thread,
// with no GL error pending and the switches (capabilities, masks, depth and
// blend functions, texture unit, program) as a fresh context has them: tests
// call it when they start. Returns false (with the reason) when no context
// can be had.
bool MakeSharedGLContextCurrent(std::string* why = nullptr);
// Leaves the calling thread without the shared context.
void ReleaseSharedGLContext();
// After each test (the test main's listener): when the shared context is
// current, the process-wide program and texture caches let go of what the
// test built in it, as an application's shutdown does, and the thread is left
// without the context, so the next test starts as in a process of its own.
void EndSharedGLSession();

class GLTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Writes an RGBA8 image as PNG (for a person to look at); returns false on failure.
bool WritePng(const std::string& path, int width, int height, const unsigned char* rgba);
// Where such pictures go: beside the build, not in a test's temporary home.
std::string TestPicturePath(const std::string& name);

// The colour pixels of a framebuffer, top row first (as pictures are stored),
// with its size; the default framebuffer is bound afterwards.
std::vector<glm::u8vec4> ReadFramebufferTopDown(QX::FBO& framebuffer, int& width, int& height);

// A 2 x 2 RGBA8 checker with nearest filtering: red, green in the first row;
// blue, white in the second. Needs the current context.
std::shared_ptr<QX::Texture> CheckerTexture();

}  // namespace vxtest
