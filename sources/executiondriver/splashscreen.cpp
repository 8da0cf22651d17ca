/*
 * Decodes a PNG resource with libpng, reorders it to blue-first pixels and shows it in a GLFW
 * window with its own OpenGL context. The constructor loads the picture, creates the window hidden
 * and uploads a texture; Show makes the window visible and draws, and Hide destroys it, after
 * which Show does nothing. The window pointer is shared by the whole process, while each object's
 * flags record whether it loaded a picture and is showing it. GL work switches to the splash
 * context and then restores the context that was current before.
 */
#include "executiondriver/splashscreen.h"

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>

#include "platform/window.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

// The one splash window of the process.
GLFWwindow* g_window = nullptr;

// Read cursor over a borrowed string, which must outlive the decoding. The position stays at or
// below the size, so the subtraction in ReadFromMemory cannot wrap.
struct PngSource {
  const std::string* bytes;
  size_t position;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->bytes->size() - source->position) png_error(png, "file ends early");
  std::copy_n(source->bytes->data() + source->position, length, out);
  source->position += length;
}

// libpng requires that its error handler does not return; the jump lands in the setjmp branch of
// DecodeRgb8.
void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

// Decodes 8-bit RGB or RGBA into rows of 3 or 4 bytes. Only plain locals
// live across the setjmp, so a decoding error skips no destructor.
bool DecodeRgb8(const std::string& bytes, SplashScreen::Picture* picture) {
  PngSource source{&bytes, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(png ? &png : nullptr, nullptr, nullptr);
    return false;
  }
  // Set after the setjmp and read after a long jump: volatile.
  png_bytep* volatile rows = nullptr;
  // Reached with a nonzero value when a later libpng call fails. Before the row table is
  // allocated, rows is still null and delete[] does nothing.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    delete[] rows;
    return false;
  }
  png_set_read_fn(png, &source, ReadFromMemory);
  // Set before the header is read, so an oversized picture fails in png_read_info, before any
  // pixel memory is sized from it. The largest accepted RGBA picture takes 8192 * 8192 * 4 =
  // 268435456 bytes.
  png_set_user_limits(png, SplashScreen::kMaxSide, SplashScreen::kMaxSide);
  png_read_info(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int type = png_get_color_type(png, info);
  if (depth != 8 || (type != PNG_COLOR_TYPE_RGB && type != PNG_COLOR_TYPE_RGBA)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  const int width = static_cast<int>(png_get_image_width(png, info));
  const int height = static_cast<int>(png_get_image_height(png, info));
  const int bytesPerPixel = type == PNG_COLOR_TYPE_RGBA ? 4 : 3;
  // Lets png_read_image combine the passes of an interlaced file; it has to come before
  // png_read_update_info.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  picture->pixels.assign(size_t(width) * size_t(height) * size_t(bytesPerPixel), 0);
  rows = new png_bytep[size_t(height)];
  for (int y = 0; y < height; ++y) rows[y] = picture->pixels.data() + size_t(y) * size_t(width) * bytesPerPixel;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  delete[] rows;
  picture->width = width;
  picture->height = height;
  picture->bytesPerPixel = bytesPerPixel;
  return true;
}

}  // namespace

// The unsigned alpha widens the products beyond 8 bits, and the division truncates: (200, 100, 50,
// 128) becomes (25, 50, 100, 128).
glm::u8vec4 SplashScreen::PremultipliedBGRA(glm::u8vec4 rgba) {
  const unsigned a = rgba.a;
  return glm::u8vec4(rgba.b * a / 255, rgba.g * a / 255, rgba.r * a / 255, a);
}

// A 600 x 400 picture in the work area (0, 27, 1920, 1053) goes to (660, 353). Without a monitor
// the constructor passes an all-zero area, which centres the picture on the origin.
glm::ivec2 SplashScreen::CenteredPosition(glm::ivec4 workArea, glm::ivec2 pictureSize) {
  return {workArea.x + (workArea.z - pictureSize.x) / 2, workArea.y + (workArea.w - pictureSize.y) / 2};
}

// The caller's picture is written only on success; a failure leaves it as it was.
bool SplashScreen::LoadPicture(const char* resourceName, Picture* picture) {
  const QX::FileHandle file = QX::FileSystem::OpenFile(resourceName, QX::IFile::FILE_READ, QX::Location::Resources);
  if (!file.Valid()) return false;
  Picture decoded;
  if (!DecodeRgb8(file.ReadAll(), &decoded)) return false;
  uint8_t* pixel = decoded.pixels.data();
  const size_t count = size_t(decoded.width) * size_t(decoded.height);
  for (size_t i = 0; i < count; ++i, pixel += decoded.bytesPerPixel) {
    if (decoded.bytesPerPixel == 4) {
      const glm::u8vec4 bgra = PremultipliedBGRA(glm::u8vec4(pixel[0], pixel[1], pixel[2], pixel[3]));
      pixel[0] = bgra.x;
      pixel[1] = bgra.y;
      pixel[2] = bgra.z;
      pixel[3] = bgra.w;
    } else {
      std::swap(pixel[0], pixel[2]);
    }
  }
  *picture = std::move(decoded);
  return true;
}

// Each early return leaves m_loaded false, which turns Show, Hide and the destructor's clean-up
// into no-ops. The picture is decoded first, so a missing one does not start GLFW.
SplashScreen::SplashScreen() {
  Platform::SetProcessDpiAware();
  Picture picture;
  if (g_window || !LoadPicture("SplashScreen.png", &picture)) return;
  if (!glfwInit()) return;

  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  glm::ivec4 work(0, 0, 0, 0);
  if (monitor) glfwGetMonitorWorkarea(monitor, &work.x, &work.y, &work.z, &work.w);

  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
  glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "SplashWindow");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "SplashWindow");
  g_window = glfwCreateWindow(picture.width, picture.height, "", nullptr, nullptr);
  // Window hints persist in GLFW, so without this reset a window created later could inherit the
  // floating, undecorated settings.
  glfwDefaultWindowHints();
  if (!g_window) return;

  const glm::ivec2 position = CenteredPosition(work, glm::ivec2(picture.width, picture.height));
  glfwSetWindowPos(g_window, position.x, position.y);

  // The picture goes into a texture of the window's own context; the pixel
  // buffer is not kept.
  GLFWwindow* previous = glfwGetCurrentContext();
  glfwMakeContextCurrent(g_window);
  std::vector<uint8_t> bgra;
  const uint8_t* upload = picture.pixels.data();
  if (picture.bytesPerPixel == 3) {
    // No alpha: an opaque picture.
    bgra.resize(size_t(picture.width) * picture.height * 4);
    for (size_t i = 0, n = size_t(picture.width) * picture.height; i < n; ++i) {
      std::copy_n(&picture.pixels[i * 3], 3, &bgra[i * 4]);
      bgra[i * 4 + 3] = 255;
    }
    upload = bgra.data();
  }
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, picture.width, picture.height, 0, GL_BGRA, GL_UNSIGNED_BYTE, upload);
  glBindTexture(GL_TEXTURE_2D, 0);
  glfwMakeContextCurrent(previous);
  m_texture = texture;
  m_size = glm::ivec2(picture.width, picture.height);
  m_loaded = true;
}

SplashScreen::~SplashScreen() {
  Hide();
  // A picture that was never shown still has its window.
  if (m_loaded && g_window) {
    glfwDestroyWindow(g_window);
    g_window = nullptr;
  }
}

void SplashScreen::Present() {
  GLFWwindow* previous = glfwGetCurrentContext();
  glfwMakeContextCurrent(g_window);
  // The texture's rows run from the top; the window's from the bottom.
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_texture, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glViewport(0, 0, m_size.x, m_size.y);
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // The destination's y range runs from the height down to 0, which flips the picture so that the
  // texture's first row lands at the top.
  glBlitFramebuffer(0, 0, m_size.x, m_size.y, 0, m_size.y, m_size.x, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  glfwSwapBuffers(g_window);
  glFinish();
  glfwMakeContextCurrent(previous);
}

void SplashScreen::Show() {
  if (!m_loaded || !m_hidden || !g_window) return;
  LogMessage(LOG_INFO, "Show SplashScreen");
  glfwShowWindow(g_window);
  Present();
  m_hidden = false;
}

void SplashScreen::Hide() {
  if (!m_loaded || m_hidden || !g_window) return;
  LogMessage(LOG_INFO, "Hide SplashScreen");
  glfwIconifyWindow(g_window);
  // The window's context goes with it, and the texture too, since that context shares its objects
  // with no other.
  glfwDestroyWindow(g_window);
  g_window = nullptr;
  m_hidden = true;
}
