#version 450 compatibility
// Scene models without textures: model matrix and colour per instance from
// the mesh's buffer textures (one instance for a plain node).

in vec3 a_pos;
in vec3 a_normal;

uniform mat4 u_VP;
uniform samplerBuffer u_model_matrix_tbo;
uniform samplerBuffer u_color_tbo;

out vec3 v_normal;
out vec3 v_position;
out vec4 v_color;

void main() {
  int base = gl_InstanceID * 4;
  mat4 model = mat4(texelFetch(u_model_matrix_tbo, base), texelFetch(u_model_matrix_tbo, base + 1),
                    texelFetch(u_model_matrix_tbo, base + 2), texelFetch(u_model_matrix_tbo, base + 3));
  vec4 world = model * vec4(a_pos, 1.0);
  v_normal = mat3(model) * a_normal;
  v_position = world.xyz;
  v_color = texelFetch(u_color_tbo, gl_InstanceID);
  gl_Position = u_VP * world;
}
