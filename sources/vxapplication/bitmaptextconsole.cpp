/*
 * Prepares what is needed to draw single glyphs and keeps the two current colours; the drawing
 * itself is left to whoever reads the getters. The constructor expands the font bits into a
 * texture, builds the program and the vertex buffer, and then creates a ConsoleColor that points
 * back at the console. Later colour changes go through that object, which turns a selector, bright
 * flag and index into a palette colour stored in the console. A GL context has to be current for
 * both construction and destruction.
 */
#include "vxapplication/bitmaptextconsole.h"

#include <epoxy/gl.h>

#include <vector>

namespace {

// The xy part of posoffset is the quad's lower left corner in clip space and zw its size: with
// (-1, -1, 0.5, 0.5) the corner (1, 1) of the unit square goes to (-0.5, -0.5).
const char* const kVertexSource = R"(#version 330
in vec2 in_position;
in vec2 in_coord;
uniform vec4 posoffset;
out vec2 coord;
void main() {
  coord = in_coord;
  gl_Position = vec4(posoffset.xy + posoffset.zw * in_position, 0.0, 1.0);
}
)";

// The textoffset uniform selects a cell of the glyph grid, origin in xy and size in zw. Glyph 65
// is in column 1, row 4, so its origin is (1/16, 4/16) and its size 1/16 each way.
const char* const kFragmentSource = R"(#version 330
uniform sampler2D text;
uniform vec4 textoffset;
uniform vec3 textColor;
uniform vec3 backgroundColor;
in vec2 coord;
out vec4 color;
void main() {
  float coverage = texture(text, textoffset.xy + textoffset.zw * coord).r;
  color = vec4(mix(backgroundColor, textColor, coverage), 1.0);
}
)";

// The unit square as two triangles: position x, y and texture coordinate
// (x, 1 - y) per vertex.
const float kUnitSquare[] = {
    0.0f, 0.0f, 0.0f, 1.0f,  // (0, 0)
    0.0f, 1.0f, 0.0f, 0.0f,  // (0, 1)
    1.0f, 1.0f, 1.0f, 0.0f,  // (1, 1)
    0.0f, 0.0f, 0.0f, 1.0f,  // (0, 0)
    1.0f, 1.0f, 1.0f, 0.0f,  // (1, 1)
    1.0f, 0.0f, 1.0f, 1.0f,  // (1, 0)
};

GLuint CompileStage(GLenum stage, const char* source) {
  const GLuint shader = glCreateShader(stage);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  return shader;
}

}  // namespace

// Stays outside the unnamed namespace because the header's friend declaration names the global
// class, and that friendship gives access to the console's private fields.
class ConsoleColor : public IConsoleColor {
 public:
  explicit ConsoleColor(BitmapTextConsole* console) : m_console(console) {}

  void SetColor(int32_t selector, int32_t bright, int32_t index) override {
    if (selector != 0 && selector != 1) return;
    // The low three bits pick the colour and bright adds 8: index 1 with bright set gives entry 9,
    // and index 9 wraps to 1. The index is stored below as given, without the mask.
    const int entry = (index & 7) + (bright ? 8 : 0);
    if (selector == 0) {
      m_console->m_textColor = BitmapTextConsole::PaletteColor(entry);
      m_console->m_textIndex = index;
    } else {
      m_console->m_backgroundColor = BitmapTextConsole::PaletteColor(entry);
      m_console->m_backgroundIndex = index;
    }
    // The flag is shared, but the other selector's stored colour is not recomputed when it
    // changes.
    m_console->m_bright = bright;
  }

  void GetColor(int32_t selector, int32_t& bright, int32_t& index) override {
    if (selector == 0) index = m_console->m_textIndex;
    if (selector == 1) index = m_console->m_backgroundIndex;
    bright = m_console->m_bright;
  }

 private:
  BitmapTextConsole* m_console;  // not owned
};

glm::vec3 BitmapTextConsole::PaletteColor(int entry) {
  static const unsigned char kPalette[16][3] = {
      {0x00, 0x00, 0x00}, {0xAA, 0x00, 0x00}, {0x00, 0xAA, 0x00}, {0xAA, 0x55, 0x00},
      {0x00, 0x00, 0xAA}, {0xAA, 0x00, 0xAA}, {0x00, 0xAA, 0xAA}, {0xAA, 0xAA, 0xAA},
      {0x55, 0x55, 0x55}, {0xFF, 0x55, 0x55}, {0x55, 0xFF, 0x55}, {0xFF, 0xFF, 0x55},
      {0x55, 0x55, 0xFF}, {0xFF, 0x55, 0xFF}, {0x55, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF},
  };
  // The mask keeps any entry inside the table; 17 reads entry 1.
  const unsigned char* rgb = kPalette[entry & 15];
  return glm::vec3(rgb[0], rgb[1], rgb[2]) / 255.0f;
}

// The buffer must hold 128 x 256 = 32768 bytes. Glyph 65 starts at x 8, y 64 and takes its rows
// from font byte 1040 on. Row 0 of a glyph gets the smallest v, which is why the unit square's
// texture coordinate runs against y.
void BitmapTextConsole::FillGlyphTexture(unsigned char* pixels) {
  for (int glyph = 0; glyph < 256; ++glyph) {
    const int x0 = (glyph % 16) * kGlyphWidth;
    const int y0 = (glyph / 16) * kGlyphHeight;
    for (int row = 0; row < kGlyphHeight; ++row) {
      const unsigned char bits = kFont[glyph * kGlyphHeight + row];
      for (int x = 0; x < kGlyphWidth; ++x) {
        pixels[(y0 + row) * kTextureWidth + x0 + x] = (bits >> x) & 1 ? 255 : 0;
      }
    }
  }
}

BitmapTextConsole::BitmapTextConsole() {
  std::vector<unsigned char> pixels(size_t(kTextureWidth) * kTextureHeight);
  FillGlyphTexture(pixels.data());
  glGenTextures(1, &m_texture);
  glBindTexture(GL_TEXTURE_2D, m_texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, kTextureWidth, kTextureHeight, 0, GL_RED, GL_UNSIGNED_BYTE, pixels.data());
  // Back to GL's default of 4, so that later uploads do not inherit the byte alignment.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // The texture has one level, and GL's default minifying filter expects mipmaps, without which
  // the texture would be incomplete. Nearest sampling also keeps coverage at exactly 0 or 1.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, 0);

  m_vertexShader = CompileStage(GL_VERTEX_SHADER, kVertexSource);
  m_fragmentShader = CompileStage(GL_FRAGMENT_SHADER, kFragmentSource);
  m_program = glCreateProgram();
  glAttachShader(m_program, m_vertexShader);
  glAttachShader(m_program, m_fragmentShader);
  // Attribute locations take effect at link time, so both have to be bound before glLinkProgram.
  glBindAttribLocation(m_program, 0, "in_position");
  glBindAttribLocation(m_program, 1, "in_coord");
  glLinkProgram(m_program);

  glGenBuffers(1, &m_vertexBuffer);
  glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kUnitSquare), kUnitSquare, GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);

  m_color = new ConsoleColor(this);
  // Both colour fields start out black although m_textIndex starts at 7; these calls bring colours
  // and indices into agreement.
  m_color->SetColor(0, 0, 7);
  m_color->SetColor(1, 0, 0);
}

BitmapTextConsole::~BitmapTextConsole() {
  glDeleteBuffers(1, &m_vertexBuffer);
  // The shaders are still attached, and GL keeps an attached shader alive, so the program goes
  // first.
  glDeleteProgram(m_program);
  glDeleteShader(m_vertexShader);
  glDeleteShader(m_fragmentShader);
  glDeleteTextures(1, &m_texture);
  // Pointers obtained from GetColorInterface end here.
  delete m_color;
}
