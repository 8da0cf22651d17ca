#version 450 compatibility
// A glow point: a square facing the viewer, centred on the vertex, reaching
// the vertex size out from the centre.

layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

in vec3 vg_position[];
in float vg_size[];
in vec4 vg_color[];

out vec2 v_offset;  // -1..1 across the square
out vec4 v_color;

uniform mat4 u_WV;
uniform mat4 u_P;

void main() {
  vec4 centre = u_WV * vec4(vg_position[0], 1.0);
  float radius = vg_size[0];
  for (int i = 0; i < 4; ++i) {
    vec2 corner = vec2((i & 1) == 0 ? -1.0 : 1.0, (i & 2) == 0 ? -1.0 : 1.0);
    v_offset = corner;
    v_color = vg_color[0];
    gl_Position = u_P * (centre + vec4(corner * radius, 0.0, 0.0));
    EmitVertex();
  }
  EndPrimitive();
}
