#version 450 compatibility
// Selected meshes: mode 1 draws the mesh grown along its normals on screen
// (the outline), mode 0 the mesh itself.

in vec3 a_pos;
in vec4 a_normal;

uniform mat4 u_WVP;
uniform float u_mode;
uniform float u_instanced;

const float kOutlineWidth = 0.02;  // in normalised device units

void main() {
  vec4 position = u_WVP * vec4(a_pos, 1.0);
  if (u_mode > 0.5) {
    vec2 normal = (u_WVP * vec4(a_normal.xyz, 0.0)).xy;
    if (dot(normal, normal) > 1e-12) position.xy += normalize(normal) * kOutlineWidth * position.w;
  }
  gl_Position = position;
}
