// The worker GL context: buffers made and filled in it on another thread are
// read back in the frame's context (headless EGL, and a GLFW window on the
// virtual X server); one per frame context, one thread at a time.
#include "platform/workerglcontext.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "platform/glcontext.h"
#include "support/display.h"
#include "support/glcontext.h"

namespace {

std::vector<uint32_t> Pattern(uint32_t seed) {
  std::vector<uint32_t> words(300000);
  for (size_t i = 0; i < words.size(); ++i) words[i] = seed * 2654435761u + static_cast<uint32_t>(i) * 40503u;
  return words;
}

// Makes and fills a buffer in the worker context on a thread of its own;
// 0 when the scope or its finish failed.
GLuint FillOnWorker(Platform::WorkerGLContext& worker, const std::vector<uint32_t>& words) {
  GLuint buffer = 0;
  std::thread([&] {
    Platform::WorkerGLContext::Scope scope(worker);
    if (!scope) return;
    EXPECT_TRUE(Platform::HasCurrentGLContext());
    GLuint made = 0;
    glGenBuffers(1, &made);
    glBindBuffer(GL_ARRAY_BUFFER, made);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(words.size() * 4), words.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    if (scope.Finish()) buffer = made;
  }).join();
  return buffer;
}

std::vector<uint32_t> ReadBack(GLuint buffer, size_t count) {
  std::vector<uint32_t> words(count);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glGetBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(count * 4), words.data());
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  return words;
}

class WorkerGLContextTest : public vxtest::GLTest {};

TEST_F(WorkerGLContextTest, BuffersFilledOnAWorkerAreReadInTheFrameContext) {
  const std::shared_ptr<Platform::WorkerGLContext> worker = Platform::WorkerGLContext::ForCurrentContext();
  ASSERT_TRUE(worker) << "Mesa's surfaceless EGL shares contexts";
  EXPECT_EQ(Platform::WorkerGLContext::ForCurrentContext(), worker) << "kept for the frame context";
  for (uint32_t seed : {1u, 2u}) {
    const std::vector<uint32_t> words = Pattern(seed);
    const GLuint buffer = FillOnWorker(*worker, words);
    ASSERT_NE(buffer, 0u);
    EXPECT_TRUE(glIsBuffer(buffer));
    EXPECT_EQ(ReadBack(buffer, words.size()), words) << seed;
    glDeleteBuffers(1, &buffer);
  }
  // The frame thread keeps its own context: a scope there is refused.
  {
    Platform::WorkerGLContext::Scope scope(*worker);
    EXPECT_FALSE(scope);
    EXPECT_FALSE(scope.Finish());
  }
  EXPECT_NE(Platform::CurrentGLContext(), nullptr);
  // Forgotten: the next caller gets a new one; the holder's still works.
  Platform::WorkerGLContext::ForgetCurrentContext();
  const std::shared_ptr<Platform::WorkerGLContext> fresh = Platform::WorkerGLContext::ForCurrentContext();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, worker);
  const std::vector<uint32_t> words = Pattern(3);
  const GLuint buffer = FillOnWorker(*worker, words);
  ASSERT_NE(buffer, 0u);
  EXPECT_EQ(ReadBack(buffer, words.size()), words);
  glDeleteBuffers(1, &buffer);
}

TEST_F(WorkerGLContextTest, OneThreadAtATimeHoldsIt) {
  const std::shared_ptr<Platform::WorkerGLContext> worker = Platform::WorkerGLContext::ForCurrentContext();
  ASSERT_TRUE(worker);
  std::atomic<int> holding{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        Platform::WorkerGLContext::Scope scope(*worker);
        ASSERT_TRUE(scope);
        const int now = ++holding;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --holding;
      }
      EXPECT_FALSE(Platform::HasCurrentGLContext()) << "released when the scope ends";
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(WorkerGLContextNone, NoneWithoutACurrentContext) {
  std::thread([] { EXPECT_EQ(Platform::WorkerGLContext::ForCurrentContext(), nullptr); }).join();
}

// GLFW's windows: the worker context is a hidden window's, sharing the
// window's objects, and goes when forgotten.
TEST(WindowWorkerGLContext, AHiddenWindowSharesTheWindowsBuffers) {
  VX_REQUIRE_DISPLAY();
  if (!glfwInit()) GTEST_SKIP() << "GLFW does not start";
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(64, 64, "worker context test", nullptr, nullptr);
  if (!window) {
    glfwTerminate();
    GTEST_SKIP() << "no GL window";
  }
  glfwMakeContextCurrent(window);
  {
    const std::shared_ptr<Platform::WorkerGLContext> worker = Platform::WorkerGLContext::ForCurrentContext();
    ASSERT_TRUE(worker);
    EXPECT_EQ(glfwGetCurrentContext(), window) << "the window's context stays current";
    const std::vector<uint32_t> words = Pattern(4);
    const GLuint buffer = FillOnWorker(*worker, words);
    ASSERT_NE(buffer, 0u);
    EXPECT_EQ(ReadBack(buffer, words.size()), words);
    glDeleteBuffers(1, &buffer);
    Platform::WorkerGLContext::ForgetCurrentContext();
  }
  glfwMakeContextCurrent(nullptr);
  glfwDestroyWindow(window);
  glfwTerminate();
}

}  // namespace
