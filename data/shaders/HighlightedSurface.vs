#version 450 compatibility
// Selected meshes: mode 1 draws the mesh grown along its normals on screen
// (the outline), mode 0 the mesh itself. u_instanced 2 takes the model matrix
// of each instance from the mesh's buffer texture (the room's chairs).

in vec3 a_pos;
in vec4 a_normal;

uniform mat4 u_WVP;
uniform mat4 u_VP;
uniform samplerBuffer u_model_matrix_tbo;
uniform float u_mode;
uniform float u_instanced;

const float kOutlineWidth = 0.02;  // in normalised device units

void main() {
  mat4 wvp = u_WVP;
  if (u_instanced > 1.5) {
    int base = gl_InstanceID * 4;
    mat4 model = mat4(texelFetch(u_model_matrix_tbo, base), texelFetch(u_model_matrix_tbo, base + 1),
                      texelFetch(u_model_matrix_tbo, base + 2), texelFetch(u_model_matrix_tbo, base + 3));
    wvp = u_VP * model;
  }
  vec4 position = wvp * vec4(a_pos, 1.0);
  if (u_mode > 0.5) {
    vec2 normal = (wvp * vec4(a_normal.xyz, 0.0)).xy;
    if (dot(normal, normal) > 1e-12) position.xy += normalize(normal) * kOutlineWidth * position.w;
  }
  gl_Position = position;
}
