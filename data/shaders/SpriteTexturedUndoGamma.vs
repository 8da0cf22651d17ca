#version 330 compatibility
// The unit quad (-1..1) placed by a 2-D transform, then by u_WVP.
in vec2 a_pos;
in vec2 a_uv;
uniform mat4 u_WVP;
uniform mat3 u_local2dTransform;
uniform vec4 u_textureTransform;
out vec2 v_uv;

void main() {
  vec3 p = u_local2dTransform * vec3(a_pos, 1.0);
  v_uv = u_textureTransform.xy + a_uv * u_textureTransform.zw;
  gl_Position = u_WVP * vec4(p.xy, 0.0, 1.0);
}
