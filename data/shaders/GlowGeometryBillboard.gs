#version 450 compatibility
// A textured billboard: a square facing the viewer, centred on the vertex,
// reaching the vertex size out from the centre; texture coordinates 0..1 from
// the lower left corner.

layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

in vec3 vg_position[];
in float vg_size[];
in vec4 vg_color[];

out vec2 v_uv;
out vec4 v_color;
out vec3 v_normal;

uniform mat4 u_WV;
uniform mat4 u_P;

void main() {
  vec4 centre = u_WV * vec4(vg_position[0], 1.0);
  for (int i = 0; i < 4; ++i) {
    vec2 corner = vec2((i & 1) == 0 ? -1.0 : 1.0, (i & 2) == 0 ? -1.0 : 1.0);
    v_uv = corner * 0.5 + 0.5;
    v_color = vg_color[0];
    v_normal = vec3(0.0, 0.0, 1.0);
    gl_Position = u_P * (centre + vec4(corner * vg_size[0], 0.0, 0.0));
    EmitVertex();
  }
  EndPrimitive();
}
