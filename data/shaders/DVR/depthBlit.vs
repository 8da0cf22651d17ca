#version 450 compatibility
// Depth pre-pass over the screen grid: drawn where the block passes draw
// (a_pos), reading the scene's depth at the screen point (a_uv).

in vec2 a_pos;
in vec2 a_uv;

out vec2 v_ndc;

void main() {
  v_ndc = a_uv;
  gl_Position = vec4(a_pos, 0.0, 1.0);
}
