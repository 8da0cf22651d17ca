#version 450 compatibility
// Vertex stage of every volume render: one full-screen pass over the screen
// grid; the fragment stage casts one ray per pixel through the brick.

in vec2 a_pos;  // normalised device coordinates of the grid vertex
in vec2 a_uv;   // the same point in 0..1 screen coordinates

out vec2 v_ndc;
out vec2 v_uv;

void main() {
  v_ndc = a_pos;
  v_uv = a_uv;
  gl_Position = vec4(a_pos, 0.0, 1.0);
}
