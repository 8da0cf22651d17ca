// BitmapTextConsole: a small text renderer of the application's own, with a
// built-in 8 x 16 font: a 128 x 256 single-channel texture holding 256 glyphs
// in a 16 x 16 grid (glyph g at row g / 16, column g mod 16), a program that
// places one glyph quad and mixes a background and a text colour by the
// glyph's coverage, and a vertex buffer with the unit square.
//
// Colours come from a 16-entry palette (8 normal, 8 bright), chosen through
// the console's colour interface.
//
// Threads: created, used and released on the thread that owns the GL context.
#pragma once

#include <cstdint>

#include <glm/vec3.hpp>

class BitmapTextConsole;

// Setting and reading the console's colours. Selector 0 is the text colour,
// 1 the background; other selectors change nothing.
class IConsoleColor {
 public:
  virtual ~IConsoleColor() = default;
  virtual void SetColor(int32_t selector, int32_t bright, int32_t index) = 0;
  // Writes the bright flag (one for both colours: the last one set) and, for
  // selectors 0 and 1, the colour's index; otherwise leaves index as it is.
  virtual void GetColor(int32_t selector, int32_t& bright, int32_t& index) = 0;
};

class BitmapTextConsole {
 public:
  static constexpr int kGlyphWidth = 8;
  static constexpr int kGlyphHeight = 16;
  static constexpr int kTextureWidth = 128;
  static constexpr int kTextureHeight = 256;
  // 256 glyphs of 16 rows, bit x of a row being the pixel x from the left.
  static const unsigned char kFont[4096];

  // Creates the GL objects; text colour is entry 7, background black.
  BitmapTextConsole();
  // Releases the GL objects (vertex buffer, program, both shaders, texture),
  // then the colour interface.
  ~BitmapTextConsole();
  BitmapTextConsole(const BitmapTextConsole&) = delete;
  BitmapTextConsole& operator=(const BitmapTextConsole&) = delete;

  IConsoleColor* GetColorInterface() const { return m_color; }

  // Palette entry 0..15 (8..15 bright) as red, green, blue in 0..1.
  static glm::vec3 PaletteColor(int entry);
  // The glyph texture's pixels (one byte each, 255 where a bit is set).
  static void FillGlyphTexture(unsigned char* pixels);

  glm::vec3 GetTextColor() const { return m_textColor; }
  glm::vec3 GetBackgroundColor() const { return m_backgroundColor; }
  uint32_t GetTexture() const { return m_texture; }
  uint32_t GetProgram() const { return m_program; }
  uint32_t GetVertexBuffer() const { return m_vertexBuffer; }

 private:
  friend class ConsoleColor;

  uint32_t m_texture = 0;
  uint32_t m_vertexShader = 0;
  uint32_t m_fragmentShader = 0;
  uint32_t m_program = 0;
  uint32_t m_vertexBuffer = 0;
  glm::vec3 m_textColor{0.0f};
  glm::vec3 m_backgroundColor{0.0f};
  int32_t m_textIndex = 7;
  int32_t m_backgroundIndex = 0;
  int32_t m_bright = 0;
  IConsoleColor* m_color = nullptr;
};
