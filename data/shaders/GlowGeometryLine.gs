#version 450 compatibility
// A glow line segment: a ribbon facing the viewer, reaching each end's size
// out from the line on both sides.

layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;

in vec3 vg_position[];
in float vg_size[];
in vec4 vg_color[];

out float v_across;  // -1..1 from one edge of the ribbon to the other
out vec4 v_color;

uniform mat4 u_WV;
uniform mat4 u_P;

// Perpendicular to the segment and to the view ray through its middle.
vec3 Side(vec3 a, vec3 b) {
  vec3 side = cross(b - a, 0.5 * (a + b));
  float length2 = dot(side, side);
  return length2 > 1e-20 ? side * inversesqrt(length2) : vec3(1.0, 0.0, 0.0);
}

void main() {
  vec3 a = (u_WV * vec4(vg_position[0], 1.0)).xyz;
  vec3 b = (u_WV * vec4(vg_position[1], 1.0)).xyz;
  vec3 side = Side(a, b);
  for (int i = 0; i < 4; ++i) {
    int end = i / 2;
    float across = (i & 1) == 0 ? -1.0 : 1.0;
    vec3 p = (end == 0 ? a : b) + side * across * vg_size[end];
    v_across = across;
    v_color = vg_color[end];
    gl_Position = u_P * vec4(p, 1.0);
    EmitVertex();
  }
  EndPrimitive();
}
