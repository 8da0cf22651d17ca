#version 450 compatibility
// Scene models with textures. The material's textures take units 0 and 1,
// where the instance buffers would be, so the model matrix comes as u_W and
// the colour as u_color (one instance). u_uv0 and u_uvt place the texture
// (offset and scale; a screen shows a picture upside down with (0, 1) and
// (1, -1)).

in vec3 a_pos;
in vec3 a_normal;
in vec2 a_uv;
in vec2 a_uv2;

uniform mat4 u_VP;
uniform mat4 u_W;
uniform vec2 u_uv0;
uniform vec2 u_uvt;

out vec3 v_normal;
out vec2 v_uv;
out vec2 v_uv2;

void main() {
  v_normal = mat3(u_W) * a_normal;
  v_uv = u_uv0 + a_uv * u_uvt;
  v_uv2 = a_uv2;
  gl_Position = u_VP * (u_W * vec4(a_pos, 1.0));
}
