#version 450 compatibility
// Neuron-trace spheres and cylinders: centre, radius and colour (given 0-255,
// handed on as 0-1) for the geometry stage, which builds the impostor.

in vec3 a_pos;
in float a_weight;
in vec4 a_color;

out vec3 vg_position;
out float vg_size;
out vec4 vg_color;

void main() {
  vg_position = a_pos;
  vg_size = a_weight;
  vg_color = a_color / 255.0;
  gl_Position = vec4(a_pos, 1.0);
}
