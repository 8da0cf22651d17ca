#version 450 compatibility
// A trace cylinder (or cone) impostor: a ribbon facing the viewer whose
// half-width is the radius at each end; the fragment stage shades it round
// and moves its depth to the near surface.

layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;

in vec3 vg_position[];
in float vg_size[];
in vec4 vg_color[];

out vec3 v_position;   // view space, on the ribbon
out float v_across;    // -1..1 across the ribbon
out float v_radius;
flat out vec3 v_side;  // view space, across the ribbon
out vec4 v_color;

uniform mat4 u_WV;
uniform mat4 u_P;

void main() {
  vec3 a = (u_WV * vec4(vg_position[0], 1.0)).xyz;
  vec3 b = (u_WV * vec4(vg_position[1], 1.0)).xyz;
  vec3 side = cross(b - a, 0.5 * (a + b));
  float length2 = dot(side, side);
  side = length2 > 1e-20 ? side * inversesqrt(length2) : vec3(1.0, 0.0, 0.0);
  for (int i = 0; i < 4; ++i) {
    int end = i / 2;
    float across = (i & 1) == 0 ? -1.0 : 1.0;
    vec3 p = (end == 0 ? a : b) + side * across * vg_size[end];
    v_position = p;
    v_across = across;
    v_radius = vg_size[end];
    v_side = side;
    v_color = vg_color[end];
    gl_Position = u_P * vec4(p, 1.0);
    EmitVertex();
  }
  EndPrimitive();
}
