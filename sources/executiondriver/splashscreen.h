// SplashScreen: while the system starts, the picture "SplashScreen.png" of
// the resources stands centred on the primary monitor's work area in a
// borderless window with a transparent framebuffer (per-pixel alpha where
// the desktop composites windows; opaque black behind it otherwise).
//
// The execution driver creates and shows it at the start of its
// initialisation and hides and destroys it in its first frame. Every failure
// (no display, no picture, an unreadable or unsupported picture) is silent:
// start-up goes on without a splash screen, and Show and Hide do nothing.
// At most one splash window exists at a time.
//
// The window belongs to GLFW: creating it initialises GLFW when needed, and
// the splash screen must be destroyed before GLFW is terminated.
//
// Threads: the thread that initialises the execution driver and runs its
// frames.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

class SplashScreen {
 public:
  // A decoded picture: rows from the top, premultiplied blue, green, red,
  // alpha for RGBA pictures (4 bytes a pixel), blue, green, red for RGB ones
  // (3 bytes a pixel).
  struct Picture {
    int width = 0;
    int height = 0;
    int bytesPerPixel = 0;
    std::vector<uint8_t> pixels;
  };

  // Pictures larger than this on either side are not shown.
  static constexpr int kMaxSide = 8192;

  SplashScreen();
  ~SplashScreen();
  SplashScreen(const SplashScreen&) = delete;
  SplashScreen& operator=(const SplashScreen&) = delete;

  void Show();
  void Hide();
  bool IsLoaded() const { return m_loaded; }
  bool IsHidden() const { return m_hidden; }

  // Decodes a PNG of the resources; false unless it is 8-bit RGB or RGBA.
  static bool LoadPicture(const char* resourceName, Picture* picture);
  // One RGBA pixel as premultiplied blue, green, red, alpha.
  static glm::u8vec4 PremultipliedBGRA(glm::u8vec4 rgba);
  // The top-left corner of a picture centred in the work area (x, y, width,
  // height), in integer division.
  static glm::ivec2 CenteredPosition(glm::ivec4 workArea, glm::ivec2 pictureSize);

 private:
  // Draws the picture into the window and presents it.
  void Present();

  bool m_loaded = false;
  bool m_hidden = true;
  uint32_t m_texture = 0;
  glm::ivec2 m_size{0, 0};
};
