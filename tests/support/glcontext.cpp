#include "support/glcontext.h"

#include "platform/glcontext.h"
#include "platform/headlessgl.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxtexture/qxtexture.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>
#include <zlib.h>

namespace vxtest {

namespace {

// The switches a test's code may rely on, as a fresh context has them: every
// test of an executable shares the one context, and the frame of an earlier
// test leaves sRGB writes on, its blending, its depth function.
void StartFresh() {
  for (GLenum capability : {GL_BLEND, GL_DEPTH_TEST, GL_CULL_FACE, GL_SCISSOR_TEST, GL_STENCIL_TEST,
                            GL_RASTERIZER_DISCARD, GL_POLYGON_OFFSET_FILL, GL_FRAMEBUFFER_SRGB,
                            GL_SAMPLE_ALPHA_TO_COVERAGE, GL_PRIMITIVE_RESTART, GL_PROGRAM_POINT_SIZE})
    glDisable(capability);
  for (GLenum plane = GL_CLIP_DISTANCE0; plane < GL_CLIP_DISTANCE0 + 8; ++plane) glDisable(plane);
  glEnable(GL_MULTISAMPLE);
  glEnable(GL_DITHER);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDepthMask(GL_TRUE);
  glDepthFunc(GL_LESS);
  glDepthRange(0.0, 1.0);
  glBlendFunc(GL_ONE, GL_ZERO);
  glBlendEquation(GL_FUNC_ADD);
  glCullFace(GL_BACK);
  glFrontFace(GL_CCW);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glActiveTexture(GL_TEXTURE0);
  glUseProgram(0);
  QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
}

}  // namespace

bool MakeSharedGLContextCurrent(std::string* why) {
  if (!Platform::MakeHeadlessGLContextCurrent(why)) return false;
  // The context is shared by every test of the executable: an error that an
  // earlier test left pending (drawing into the surfaceless default
  // framebuffer, say) is not the caller's, nor are the switches it left.
  while (glGetError() != GL_NO_ERROR) {
  }
  StartFresh();
  return true;
}

void ReleaseSharedGLContext() {
  // Nothing current: nothing to release, and no headless context to make.
  if (!Platform::CurrentGLContext()) return;
  Platform::ReleaseHeadlessGLContext();
}

void EndSharedGLSession() {
  // Asked without loading a GL library the process has not loaded.
  void* current = Platform::CurrentGLContext();
  if (!current || current != eglGetCurrentContext()) return;
  // What a test built in the shared context goes as an application's session
  // ends (vxApplication::Free): the cached programs and textures, whose
  // uniforms, build results and names the next test must not inherit.
  RenderSchemes::ReleasePrograms();
  QX::ShaderManager::GetInstance().ReleasePrograms();
  QX::TextureManager::GetInstance().Clear();
  while (glGetError() != GL_NO_ERROR) {
  }
  ReleaseSharedGLContext();
}

void GLTest::SetUp() {
  std::string why;
  if (!MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
  // MakeSharedGLContextCurrent left no error pending and the switches as a
  // fresh context has them, so a test sees only the state it sets itself.
}

void GLTest::TearDown() {
  if (eglGetCurrentContext() == EGL_NO_CONTEXT) return;
  GLenum error = glGetError();
  EXPECT_EQ(error, static_cast<GLenum>(GL_NO_ERROR)) << "GL error left pending: 0x" << std::hex << error;
  while (glGetError() != GL_NO_ERROR) {
  }
}

namespace {
void PutU32(std::vector<unsigned char>& out, uint32_t v) {
  out.push_back(static_cast<unsigned char>(v >> 24));
  out.push_back(static_cast<unsigned char>(v >> 16));
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}
void PutChunk(std::vector<unsigned char>& out, const char* type, const std::vector<unsigned char>& data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  PutU32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}
}  // namespace

std::vector<glm::u8vec4> ReadFramebufferTopDown(QX::FBO& framebuffer, int& width, int& height) {
  framebuffer.GetSize(width, height);
  std::vector<glm::u8vec4> pixels(static_cast<size_t>(std::max(width, 0)) * std::max(height, 0));
  if (pixels.empty()) return pixels;
  framebuffer.BindForReading();
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  QX::FBO::BindDefault();
  std::vector<glm::u8vec4> topDown(pixels.size());
  for (int row = 0; row < height; ++row)
    std::copy_n(&pixels[static_cast<size_t>(height - 1 - row) * width], width, &topDown[static_cast<size_t>(row) * width]);
  return topDown;
}

std::string TestPicturePath(const std::string& name) {
  std::filesystem::create_directories(VOXENTA_TEST_PICTURES_DIR);
  return std::string(VOXENTA_TEST_PICTURES_DIR) + "/" + name + ".png";
}

std::shared_ptr<QX::Texture> CheckerTexture() {
  std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
  const unsigned char pixels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  texture->Bind(0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  texture->Unbind();
  return texture;
}

bool WritePng(const std::string& path, int width, int height, const unsigned char* rgba) {
  std::vector<unsigned char> raw;
  raw.reserve(static_cast<size_t>(height) * (static_cast<size_t>(width) * 4 + 1));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    const unsigned char* row = rgba + static_cast<size_t>(y) * width * 4;
    raw.insert(raw.end(), row, row + static_cast<size_t>(width) * 4);
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(packedSize);
  if (compress(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size())) != Z_OK) return false;
  packed.resize(packedSize);
  std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<unsigned char> header;
  PutU32(header, static_cast<uint32_t>(width));
  PutU32(header, static_cast<uint32_t>(height));
  header.insert(header.end(), {8, 6, 0, 0, 0});
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", {});
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace vxtest
