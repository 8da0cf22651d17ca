#version 330
// Glyph quads of the text engine. a_pos is a pixel offset from the top-left
// corner of the target scaled by 2/W and -2/H; moving it by (-1, +1) gives
// clip space. a_color arrives as 0-255.
in vec2 a_pos;
in vec2 a_uv;
in vec4 a_color;
out vec2 v_uv;
out vec4 v_color;
void main() {
  v_uv = a_uv;
  v_color = a_color / 255.0;
  gl_Position = vec4(a_pos + vec2(-1.0, 1.0), 0.0, 1.0);
}
