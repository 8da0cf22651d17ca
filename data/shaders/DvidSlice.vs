#version 450 compatibility
// Corners of a remote slice (origin, along the rows, along the columns) for
// GeometryPlane.gs, which completes the rectangle. No frame, white corners.

in vec3 a_pos;

out vec3 vg_position;
out float vg_size;
out vec4 vg_color;

void main() {
  vg_position = a_pos;
  vg_size = 0.0;
  vg_color = vec4(1.0);
  gl_Position = vec4(a_pos, 1.0);
}
