#version 450 compatibility
// Vertex stage of every volume render: one full-screen pass over the screen
// grid; the fragment stage casts one ray per pixel through the brick.

in vec2 a_pos;  // where the grid vertex lies in the render target (distorted when foveated)
in vec2 a_uv;   // the screen point, normalised device coordinates, it stands for

out vec2 v_ndc;
out vec2 v_uv;

void main() {
  v_ndc = a_uv;
  v_uv = a_uv * 0.5 + 0.5;
  gl_Position = vec4(a_pos, 0.0, 1.0);
}
