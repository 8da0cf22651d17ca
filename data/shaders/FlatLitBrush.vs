#version 450 compatibility
// Brush strokes: one vertex per stroke point with its width, the brush
// orientation and a colour (given 0-255, handed on as 0-1). The geometry
// stage builds the brush surface between points.

in vec3 a_pos;
in float a_weight;
in vec3 a_normal;
in vec4 a_color;

out vec3 vg_position;
out float vg_width;
out vec3 vg_orientation;
out vec4 vg_color;

void main() {
  vg_position = a_pos;
  vg_width = a_weight;
  vg_orientation = a_normal;
  vg_color = a_color / 255.0;
  gl_Position = vec4(a_pos, 1.0);
}
