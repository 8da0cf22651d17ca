#version 330 compatibility
// The unit quad placed by the widget's 2-D transform in GUI units; the
// texture coordinates are offset by u_uv0 and scaled by u_uvt.
in vec2 a_pos;
in vec2 a_uv;
uniform mat4 u_WVP;
uniform mat3 u_local2dTransform;
uniform vec2 u_uv0;
uniform vec2 u_uvt;
out vec2 v_uv;

void main() {
  vec3 p = u_local2dTransform * vec3(a_pos, 1.0);
  v_uv = u_uv0 + a_uv * u_uvt;
  gl_Position = u_WVP * vec4(p.xy, 0.0, 1.0);
}
